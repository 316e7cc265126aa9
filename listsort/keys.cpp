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

// The key of key_slot, built straight into its packed form: a list of a
// million names spends more time here than in sorting them. A name with a
// zero byte among its first 12 takes the slot's way, which stops at that byte.
key_83 key_of(std::string_view name) {
    const std::size_t length = name.size() < 12 ? name.size() : 12;
    std::size_t dot = 0;  // the dot that moves to column 8; 0 when none does
    for (std::size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c == '\0') {
            std::array<char, 13> slot = key_slot(name);
            return pack_key(std::string_view(slot.data(), std::strlen(slot.data())));
        }
        if (c == '.' && dot == 0 && i > 0 && i < 8) dot = i;
    }
    std::array<char, 12> key;
    key.fill(' ');
    std::size_t size = length;
    if (dot != 0) {
        // Base name padded to 8 columns, then the dot and up to 3 bytes after it.
        std::memcpy(key.data(), name.data(), dot);
        std::size_t moved = length - dot < 4 ? length - dot : 4;
        std::memcpy(key.data() + 8, name.data() + dot, moved);
        size = 8 + moved;
    } else {
        std::memcpy(key.data(), name.data(), length);
    }
    // Up to three spaces of padding, as far as 12 bytes; zeros after that.
    for (std::size_t i = size + 3; i < 12; ++i) key[i] = '\0';
    return pack_key(std::string_view(key.data(), 12));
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
