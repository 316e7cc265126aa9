// The entry table: a files.bbs list read into memory as one block of text and
// a table of entries, each an entry line with its continuation lines, that the
// sorts reorder and the rewrite writes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "listsort/sort_progress.h"
#include "platform/platform.h"

namespace quorvane {

// Name of the temporary copy the rewrite creates beside the list.
inline constexpr std::string_view temporary_copy_name = "fls.bbs";

// A list of a million entries holds a million of these beside its text, so
// they are laid out without padding: 18 bytes an entry instead of 24, which
// is 8% of the list's size in memory. Their fields are then only 2-byte
// aligned, which costs nothing on the machines quorvane runs on, but a
// reference to one of their integers (as std::min or EXPECT_EQ would take)
// is not allowed: copy the field first, as in std::size_t{e.begin}. The
// sanitizer build reports any such reference.
#pragma pack(push, 2)

// The 12 bytes of an 8.3 key packed big-endian into two integers, so that
// integer order is byte order.
struct key_83 {
    std::uint64_t high = 0;  // key bytes 0 to 7
    std::uint32_t low = 0;   // key bytes 8 to 11
    auto operator<=>(const key_83&) const = default;
};

// An offset in the table's bytes, in 48 bits: 256 TB, more than any
// address space holds (parse_list refuses more, as it would run short of
// memory long before).
class offset_48 {
public:
    offset_48() = default;
    offset_48(std::size_t offset)
        : low_(static_cast<std::uint32_t>(offset)), high_(static_cast<std::uint16_t>(std::uint64_t{offset} >> 32)) {}
    operator std::size_t() const { return static_cast<std::size_t>(low_ | std::uint64_t{high_} << 32); }

private:
    std::uint32_t low_ = 0;
    std::uint16_t high_ = 0;
};

struct entry {
    key_83 key;  // of the entry's name, made as the list is read
    // Offset of the entry line in the table's bytes. The entry runs on over
    // the lines that do not start an entry.
    offset_48 begin;
};

#pragma pack(pop)
static_assert(sizeof(entry) == 18, "an entry has no padding");
inline constexpr std::uint64_t most_table_bytes = std::uint64_t{1} << 48;

// How a list's lines end, which decides how the rewrite copies an entry out.
enum class line_ends {
    crlf,   // every line feed follows a carriage return, and no other one occurs
    lf,     // no carriage return at all
    mixed,  // anything else: each line is searched for carriage returns
};

struct entry_table {
    // The list's bytes without its end mark and the Ctrl-Z bytes that began
    // lines; in a list without line feeds, its carriage returns made line
    // feeds. Other carriage returns are left in place: everything that looks
    // at lines skips them, and none is written.
    byte_buffer text;
    // The size of the list as read: a late writer's version of the old file
    // begins with just these bytes when all it did was append. Most lists'
    // text is those bytes with a few cut off at the end, kept in raw_tail;
    // for a list whose text had to be changed (a Ctrl-Z at a line start, no
    // line feed at all), a long tail, or text that stands in the list's own
    // pages (they are let go with the list's watch), a hash of them is kept
    // instead.
    std::size_t raw_size = 0;
    std::optional<std::size_t> raw_hash;
    std::string raw_tail;
    // Text that stands in the list's own pages (text.borrowed()) keeps
    // neither: the rewrite makes the hash (as hash_of_bytes of text.data()
    // for raw_size bytes) while the lease still keeps them the list's.
    // Lines above the first entry, or down to the opening block of rulers
    // and titles (find_rulers): text[0, header_end). They stay on top.
    std::size_t header_end = 0;
    std::vector<entry> entries;
    // The entries that are rulers or the titles of rulers, by index, in
    // ascending order: they keep their places, and the entries between two
    // of them are sorted among themselves. Empty for a list without rulers.
    std::vector<std::size_t> fixed;
    // Found as the list is read; mixed is right for any text, only slower.
    line_ends ends = line_ends::mixed;
    // The list file as it was before reading, to notice a change on disk.
    file_identity identity;
    // Its name in its directory.
    std::string name;
};

// Where the list is: its file name in the current directory, and the
// directory as the user named it with the separator that followed it, for
// messages.
struct list_location {
    std::string name;
    std::string directory;
    char separator = '/';

