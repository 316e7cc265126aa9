// Reading a list into the entry table.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <new>

#include "listsort/entry_table.h"
#include "listsort/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane {

std::string list_location::shown(std::string_view file) const {
    if (directory.empty()) return std::string(file);
    std::string path = directory;
    if (path_separators.find(path.back()) == std::string_view::npos) path += separator;
    path += file;
    return path;
}

bool starts_entry(std::string_view line) {
    std::size_t first = line.find_first_not_of('\r');
    return first != std::string_view::npos && !continues_entry_with(line[first]);
}

bool starts_entry_at(const entry_table& table, std::size_t begin) {
    return starts_entry(std::string_view(table.text).substr(begin));
}

namespace {

std::string without_carriage_returns(std::string_view raw) {
    std::string text(raw);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// What the first round over a part of a list finds out: its entries and how
// its lines end.
struct part_counts {
    std::size_t entries = 0;
    std::size_t line_feeds = 0;
    std::size_t crlf_pairs = 0;
    std::size_t carriage_returns = 0;
    std::size_t cr_starts = 0;  // lines that begin with a carriage return

    void add(const part_counts& more) {
        entries += more.entries;
        line_feeds += more.line_feeds;
        crlf_pairs += more.crlf_pairs;
        carriage_returns += more.carriage_returns;
        cr_starts += more.cr_starts;
    }
};

// Whether a line that begins with byte b starts an entry, as far as b tells
// (a carriage return leaves it open): the bytes of continues_entry_with,
// written out here, as a call to it keeps the compiler from making vector
// code of the loop below.
constexpr std::uint8_t starts_entry_byte(std::uint8_t b) {
    return static_cast<std::uint8_t>(!(b == '\n' || b == ' ' || b == '\t' || b == '|' || b == '+' || b == '\r'));
}
constexpr bool starts_entry_byte_agrees() {
    for (unsigned b = 0; b < 256; ++b)
        if ((starts_entry_byte(static_cast<std::uint8_t>(b)) != 0) == (continues_entry_with(static_cast<unsigned char>(b)) || b == '\r'))
            return false;
    return true;
}
static_assert(starts_entry_byte_agrees());

// The bytes from at to end, each with the byte before and the one after
// (which lie within the text): one pass without a branch, which the compiler
// makes into vector code, in blocks small enough for 8-bit counts, which
// vector code keeps one to a byte. A line feed followed by a byte that starts
// an entry counts one. A block is a whole number of 16 and 32-byte vectors,
// so no byte but the last block's runs through the loop one at a time. Where
// the machine has wider vectors than the build assumes, a second version uses
// them, chosen as the program starts.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
part_counts count_between(const unsigned char* data, std::size_t at, std::size_t end) {
    part_counts c;
    constexpr std::size_t block = 224;
    for (; at < end; at += block) {
        const std::size_t stop = std::min(end, at + block);
        std::uint8_t line_feeds = 0, crlf_pairs = 0, carriage_returns = 0, entries = 0, cr_starts = 0;
        for (std::size_t i = at; i < stop; ++i) {
            const std::uint8_t b = data[i], before = data[i - 1], next = data[i + 1];
            const std::uint8_t lf = b == '\n';
            line_feeds += lf;
            carriage_returns += b == '\r';
            crlf_pairs += lf & (before == '\r');
            entries += lf & starts_entry_byte(next);
            cr_starts += lf & (next == '\r');
        }
        c.add({entries, line_feeds, crlf_pairs, carriage_returns, cr_starts});
    }
    return c;
}

// Calls take(line) for each line that begins after from and before to, in
// order, while it returns true. A search for each line's end would cost a
// call a line; where the machine has 16-byte vectors, the line feeds of 64
// bytes at a time are found as the bits of one word.
template <typename take_function>
void for_line_starts_after(const entry_table& table, std::size_t from, std::size_t to, take_function take) {
    const char* const data = table.text.data();
    // A line feed at to - 1 begins the line at to.
    if (to - from < 2) return;
    const std::size_t last = to - 1;
    std::size_t at = from;
#if defined(__SSE2__)
    const __m128i line_feed = _mm_set1_epi8('\n');
    auto line_feeds = [&](const char* bytes) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), line_feed))));
    };
    for (; last - at >= 64; at += 64) {
        const char* const block = data + at;
        std::uint64_t found = line_feeds(block) | line_feeds(block + 16) << 16 | line_feeds(block + 32) << 32 |
                              line_feeds(block + 48) << 48;
        for (; found != 0; found &= found - 1)
            if (!take(at + static_cast<std::size_t>(std::countr_zero(found)) + 1)) return;
    }
