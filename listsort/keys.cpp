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

namespace {

// Bytes 0 to 7 and 8 to 11 of a key as big-endian integers.
key_83 packed(const unsigned char* key) {
    key_83 k;
    for (int i = 0; i < 8; ++i) k.high = k.high << 8 | key[i];
    for (int i = 8; i < 12; ++i) k.low = k.low << 8 | key[i];
    return k;
}

}  // namespace

// The key of key_slot, built straight into its packed form: a list of a
// million names spends more time here than in sorting them, so the name is
// looked at once and the key built in a fixed block, without calls. A name
// with a zero byte among its first 12 takes the slot's way, which stops at
// that byte.
key_83 key_of(std::string_view name) {
    const std::size_t length = name.size() < 12 ? name.size() : 12;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(name.data());
    std::size_t dot = 0;  // the dot that moves to column 8; 0 when none does
    bool zero = false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = in[i];
        zero |= c == '\0';
        if (c == '.' && dot == 0 && i > 0 && i < 8) dot = i;
    }
    if (zero) {
        std::array<char, 13> slot = key_slot(name);
        return pack_key(std::string_view(slot.data(), std::strlen(slot.data())));
    }
    // Spaces, with the name's bytes over them; up to three spaces of padding
    // after the last, as far as 12 bytes, and zeros after that.
    unsigned char key[12] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::size_t size = length;
    if (dot != 0) {
        // Base name padded to 8 columns, then the dot and up to 3 bytes after it.
        for (std::size_t i = 0; i < dot; ++i) key[i] = in[i];
        const std::size_t moved = length - dot < 4 ? length - dot : 4;
        for (std::size_t i = 0; i < moved; ++i) key[8 + i] = in[dot + i];
        size = 8 + moved;
    } else {
        for (std::size_t i = 0; i < length; ++i) key[i] = in[i];
    }
    for (std::size_t i = size + 3; i < 12; ++i) key[i] = '\0';
    return packed(key);
}

key_83 pack_key(std::string_view key) {
    std::array<unsigned char, 12> bytes{};
    std::memcpy(bytes.data(), key.data(), key.size() < 12 ? key.size() : 12);
    return packed(bytes.data());
}

}  // namespace quorvane