    std::string shown(std::string_view file) const;
};

// Bytes compared as unsigned values; negative, zero or positive as a orders
// before, equal to or after b. Upper case orders before lower case.
int compare_names(std::string_view a, std::string_view b);

// The 8.3 key of a name: base name padded to 8 columns, dot, extension padded
// to 3, or a name without a dot padded with up to three spaces. A name longer
// than 12 bytes gets the key of its first 12 bytes. Returns the key's bytes as
// a string of at most 12 characters.
std::string make_key(std::string_view name);
// The key of make_key, packed for comparing.
key_83 key_of(std::string_view name);
// The same, for a name of a text that may be read on as far as readable_end:
// quicker, where 12 bytes can be read from its start.
key_83 key_of(std::string_view name, const char* readable_end);
key_83 pack_key(std::string_view key);

// A line starts an entry unless it is empty or begins with a space, a tab,
// '|' or '+'; the others continue the entry above them. Carriage returns do
// not count.
bool starts_entry(std::string_view line);
// Whether a line whose first byte, not a carriage return, is c continues the
// entry above it.
constexpr bool continues_entry_with(unsigned char c) {
    return c == '\n' || c == ' ' || c == '\t' || c == '|' || c == '+';
}

// Whether the line at offset begin of the table's text starts an entry.
bool starts_entry_at(const entry_table& table, std::size_t begin);
// One past the line feed ending the line at offset begin, or the end of text.
inline std::size_t line_end(const entry_table& table, std::size_t begin) {
    const char* data = table.text.data();
    const void* line_feed = std::memchr(data + begin, '\n', table.text.size() - begin);
    return line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - data) + 1 : table.text.size();
}
// One past the entry's last continuation line.
std::size_t entry_end(const entry_table& table, const entry& e);

// The entry's name: its line up to the first space or tab, or the end of the
// line, carriage returns left out. A line that begins with a double quote, closes
// it after at least one byte and has a space or the end of the line right
// after the closing quote names the file between the quotes, spaces and all:
// "Zebra Tools v2.zip" names Zebra Tools v2.zip. The view is into the table's
// text, or into scratch when a carriage return had to be left out.
std::string_view entry_name(const entry_table& table, const entry& e, std::string& scratch);
std::string entry_name(const entry_table& table, const entry& e);
// The entry's lines, and the header lines, without carriage returns.
std::string entry_text(const entry_table& table, const entry& e);
std::string header_text(const entry_table& table);

// A hash of bytes that tells whether they changed, some 20 GB/s of bytes in
// the cache: not one that a program bent on changing them unseen could not
// match, but such a program may write the list anyway.
std::size_t hash_of_block(std::string_view bytes);
// The same, for a large block worked out in pieces side by side; the same
// bytes give the same hash whatever the cores.
std::size_t hash_of_bytes(std::string_view bytes);
// The same, with beside run on one thread meanwhile.
std::size_t hash_of_bytes_beside(std::string_view bytes, const std::function<void()>& beside);
// Whether contents begins with the list's bytes as the table was read from.
bool begins_with_bytes_read(const entry_table& table, std::string_view contents);

// Whether a line (carriage returns and line feed left out) that starts an
// entry is a ruler: after trailing spaces and tabs are cut, either it holds
// nothing but '-', '=', '_', '*', '~', '#', spaces and tabs, with at least
// three of the first six, or it begins with three or more of one of those
// bytes and a space or tab (--- Games ---). ___.ZIP and -README-.TXT are no
// rulers.
bool is_ruler(std::string_view line);
// Whether the first byte of a line, not a carriage return, may begin a ruler.
constexpr bool ruler_byte(unsigned char c) {
    return c == '-' || c == '=' || c == '_' || c == '*' || c == '~' || c == '#';
}
// Whether a ruler made only of ruler bytes and blanks underlines the line
// right above it (both without carriage returns and trailing blanks): a
// ruler of one run is exactly as long as the line; one of several runs (a
// column underline) is at most two bytes longer, and each of its runs begins
// where a word of the line begins.
bool underlines(std::string_view ruler, std::string_view line);
// Sets the rulers, titles and opening block of a table whose entries are the
// list's lines as parse_list reads them, identical neighbours merged; rulers
// are the indexes of the entries that are rulers, in ascending order. Around
// the rulers it finds titles: the lines of a gap between two rulers made only
// of ruler bytes when the gap holds at most four entry lines and the last of
// them stands right above the ruler below and is underlined by it (above the
// first ruler, one such line alone); the one line between two such rulers;
// and the line right
// above a ruler that underlines it. A ruler that opens a box (one line, then
// the same ruler again) underlines nothing. The opening block (rulers from the top,
// each with no gap above it or a gap of titles) joins the header, down to its
// last ruler and that ruler's continuation lines; the rulers and titles below
// it are the table's fixed entries. A table without rulers is left as it is.
void find_rulers(entry_table& table, const std::vector<std::size_t>& rulers);
// The runs of entries between fixed entries, [first, last) each, in table
// order; the whole table when nothing is fixed.
std::vector<std::pair<std::size_t, std::size_t>> sections_of(const entry_table& table);