#endif
    while (at < last) {
        const void* found = std::memchr(data + at, '\n', last - at);
        if (!found) return;
        at = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
        if (!take(at)) return;
    }
}

// Counts the part of the text from from to to, which begin at line starts.
// A line that begins with a carriage return takes the full look, in a second
// pass over the part.
part_counts count_part(const entry_table& table, std::size_t from, std::size_t to) {
    part_counts c;
    if (from == to) return c;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(table.text.data());
    c.cr_starts = data[from] == '\r';
    c.entries = starts_entry_byte(data[from]);
    // What the bytes at the two ends add, given the bytes around them (before
    // is 0 at the start of the text, next a line feed at the end of the part,
    // which ends no entry's count).
    auto add = [&](std::size_t i, unsigned before, unsigned next) {
        const unsigned b = data[i];
        const unsigned lf = b == '\n';
        c.line_feeds += lf;
        c.carriage_returns += b == '\r';
        c.crlf_pairs += lf & (before == '\r');
        c.entries += lf & starts_entry_byte(static_cast<std::uint8_t>(next));
        c.cr_starts += lf & (next == '\r');
    };
    add(from, from > 0 ? data[from - 1] : 0, from + 1 < to ? data[from + 1] : '\n');
    if (to - from > 1) add(to - 1, data[to - 2], '\n');
    if (to - from > 2) c.add(count_between(data, from + 1, to - 1));
    if (c.cr_starts == 0) return c;
    // Lines that begin with a carriage return: whether they start an entry
    // depends on the first byte that is not one.
    auto look_at = [&](std::size_t at) {
        if (data[at] == '\r') c.entries += starts_entry_at(table, at);
        return true;
    };
    look_at(from);
    for_line_starts_after(table, from, to, look_at);
    return c;
}

}  // namespace

std::size_t entry_end(const entry_table& table, const entry& e) {
    std::size_t end = line_end(table, e.begin);
    while (end < table.text.size() && !starts_entry_at(table, end)) end = line_end(table, end);
    return end;
}

namespace {

// A name written in double quotes, as DESCRIPT.ION files write long names and
// names with spaces: the line begins with '"', the next '"' closes it with at
// least one byte between the two, and a space or the end of the line follows.
// Returns false, leaving the name to end at the first space, for any other
// line, such as an unclosed quote, "" or "x"y.
bool quoted_name(std::string_view line, std::string_view& name) {
    if (line.size() < 3 || line[0] != '"') return false;
    std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos || close == 1) return false;
    if (close + 1 != line.size() && line[close + 1] != ' ') return false;
    name = line.substr(1, close - 1);
    return true;
}

}  // namespace

std::string_view entry_name(const entry_table& table, const entry& e, std::string& scratch) {
    const char* begin = table.text.data() + e.begin;
    const char* end = table.text.data() + table.text.size();
    // Only a line that begins with a quote, carriage returns not counting,
    // needs the whole line looked at.
    if (begin != end && (*begin == '"' || *begin == '\r')) {
        std::string_view line(begin, line_end(table, e.begin) - e.begin);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) {
            scratch = without_carriage_returns(line);
            line = scratch;
        }
        std::string_view name;
        if (quoted_name(line, name)) return name;
    }
    const char* stop = begin;
    bool carriage_return = false;
    while (stop != end && *stop != ' ' && *stop != '\t' && *stop != '\n') carriage_return |= *stop++ == '\r';
    std::string_view name(begin, static_cast<std::size_t>(stop - begin));
    if (!carriage_return) return name;
    scratch = without_carriage_returns(name);
    return scratch;
}

