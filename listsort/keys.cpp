// 8.3 keys and the one name comparison both orders use.
#include <array>
#include <bit>
#include <cstdint>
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

namespace {

// The bytes of a word that are zero, as their top bits; no other bit set.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
    return ~(((word & low7) + low7) | word | low7);
}

// A word of the bytes from n on (n at most 8), the bytes below n clear.
constexpr std::uint64_t from_byte(std::size_t n) { return n >= 8 ? 0 : ~std::uint64_t{0} << (8 * n); }

constexpr std::uint64_t spaces = 0x2020202020202020ULL;

std::uint64_t byte_reversed(std::uint64_t word) {
#if defined(__GNUC__)
    return __builtin_bswap64(word);
#else
    std::uint64_t reversed = 0;
    for (int i = 0; i < 8; ++i, word >>= 8) reversed = reversed << 8 | (word & 0xff);
    return reversed;
#endif
}

}  // namespace

key_83 key_of(std::string_view name, const char* readable_end) {
    // Eight bytes at a time, which the byte order of the machine must put
    // first byte lowest; a name whose 12 bytes cannot all be read takes the
    // byte-by-byte way.
    if constexpr (std::endian::native != std::endian::little) {
        return key_of(name);
    } else {
        if (readable_end - name.data() < 12) return key_of(name);
        const std::size_t length = name.size() < 12 ? name.size() : 12;
        std::uint64_t first8;
        std::uint32_t last4;
        std::memcpy(&first8, name.data(), 8);
        std::memcpy(&last4, name.data() + 8, 4);
        // The name's bytes, those past its end cleared.
        const std::uint64_t in_first = ~from_byte(length);
        const std::uint64_t in_last = length <= 8 ? 0 : ~from_byte(length - 8);
        first8 &= in_first;
        std::uint64_t last = last4 & in_last;
        // A zero byte in the name: the slot's way.
        if ((zero_bytes(first8 | ~in_first) | zero_bytes(last | ~in_last | 0xffffffff00000000ULL)) != 0)
            return key_of(name);
        // The first dot in columns 1 to 7 moves to column 8.
        const std::uint64_t dots = zero_bytes(first8 ^ 0x2e2e2e2e2e2e2e2eULL) & in_first & 0x8080808080808000ULL;
        std::uint64_t high, low;
        if (dots != 0) {
            const std::size_t dot = static_cast<std::size_t>(std::countr_zero(dots)) / 8;
            // Base name padded with spaces to 8 columns, then the dot and up
            // to 3 bytes after it, padded with spaces.
            high = (first8 & ~from_byte(dot)) | (spaces & from_byte(dot));
            const std::uint64_t after = first8 >> (8 * dot) | last << (64 - 8 * dot);
            const std::size_t moved = length - dot < 4 ? length - dot : 4;
            const std::uint64_t kept = ~from_byte(moved);
            low = ((after & kept) | (spaces & ~kept)) & 0xffffffffULL;
        } else {
            // Up to three spaces of padding after the name, as far as 12
            // bytes; zeros after that.
            const std::size_t padded = length + 3 < 12 ? length + 3 : 12;
            const std::uint64_t pad_first = from_byte(length) & ~from_byte(padded);
            const std::uint64_t pad_last =
                (length >= 8 ? from_byte(length - 8) : ~std::uint64_t{0}) & (padded >= 8 ? ~from_byte(padded - 8) : 0);
            high = first8 | (spaces & pad_first);
            low = (last | (spaces & pad_last)) & 0xffffffffULL;
        }
        // Byte 0 is the most significant in the packed key.
        key_83 key;
        key.high = byte_reversed(high);
        key.low = static_cast<std::uint32_t>(byte_reversed(low) >> 32);
        return key;
    }
}

key_83 pack_key(std::string_view key) {
    std::array<unsigned char, 12> bytes{};
    std::memcpy(bytes.data(), key.data(), key.size() < 12 ? key.size() : 12);
    return packed(bytes.data());
}

}  // namespace quorvane