// Splits raw list bytes into header and entries, merging adjacent entries
// whose names and lines are identical. A run of Ctrl-Z, CR and LF bytes at the
// very end ends the list at its first Ctrl-Z; Ctrl-Z bytes that begin a line
// are dropped, and a line of nothing else with them; any other Ctrl-Z is a
// byte of its line. In a list that holds no line feed, each carriage return
// ends a line; elsewhere carriage returns are dropped.
void parse_list(byte_buffer bytes, entry_table& table);
// Merges each run of adjacent entries with the same name and byte-identical
// lines into one entry. A fixed entry never merges, and keeps its place
// among the others.
void collapse_duplicates(entry_table& table);
// Whether every entry of the copy table (a temporary copy left behind by a
// run, read as a list) is an entry of the list table, its description lines
// and all, carriage returns left out, and its header the list's: then the
// copy holds nothing the list does not. Its last entry, which a copy cut
// short may end in the middle of, needs only to begin an entry of the list.
bool holds_only_entries_of(const entry_table& copy, const entry_table& list);

// The lines the header and the entries come to when written, a last line
// without a line feed included.
std::size_t count_lines(const entry_table& table);

// Empties the table and fills it from the list file. Fails when the list does
// not exist, is not a regular file or cannot be read.
std::optional<error> read_list(file_system& fs, const list_location& where, entry_table& table);

// Orders the entries by 8.3 key, then by full name, then by their order in
// the file; with fixed entries, each section on its own.
void sort_alphabetical(entry_table& table);
// The first entry, in table order, that sort_alphabetical would move before
// the one above it: its index, or the count when the table is in that order
// already (sort_alphabetical then leaves it as it is, as it keeps entries of
// the same key and name in their order). With fixed entries, each section is
// weighed on its own.
std::size_t first_out_of_name_order(const entry_table& table);
// The same in two stages, for a rewrite that writes out the first entries
// while the later ones are still being sorted: counts the entries by their
// first differing key byte and leaves in progress the moves into those
// buckets and the buckets' sorts, which sort_next_piece or finish_sort do,
// into the order sort_alphabetical gives. A small list is sorted whole at
// once and leaves nothing. The table's entries must stay where they are
// until then.
void begin_sort_alphabetical(entry_table& table, sort_progress& progress);

// Orders the entries by last-write time of the files they name, newest
// first; within one two-second period by descending 8.3 key, then descending
// name. An entry for the list itself counts as written now. Entries whose
// file has no time (missing, not a regular file) go last in their present
// order; untimed is set to them, each with its index in the order before
// sorting, fixed entries not counted. With fixed entries, each section is
// ordered on its own, and a fixed entry is not looked up. Fails, leaving the order as it was, when the system cannot tell
// whether a file is there or read the directory.
struct untimed_entry {
    std::size_t index;
    std::string_view name;
};
// The untimed entries, in the order they were added. A list may name a
// million missing files, so their names are kept together in blocks of
// text, each block a part of the list looked up on its own, rather than in
// a string each: 27 bytes a short name instead of 40.
class untimed_entries {
public:
    class block {
    public:
        void add(std::size_t index, std::string_view name) {
            indexes_.push_back(index);
            names_ += name;
            ends_.push_back(names_.size());
        }
        std::size_t size() const { return indexes_.size(); }
        untimed_entry operator[](std::size_t k) const {
            const std::size_t from = k == 0 ? 0 : ends_[k - 1];
            return {indexes_[k], std::string_view(names_).substr(from, ends_[k] - from)};
        }
        void set_index(std::size_t k, std::size_t index) { indexes_[k] = index; }

    private:
        std::vector<std::size_t> indexes_;
        std::vector<std::size_t> ends_;  // of each name in names_
        std::string names_;
    };

    class const_iterator {
    public:
        using value_type = untimed_entry;
        using reference = untimed_entry;
        using pointer = void;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        const_iterator() = default;
        const_iterator(const std::vector<block>* blocks, std::size_t b) : blocks_(blocks), block_(b) {}
        untimed_entry operator*() const { return (*blocks_)[block_][at_]; }
        const_iterator& operator++() {
            if (++at_ == (*blocks_)[block_].size()) {
                ++block_;
                at_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const const_iterator& other) const { return block_ == other.block_ && at_ == other.at_; }

    private:
        const std::vector<block>* blocks_ = nullptr;
        std::size_t block_ = 0, at_ = 0;
    };