std::string entry_name(const entry_table& table, const entry& e) {
    std::string scratch;
    return std::string(entry_name(table, e, scratch));
}

std::string entry_text(const entry_table& table, const entry& e) {
    return without_carriage_returns(std::string_view(table.text).substr(e.begin, entry_end(table, e) - e.begin));
}

std::string header_text(const entry_table& table) {
    return without_carriage_returns(std::string_view(table.text).substr(0, table.header_end));
}

namespace {

// The first entry whose key is the next one's, or the last entry: none
// before it can be merged with its neighbour. A large table is searched in
// parts side by side.
std::size_t first_with_the_next_ones_key(const std::vector<entry>& entries) {
    const std::size_t last = entries.size() - 1;
    const std::size_t parts = parallel_parts(last * sizeof(entry));
    std::vector<std::size_t> found(parts, last);
    run_in_parallel(parts, [&](std::size_t k) {
        const std::size_t from = last / parts * k, to = k + 1 == parts ? last : last / parts * (k + 1);
        for (std::size_t i = from; i < to; ++i) {
            if (entries[i].key == entries[i + 1].key) {
                found[k] = i;
                return;
            }
        }
    });
    return *std::min_element(found.begin(), found.end());
}

}  // namespace

void collapse_duplicates(entry_table& table) {
    std::vector<entry>& entries = table.entries;
    if (entries.size() < 2) return;
    // The last line of a list may lack its line feed; it is written with one,
    // so it counts as the same line.
    auto same_lines = [&](const entry& a, const entry& b) {
        std::string x = entry_text(table, a), y = entry_text(table, b);
        if (!x.empty() && x.back() == '\n') x.pop_back();
        if (!y.empty() && y.back() == '\n') y.pop_back();
        return x == y;
    };
    if (!table.fixed.empty()) {
        // Two rulers in a row are two lines of the list: only entries merge,
        // and only with the one right before them in their section.
        std::string scratch_a, scratch_b;
        auto same_entry = [&](const entry& a, const entry& b) {
            return a.key == b.key && entry_name(table, a, scratch_a) == entry_name(table, b, scratch_b) &&
                   same_lines(a, b);
        };
        std::vector<std::size_t> fixed;
        std::size_t kept = 0, next_fixed = 0;
        bool last_fixed = true;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const bool is_fixed = next_fixed < table.fixed.size() && table.fixed[next_fixed] == i;
            if (is_fixed) ++next_fixed;
            if (!is_fixed && !last_fixed && same_entry(entries[kept - 1], entries[i])) continue;
            if (is_fixed) fixed.push_back(kept);
            entries[kept++] = entries[i];
            last_fixed = is_fixed;
        }
        entries.resize(kept);
        table.fixed = std::move(fixed);
        return;
    }
    // Most lists have no two neighbours of one key: they are left as they are.
    const std::size_t first = first_with_the_next_ones_key(entries);
    if (first + 1 >= entries.size()) return;
    // An entry goes when it is identical to the one above it: in a run of
    // identical entries that is the one kept, as being identical goes from
    // one to the next. Each is weighed against the one above it side by
    // side; different keys mean different names, and need no look at the
    // text.
    const std::size_t from = first + 1, count = entries.size() - from;
    std::vector<char> goes(count, 0);
    const std::size_t parts = std::min(parallel_parts(count * sizeof(entry) * 4), count);
    std::vector<char> any(parts, 0);
    run_in_parallel(parts, [&](std::size_t k) {
        std::string scratch_a, scratch_b;
        const std::size_t begin = count / parts * k, end = k + 1 == parts ? count : count / parts * (k + 1);
        for (std::size_t j = begin; j < end; ++j) {
            const entry& above = entries[from + j - 1];
            const entry& e = entries[from + j];
            if (above.key == e.key && entry_name(table, above, scratch_a) == entry_name(table, e, scratch_b) &&
                same_lines(above, e))
                goes[j] = any[k] = 1;
        }
    });
    if (std::find(any.begin(), any.end(), 1) == any.end()) return;
    std::size_t kept = first;
    for (std::size_t j = 0; j < count; ++j)
        if (!goes[j]) entries[++kept] = entries[from + j];
    entries.resize(kept + 1);
}

