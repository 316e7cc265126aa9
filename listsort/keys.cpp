// 8.3 keys and the one name comparison both orders use.
#include <array>
#include <cstring>

#include "listsort/entry_table.h"

namespace quorvane {

int compare_names(std::string_view a, std::string_view b) {
    // char_traits<char> compares as unsigned char.
    return a.compare(b);
}

namespace {

// Worked on a zero-filled 13-byte slot exactly as the DOS-era table did, so
// the bytes that move with a dot are zeros past the end of the name.
std::array<char, 13> key_slot(std::string_view name) {
    std::array<char, 13> slot{};
    std::memcpy(slot.data(), name.data(), name.size() < 12 ? name.size() : 12);

    for (std::size_t p = 1; p < 12; ++p) {
        if (slot[p] == '.' && p < 8) {
            for (std::size_t k = 4; k-- > 0;) slot[8 + k] = slot[p + k];
            for (std::size_t q = p; q < 8; ++q) slot[q] = ' ';
        }
    }
    for (int pad = 0; pad < 3; ++pad) {
        std::size_t length = std::strlen(slot.data());
        if (length < 12) slot[length] = ' ';
    }
    slot[12] = '\0';
    return slot;
}

}  // namespace

std::string make_key(std::string_view name) { return std::string(key_slot(name).data()); }

key_83 key_of(std::string_view name) {
    std::array<char, 13> slot = key_slot(name);
    // The key ends at its first zero byte, as a C string would.
    return pack_key(std::string_view(slot.data(), std::strlen(slot.data())));
}

key_83 pack_key(std::string_view key) {
    std::array<unsigned char, 12> bytes{};
    std::memcpy(bytes.data(), key.data(), key.size() < 12 ? key.size() : 12);
    key_83 packed;
    for (int i = 0; i < 8; ++i) packed.high = packed.high << 8 | bytes[i];
    for (int i = 8; i < 12; ++i) packed.low = packed.low << 8 | bytes[i];
    return packed;
}

}  // namespace quorvane