    void clear() {
        blocks_.clear();
        count_ = 0;
    }
    // Adds the entries of b after the others.
    void append(block&& b) {
        if (b.size() == 0) return;
        count_ += b.size();
        blocks_.push_back(std::move(b));
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const_iterator begin() const { return {&blocks_, 0}; }
    const_iterator end() const { return {&blocks_, blocks_.size()}; }
    std::vector<block>& blocks() { return blocks_; }

private:
    std::vector<block> blocks_;  // none empty
    std::size_t count_ = 0;
};
std::optional<error> sort_newest_first(file_system& fs, entry_table& table, untimed_entries& untimed);
// The entries sort_newest_first would find no time for (the file is missing,
// is not a regular file, or may not be looked at), each with its index in
// the table, in table order; the table is left as it is. Rulers and titles
// are no entries and are not looked up. Fails as sort_newest_first does.
std::optional<error> find_untimed(file_system& fs, const entry_table& table, untimed_entries& untimed);
// The regular files of the list's directory that no entry of the table
// names, as sort_newest_first matches names to files (the name as written,
// else the first name in byte order that matches it without regard to
// case), in byte order. The list itself, under any name, and the files
// quorvane makes beside it (fls.bbs, fls-k001.bbs, ...) are left out; a
// ruler or title names no file. Fails when the directory cannot be read or the system cannot tell
// whether a file is there.
std::optional<error> find_orphans(file_system& fs, const entry_table& table, std::vector<std::string>& orphans);

// Writes the header and the entries in table order to a new temporary copy,
// flushes it to disk and renames it over the list, unless the list changed on
// disk since it was read, or another program opened it for writing. Every
// line goes out with CR LF. Shows one dot per line written. On failure the
// list is left as it was and the temporary copy is removed. A writer that
// opened the list too late to call the rename off wrote to the replaced
// file: what it wrote is carried into the new list (bytes it added at the
// end of the new list; a file it changed in place becomes the list again, with
// whatever was added to the new list since at its end).
//
// A writer that opens the list during the run turns it back: the copy is
// dropped and the rewrite fails with being_written, so that a later try
// sorts what the writer added into its place. Where the list is not watched,
// any change is turned back.
//
// A list that would be written as the very bytes it holds is left as it is
// (nothing is written, and left_alone, when given, is set), once it is seen
// to be the list as read with no writer at it, as before a rename.
std::optional<error> rewrite_list(file_system& fs, console& con, const list_location& where,
                                  const entry_table& table, bool* left_alone = nullptr);
// The same for a table begin_sort_alphabetical has left pieces of to sort:
// the threads of the rewrite sort them as it goes, and write out each slice
// of the copy once all its entries are in their final places. The table is
// sorted when the list has been replaced; after a failure it may be left
// part-way, and an exception from a piece's sort fails the rewrite as any
// other exception in it does.
std::optional<error> rewrite_list(file_system& fs, console& con, const list_location& where,
                                  const entry_table& table, sort_progress& sorting, bool* left_alone = nullptr);

// Where what rewrite_list would write of the table, in its present order,
// first differs from bytes: the offset in bytes, and the byte written there
// (-1 where the written list ends first). No difference: offset npos.
struct written_difference {
    std::size_t offset = std::string_view::npos;
    int written = -1;
};
written_difference first_written_difference(const entry_table& table, std::string_view bytes);
// Whether rewrite_list would write the table, in its present order, as the
// very bytes the list was read as. Quick on a list that would, which is
// looked at side by side.
bool written_as_read(const entry_table& table);

// Whether the list is still the file that read_as describes and no other
// program has opened it for writing since it was read: the checks of a
// rewrite before its rename. Fails, as the rewrite would, with being_written
// set when it is not, so that a later try reads it anew.
std::optional<error> still_as_read(file_system& fs, const list_location& where, const file_identity& read_as);

// What a run would change of a list, as check_list finds it.
struct list_check {
    // Nothing; or what comes first, with the line of the list it is on
    // (from 1) and, for disorder and duplicate entry, the entry's name.
    bool changes = false;
    std::size_t line = 0;
    std::string what;  // "disorder", "duplicate entry", "line endings", "end mark", "would be rewritten"
    std::string name;
};
// Reads the list as a run would, under the same watch, and tells whether a
// run in the order asked for would write it as other bytes than it holds:
// first whether an entry is out of order (the first one that would move
// before the one above it), then the first other change. Writes nothing.
// Fails as read_list does, and with being_written when the list was written
// while it was looked at.
std::optional<error> check_list(file_system& fs, const list_location& where, bool newest_first, list_check& result);

// For each of offsets, which must be in ascending order and within the
// table's text, the line of the text it is on, counted from 1.
std::vector<std::size_t> lines_at(const entry_table& table, const std::vector<std::size_t>& offsets);

// Runs attempt again, with growing pauses in between, while it fails because
// another program is writing the list, for about four seconds in all; gives
// the last attempt's result.
std::optional<error> retry_while_written(file_system& fs, const std::function<std::optional<error>()>& attempt);

}  // namespace quorvane