namespace {

constexpr char ctrl_z = 26;

// The end mark: a run of Ctrl-Z, CR and LF bytes at the very end of the list
// that holds a Ctrl-Z (an end-of-file byte, and the padding of the last
// record) ends the list at its first Ctrl-Z. Everything before it stays.
void cut_end_mark(byte_buffer& bytes) {
    const std::string_view text = bytes;
    std::size_t run = text.find_last_not_of("\x1a\r\n");
    run = run == std::string_view::npos ? 0 : run + 1;
    std::size_t mark = text.find(ctrl_z, run);
    if (mark != std::string_view::npos) bytes.set_size(mark);
}

// Drops the Ctrl-Z bytes that begin a line (the end mark of a list that an
// upload was later appended to), and a line that holds nothing else. Carriage
// returns among them go too: no carriage return is written. Every other Ctrl-Z
// is a byte of its line, such as a code page 437 arrow in a description.
void drop_marks_at_line_starts(byte_buffer& bytes, std::size_t first_mark) {
    const std::size_t size = bytes.size();
    char* data = bytes.data();
    // The lines before the one with the first Ctrl-Z stay as they are.
    std::size_t out = first_mark;
    while (out > 0 && data[out - 1] != '\n') --out;
    for (std::size_t at = out; at < size;) {
        std::size_t text = at;
        bool marked = false;
        while (text < size && (data[text] == ctrl_z || data[text] == '\r')) marked |= data[text++] == ctrl_z;
        if (marked) {
            if (text == size) break;
            if (data[text] == '\n') {  // a line of marks only
                at = text + 1;
                continue;
            }
            at = text;
        }
        const void* line_feed = std::memchr(data + at, '\n', size - at);
        std::size_t end = line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - data) + 1 : size;
        if (out != at) std::memmove(data + out, data + at, end - at);
        out += end - at;
        at = end;
    }
    bytes.set_size(out);
}

// Whether any line from the one holding first_mark on begins with Ctrl-Z
// bytes, among carriage returns, that drop_marks_at_line_starts would drop.
bool marks_at_line_starts(std::string_view text, std::size_t first_mark) {
    for (std::size_t at = first_mark; at < text.size(); at = text.find(ctrl_z, at)) {
        std::size_t start = at;
        while (start > 0 && (text[start - 1] == ctrl_z || text[start - 1] == '\r')) --start;
        if (start == 0 || text[start - 1] == '\n') return true;
        // The rest of this run of marks begins no line either.
        while (at < text.size() && (text[at] == ctrl_z || text[at] == '\r')) ++at;
    }
    return false;
}

}  // namespace

namespace {

// Where the first byte c is in bytes, or bytes.size(); a large block is
// searched in parts side by side.
std::size_t first_of(std::string_view bytes, char c) {
    const std::size_t parts = parallel_parts(bytes.size());
    std::vector<std::size_t> found(parts, bytes.size());
    run_in_parallel(parts, [&](std::size_t k) {
        const std::size_t from = bytes.size() / parts * k;
        const std::size_t to = k + 1 == parts ? bytes.size() : bytes.size() / parts * (k + 1);
        if (const void* at = std::memchr(bytes.data() + from, c, to - from))
            found[k] = static_cast<std::size_t>(static_cast<const char*>(at) - bytes.data());
    });
    return *std::min_element(found.begin(), found.end());
}

std::uint64_t word_at(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The two halves of the 128-bit product, one folded into the other.
std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
    const std::uint64_t a_low = a & 0xffffffff, a_high = a >> 32, b_low = b & 0xffffffff, b_high = b >> 32;
    const std::uint64_t low = a_low * b_low, middle_1 = a_high * b_low, middle_2 = a_low * b_high;
    const std::uint64_t high = a_high * b_high;
    const std::uint64_t carry = ((low >> 32) + (middle_1 & 0xffffffff) + (middle_2 & 0xffffffff)) >> 32;
    const std::uint64_t product_low = low + (middle_1 << 32) + (middle_2 << 32);
    const std::uint64_t product_high = high + (middle_1 >> 32) + (middle_2 >> 32) + carry;
    return product_low ^ product_high;
#endif
}

}  // namespace

std::size_t hash_of_block(std::string_view bytes) {
    // Odd constants with as many one bits as zero bits, to mix in.
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL,
                            k3 = 0x589965cc75374cc3ULL;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    // Three chains of one multiplication per 16 bytes, side by side in the
    // processor, then one.
    std::uint64_t h0 = folded_product(left ^ k0, k1), h1 = h0, h2 = h0;
    for (; left > 48; at += 48, left -= 48) {
        h0 = folded_product(word_at(at) ^ k1, word_at(at + 8) ^ h0);
        h1 = folded_product(word_at(at + 16) ^ k2, word_at(at + 24) ^ h1);
        h2 = folded_product(word_at(at + 32) ^ k3, word_at(at + 40) ^ h2);
    }
    h0 ^= h1 ^ h2;
    for (; left > 16; at += 16, left -= 16) h0 = folded_product(word_at(at) ^ k1, word_at(at + 8) ^ h0);
    // The last 1 to 16 bytes, padded with zeros: the length, mixed in first,
    // tells them from bytes that are zeros.
    unsigned char last[16] = {};
    if (left > 0) std::memcpy(last, at, left);
    const std::uint64_t h = folded_product(k1 ^ bytes.size(), folded_product(word_at(last) ^ k1, word_at(last + 8) ^ h0));
    return static_cast<std::size_t>(h);
}

std::size_t hash_of_bytes(std::string_view bytes) {
    return hash_of_bytes_beside(bytes, [] {});
}

std::size_t hash_of_bytes_beside(std::string_view bytes, const std::function<void()>& beside) {
    // Pieces of a fixed size, so their bounds do not depend on the cores;
    // taken in turn by the threads free to, so none waits on another.
    constexpr std::size_t piece = 1 << 20;
    const std::size_t pieces = bytes.size() / piece + 1;
    if (pieces == 1) {
        beside();
        return hash_of_block(bytes);
    }
    std::vector<std::size_t> hashes(pieces);
    // One part more than the hashing alone would have, for the other work:
    // on a single core that part waits its turn.
    const std::size_t parts = parallel_parts(bytes.size()) + 1;
    std::atomic<std::size_t> next{0};
    run_in_parallel(parts, [&](std::size_t k) {
        if (k == 0) beside();
        for (std::size_t i; (i = next++) < pieces;)
            hashes[i] = hash_of_block(bytes.substr(i * piece, piece));
    });
    return hash_of_block(
        std::string_view(reinterpret_cast<const char*>(hashes.data()), hashes.size() * sizeof(std::size_t)));
}

bool begins_with_bytes_read(const entry_table& table, std::string_view contents) {
    if (contents.size() < table.raw_size) return false;
    if (table.raw_hash) return hash_of_bytes(contents.substr(0, table.raw_size)) == *table.raw_hash;
    const std::string_view text = table.text;
    return contents.substr(0, text.size()) == text && contents.substr(text.size(), table.raw_tail.size()) == table.raw_tail;
}

namespace {

// Whether the line at begin, which starts an entry, is a ruler. Most lines
// are told by their first byte, carriage returns not counting.
inline bool ruler_at(const entry_table& table, std::size_t begin) {
    const char* at = table.text.data() + begin;
    const char* const text_end = table.text.data() + table.text.size();
    while (at != text_end && *at == '\r') ++at;
    if (at == text_end || !ruler_byte(static_cast<unsigned char>(*at))) return false;
    std::string_view line(at, line_end(table, begin) - static_cast<std::size_t>(at - table.text.data()));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.find('\r') == std::string_view::npos) return is_ruler(line);
    return is_ruler(without_carriage_returns(line));
}

// What the first byte of a line tells of it, by byte: one look in the loop
// over a list's lines.
enum class line_start : std::uint8_t {
    entry,         // an entry line, its name made the quick way
    continuation,  // a line that goes on with the entry above
    long_way,      // a quoted name, or carriage returns to leave out
    ruler_byte,    // an entry line that may be a ruler
};
constexpr std::array<line_start, 256> line_starts = [] {
    std::array<line_start, 256> starts{};
    for (unsigned b = 0; b < 256; ++b) {
        const unsigned char c = static_cast<unsigned char>(b);
        starts[b] = continues_entry_with(c)  ? line_start::continuation
                    : c == '"' || c == '\r' ? line_start::long_way
                    : ruler_byte(c)          ? line_start::ruler_byte
                                             : line_start::entry;
    }
    return starts;
}();
constexpr std::array<bool, 256> ruler_second = [] {
    std::array<bool, 256> seconds{};
    for (unsigned b = 0; b < 256; ++b)
        seconds[b] = ruler_byte(static_cast<unsigned char>(b)) || b == ' ' || b == '\t' || b == '\r';
    return seconds;
}();

// Where the thread filling a part of the table notes the offsets of the
// rulers it finds: set for each part, so the loop over its lines has no more
// to carry than it had before rulers were looked for.
thread_local std::vector<std::size_t>* rulers_found = nullptr;

// Out of the way of the loop over a list's lines, which most lists never
// call it from.
[[gnu::noinline, gnu::cold]] void note_if_ruler(const entry_table& table, std::size_t begin) {
    if (ruler_at(table, begin)) rulers_found->push_back(begin);
}

// Makes the entry the line at begin starts, if it starts one, at out, and
// moves out past it; notes its offset in rulers_found when its line is a
// ruler.
inline void enter_line(const entry_table& table, std::size_t begin, entry*& out, std::string& scratch) {
    const char* const data = table.text.data();
    const char* const text_end = data + table.text.size();
    const line_start kind = line_starts[static_cast<unsigned char>(data[begin])];
    if (kind == line_start::continuation) return;
    if (kind == line_start::long_way) {
        // A quoted name, or carriage returns to leave out: the long way.
        if (starts_entry_at(table, begin)) {
            out->begin = begin;
            out->key = key_of(entry_name(table, *out, scratch));
            if (ruler_at(table, begin)) rulers_found->push_back(begin);
            ++out;
        }
        return;
    }
    // An entry line: its name runs to the first space or tab or the line's
    // end, and its key is made here, while the line is in the cache. A
    // carriage return in the name takes the long way.
    const char* const name = data + begin;
    const char* stop = name;
#if defined(__SSE2__)
    // Most names end within their first 16 bytes: one look finds the end,
    // or that the search goes on past them.
    if (text_end - name >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
        const __m128i ends = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))));
        const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(ends));
        stop = name + (found != 0 ? std::countr_zero(found) : 16);
    }
#endif
    while (stop != text_end && *stop != ' ' && *stop != '\t' && *stop != '\n' && *stop != '\r') ++stop;
    out->begin = begin;
    if (stop != text_end && *stop == '\r')
        out->key = key_of(entry_name(table, *out, scratch));
    else
        out->key = key_of(std::string_view(name, static_cast<std::size_t>(stop - name)), text_end);
    // A ruler's second byte is a ruler byte or a blank: a name such as
    // -README-.TXT or _INDEX.TXT is told from one here.
    if (kind == line_start::ruler_byte && text_end - name > 2) [[unlikely]]
        if (ruler_second[static_cast<unsigned char>(name[1])]) note_if_ruler(table, begin);
    ++out;
}

}  // namespace

void parse_list(byte_buffer bytes, entry_table& table) {
    // An entry's offset has 48 bits; a list that large was never read.
    if (std::uint64_t{bytes.size()} >= most_table_bytes) throw std::bad_alloc();
    const std::size_t raw_size = bytes.size();
    table.raw_size = raw_size;
    table.raw_hash.reset();
    table.raw_tail.clear();
    // Cutting bytes off the end leaves the bytes as read in the buffer.
    cut_end_mark(bytes);
    // A list without a single line feed (old Mac editors, some DOS ones) ends
    // its lines with a carriage return alone.
    const bool no_line_feed = !bytes.empty() && !std::memchr(bytes.data(), '\n', bytes.size());
    std::size_t mark = first_of(bytes, ctrl_z);
    // Ctrl-Z bytes inside lines only (a code page 437 arrow) change nothing.
    if (!no_line_feed && mark != bytes.size() && !marks_at_line_starts(bytes, mark)) mark = bytes.size();
    // Such a list's text is changed below: what it was is kept as a hash.
    if (no_line_feed || mark != bytes.size()) {
        table.raw_hash = hash_of_bytes(std::string_view(bytes.data(), raw_size));
        bytes.own();  // a list's own pages are not written
    }
    if (no_line_feed) std::replace(bytes.data(), bytes.data() + bytes.size(), '\r', '\n');
    // Carriage returns after the last line feed make no line of their own.
    while (!bytes.empty() && bytes.back() == '\r') bytes.set_size(bytes.size() - 1);
    if (!table.raw_hash) {
        constexpr std::size_t longest_tail = 64 << 10;
        const std::string_view tail(bytes.data() + bytes.size(), raw_size - bytes.size());
        // Bytes the buffer does not own stand for the list only while no
        // other program may write it: their hash is made by the rewrite,
        // while the copy is flushed, when the cores have nothing else to do.
        if (!bytes.borrowed()) {
            if (tail.size() <= longest_tail) table.raw_tail = tail;
            else table.raw_hash = hash_of_bytes(std::string_view(bytes.data(), raw_size));
        }
    }
    if (mark < bytes.size()) drop_marks_at_line_starts(bytes, mark);
    table.text = std::move(bytes);
    table.entries.clear();

    // A large list is split at line starts into parts read side by side: a
    // first round counts each part's entries so the table is allocated once,
    // at its final size, and a second fills in each part's share of it.
    const std::size_t size = table.text.size();
    const std::size_t parts = parallel_parts(size);
    std::vector<std::size_t> bounds(parts + 1, size);
    bounds[0] = 0;
    for (std::size_t k = 1; k < parts; ++k)
        bounds[k] = std::max(bounds[k - 1], line_end(table, k * (size / parts) - 1));

    // A list's pages let go to a writer meanwhile hold lines of one letter,
    // an entry each: nothing more is made of them (a 100 MB list would make
    // a table of 50 million entries), and the run turns back at its next
    // look at the watch.
    auto let_go = [&] {
        if (!table.text.let_go()) return false;
        table.entries = {};
        table.header_end = 0;
        return true;
    };
    std::vector<part_counts> counts(parts);
    run_in_parallel(parts, [&](std::size_t k) { counts[k] = count_part(table, bounds[k], bounds[k + 1]); });
    if (let_go()) return;
    std::vector<std::size_t> first(parts + 1, 0);
    part_counts all;
    for (std::size_t k = 0; k < parts; ++k) {
        first[k + 1] = first[k] + counts[k].entries;
        all.line_feeds += counts[k].line_feeds;
        all.crlf_pairs += counts[k].crlf_pairs;
        all.carriage_returns += counts[k].carriage_returns;
    }
    // A last line without a line feed has no carriage return at its end
    // either: those were cut off above.
    if (all.carriage_returns == 0) table.ends = line_ends::lf;
    else if (all.carriage_returns == all.crlf_pairs && all.crlf_pairs == all.line_feeds) table.ends = line_ends::crlf;
    else table.ends = line_ends::mixed;

    // On a 32-bit system a list of short lines can have more entries than one
    // block of memory can index: as short of memory as a failed allocation.
    if (first[parts] > table.entries.max_size()) throw std::bad_alloc();
    table.entries.reserve(first[parts]);
    advise_large_block(table.entries.data(), first[parts] * sizeof(entry));
    // A fresh page costs more the first time it is touched than filling it
    // does, some 1 ms a megabyte on a virtual machine: the table's storage is
    // touched side by side before the entries are made in it.
    char* storage = reinterpret_cast<char*>(table.entries.data());
    const std::size_t storage_bytes = first[parts] * sizeof(entry);
    if (storage_bytes > 0) run_in_parallel(parts, [&](std::size_t k) {
        std::size_t from = storage_bytes / parts * k, to = k + 1 == parts ? storage_bytes : storage_bytes / parts * (k + 1);
        std::memset(storage + from, 0, to - from);
    });
    table.entries.resize(first[parts]);
    // The offsets of the lines that are rulers, by part: most lists have
    // none, and then nothing more is looked at.
    std::vector<std::vector<std::size_t>> rulers_in_part(parts);
    run_in_parallel(parts, [&](std::size_t k) {
        std::string scratch;
        entry* out = table.entries.data() + first[k];
        entry* const end = table.entries.data() + first[k + 1];
        rulers_found = &rulers_in_part[k];
        // Never more than counted, even should the bytes have changed since
        // (a list's pages let go to a writer: the run is turned back then).
        if (out != end) enter_line(table, bounds[k], out, scratch);
        for_line_starts_after(table, bounds[k], bounds[k + 1], [&](std::size_t begin) {
            if (out == end) return false;
            enter_line(table, begin, out, scratch);
            return true;
        });
        rulers_found = nullptr;
    });
    if (let_go()) return;
    table.header_end = size;
    if (!table.entries.empty()) table.header_end = table.entries.front().begin;
    table.fixed.clear();
    std::vector<std::size_t> rulers;
    for (const std::vector<std::size_t>& part : rulers_in_part) {
        for (std::size_t begin : part) {
            auto at = std::lower_bound(table.entries.begin(), table.entries.end(), begin,
                                       [](const entry& e, std::size_t b) { return std::size_t{e.begin} < b; });
            if (at != table.entries.end() && std::size_t{at->begin} == begin)
                rulers.push_back(static_cast<std::size_t>(at - table.entries.begin()));
        }
    }
    // Identical entries merge first, never a ruler: what stands between two
    // rulers is then what the next run of the sorted list will find there.
    table.fixed = std::move(rulers);
    collapse_duplicates(table);
    if (!table.fixed.empty()) find_rulers(table, std::vector<std::size_t>(table.fixed));
}

bool holds_only_entries_of(const entry_table& copy, const entry_table& list) {
    // An entry's text, carriage returns left out, without the line feed
    // after its last line (the last line of a list may have none).
    auto text_of = [](const entry_table& table, const entry& e) {
        std::string text = entry_text(table, e);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    const std::string list_header = header_text(list), copy_header = header_text(copy);
    if (copy.entries.empty()) return list_header.compare(0, copy_header.size(), copy_header) == 0;
    if (copy_header != list_header) return false;
    std::vector<std::string> known;
    known.reserve(list.entries.size());
    for (const entry& e : list.entries) known.push_back(text_of(list, e));
    std::sort(known.begin(), known.end());
    for (std::size_t i = 0; i + 1 < copy.entries.size(); ++i)
        if (!std::binary_search(known.begin(), known.end(), text_of(copy, copy.entries[i]))) return false;
    // The last may be cut short anywhere: the list's entries that begin with
    // it follow one another from where it would stand.
    const std::string last = text_of(copy, copy.entries.back());
    auto at = std::lower_bound(known.begin(), known.end(), last);
    return at != known.end() && at->compare(0, last.size(), last) == 0;
}

std::size_t count_lines(const entry_table& table) {
    const std::string_view text = table.text;
    auto lines_in = [&](std::size_t begin, std::size_t end) {
        std::size_t lines = static_cast<std::size_t>(std::count(text.begin() + begin, text.begin() + end, '\n'));
        return lines + (end == text.size() && end > begin && text.back() != '\n');
    };
    std::size_t lines = lines_in(0, table.header_end);
    for (const entry& e : table.entries) lines += lines_in(e.begin, entry_end(table, e));
    return lines;
}

std::optional<error> read_list(file_system& fs, const list_location& where, entry_table& table) {
    table = entry_table{};
    byte_buffer bytes;
    if (auto err = fs.read_file(where.name, bytes, table.identity)) {
        err->file = where.shown(where.name);
        return err;
    }
    table.name = where.name;
    parse_list(std::move(bytes), table);
    return std::nullopt;
}

}  // namespace quorvane
