// libFuzzer target for reading, sorting and writing a list. For any bytes
// with rulers: the written list holds the lines read and no other, less
// entries merged with an identical one. For any other bytes:
// the written list holds the input's entries and header, less identical
// adjacent entries merged; its entries are in key order; sorting it again
// changes nothing but merging identical entries the sort brought together
// (and an end mark the sort made of a Ctrl-Z ending its last line); and the
// newest-first run shows what a name-order rewrite followed by a newest-first
// one would.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fake_platform.h"
#include "driver/command_line.h"
#include "listsort/entry_table.h"

namespace {

using namespace quorvane;

struct block {
    std::string name;
    std::string text;  // its lines, each ending in a line feed
    bool operator==(const block&) const = default;
    bool operator<(const block& o) const { return text < o.text; }
};

// The name a line gives (carriage returns gone, line feed kept): between
// double quotes when it opens one and closes it after at least one byte, with
// a space or the line's end after the closing quote; else up to the first
// space or tab.
std::string name_of(const std::string& line) {
    const std::string body = line.substr(0, line.size() - 1);
    if (body.size() >= 3 && body[0] == '"') {
        std::size_t close = body.find('"', 1);
        if (close != std::string::npos && close > 1 && (close + 1 == body.size() || body[close + 1] == ' '))
            return body.substr(1, close - 1);
    }
    return body.substr(0, body.find_first_of(" \t"));
}

// An independent reading of a list: header block first, then one block per
// entry. A list as read goes by the byte rules: the end mark (a run of Ctrl-Z,
// CR and LF at the very end, from its first Ctrl-Z) goes; without a line feed
// each CR ends a line; Ctrl-Z bytes that begin a line go, and a line of
// nothing else. A list as written is only split into its lines.
std::vector<block> blocks_of(std::string bytes, bool merge, bool as_read = true) {
    if (as_read) {
        std::size_t tail = bytes.find_last_not_of("\x1a\r\n");
        if (auto mark = bytes.find('\x1a', tail == std::string::npos ? 0 : tail + 1); mark != std::string::npos)
            bytes.resize(mark);
        if (bytes.find('\n') == std::string::npos) std::replace(bytes.begin(), bytes.end(), '\r', '\n');
    }
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\r'), bytes.end());
    if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
    std::vector<block> blocks(1);
    for (std::size_t begin = 0; begin < bytes.size();) {
        std::size_t end = bytes.find('\n', begin) + 1;
        std::string line = bytes.substr(begin, end - begin);
        begin = end;
        if (as_read) {
            std::size_t marks = line.find_first_not_of('\x1a');
            if (marks > 0 && line[marks] == '\n') continue;
            line.erase(0, marks);
        }
        char first = line[0];
        if (first != '\n' && first != ' ' && first != '\t' && first != '|' && first != '+')
            blocks.push_back({name_of(line), ""});
        blocks.back().text += line;
    }
    if (merge) {
        std::vector<block> merged(1, blocks[0]);
        for (std::size_t i = 1; i < blocks.size(); ++i)
            if (merged.size() == 1 || !(blocks[i] == merged.back())) merged.push_back(blocks[i]);
        blocks = merged;
    }
    return blocks;
}

// Whether a block of a list as read begins with a ruler: then the list has
// sections, and its blocks are not all in one order.
bool has_ruler(const std::vector<block>& blocks) {
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const std::string& text = blocks[i].text;
        if (is_ruler(text.substr(0, text.find('\n')))) return true;
    }
    return false;
}

// The lines of blocks, in order.
std::vector<std::string> lines_of(const std::vector<block>& blocks) {
    std::vector<std::string> lines;
    for (const block& b : blocks)
        for (std::size_t at = 0; at < b.text.size();) {
            std::size_t end = b.text.find('\n', at) + 1;
            lines.push_back(b.text.substr(at, end - at));
            at = end;
        }
    return lines;
}

// Whether the bytes end in a run of Ctrl-Z, CR and LF that holds a Ctrl-Z.
bool ends_in_end_mark(const std::string& bytes) {
    std::size_t tail = bytes.find_last_not_of("\x1a\r\n");
    return bytes.find('\x1a', tail == std::string::npos ? 0 : tail + 1) != std::string::npos;
}

// What a run leaves and says. Not its dots: a rewrite that would write the
// very bytes on disk leaves the list alone and shows none, so one replacement
// and two rewrites show different rows for the same result.
struct shown {
    std::string list, out;
    bool operator==(const shown&) const = default;
};

// A directory for the newest-first run: some of the names the seeds and the
// fuzzer are likely to hit, a few in lower case, one a directory.
void add_disk(testing::fake_file_system& fs) {
    const char* const names[] = {"A.ZIP", "b.zip", "A.ZIPX", "C", "q", "LONGNAME.ZIP.1"};
    fs.now = 1'000'000'011;  // the list is as new as the newest of them
    std::int64_t time = 1'000'000'000;
    for (const char* n : names) fs.add(n, "", time += 3);
    fs.add_directory("D");
}

// The run as one replacement.
shown newest_first(const std::string& bytes) {
    testing::fake_file_system fs;
    testing::fake_console con;
    add_disk(fs);
    fs.add("files.bbs", bytes);
    if (run({"files.bbs", "d"}, fs, con) != 0) std::abort();
    return {fs.files.at("files.bbs").contents, con.out};
}

// The run as it was made of two rewrites. Returns false where reading the
// name order back took a Ctrl-Z ending its last line for an end mark.
bool newest_first_in_two_rewrites(const std::string& bytes, shown& seen) {
    testing::fake_file_system fs;
    testing::fake_console con;
    add_disk(fs);
    fs.add("files.bbs", bytes);
    list_location where{"files.bbs", ""};
    entry_table table;
    if (read_list(fs, where, table)) std::abort();
    sort_alphabetical(table);
    if (rewrite_list(fs, con, where, table)) std::abort();
    if (ends_in_end_mark(fs.files.at("files.bbs").contents)) return false;
    if (read_list(fs, where, table)) std::abort();
    untimed_entries untimed;
    if (sort_newest_first(fs, table, untimed)) std::abort();
    for (const untimed_entry& u : untimed) seen.out += "\nElse:" + shown_safely(u.name) + "," + std::to_string(u.index);
    if (rewrite_list(fs, con, where, table)) std::abort();
    seen.list = fs.files.at("files.bbs").contents;
    return true;
}

std::string sort_and_write(const std::string& bytes) {
    testing::fake_file_system fs;
    testing::fake_console con;
    fs.add("files.bbs", bytes);
    list_location where{"files.bbs", ""};
    entry_table table;
    if (read_list(fs, where, table)) std::abort();
    sort_alphabetical(table);
    if (rewrite_list(fs, con, where, table)) std::abort();
    return fs.files.at("files.bbs").contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string output = sort_and_write(input);

    std::vector<block> expected = blocks_of(input, true);
    std::vector<block> got = blocks_of(output, false, false);
    // A Ctrl-Z ending the last written line is an end mark to the next run,
    // which may then order that entry elsewhere.
    // Identical entries the sort brought together merge then. In a list with
    // rulers, two rulers or titles in a row do not: there the list comes
    // back with some of the blocks that repeat the one before them gone.
    auto sorts_to_itself = [&](bool rulers) {
        if (ends_in_end_mark(output)) return true;
        const std::string again = sort_and_write(output);
        if (rulers) {
            const std::vector<block> was = blocks_of(output, false, false), is = blocks_of(again, false, false);
            std::size_t next = 1;
            if (!(is[0] == was[0])) return false;
            for (std::size_t i = 1; i < was.size(); ++i) {
                if (next < is.size() && is[next] == was[i]) ++next;
                else if (i < 2 || !(was[i] == was[i - 1])) return false;
            }
            return next == is.size();
        }
        std::string once_merged;
        for (const block& b : blocks_of(output, true)) once_merged += b.text;
        std::string crlf;
        for (char c : once_merged) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return again == crlf;
    };
    if (has_ruler(expected)) {
        // Rulers, their titles and the header above them keep their places
        // and the sections between them are sorted on their own: the lines
        // written are the lines read, less the entries merged with an
        // identical one, and never a line that was not read.
        std::vector<std::string> in = lines_of(blocks_of(input, false)), out = lines_of(got);
        std::sort(in.begin(), in.end());
        std::sort(out.begin(), out.end());
        if (!std::includes(in.begin(), in.end(), out.begin(), out.end())) std::abort();
        in.erase(std::unique(in.begin(), in.end()), in.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        if (in != out) std::abort();
        // A line the sort put right above a ruler may be a title to the
        // next run, which leaves it where it is: the order stays. (The
        // newest-first run is not weighed against two rewrites here: such a
        // line is timed by the one, and kept in place by the other.)
        if (!sorts_to_itself(true)) std::abort();
        return 0;
    }
    if (got.size() != expected.size() || !(got[0] == expected[0])) std::abort();
    std::sort(expected.begin() + 1, expected.end());
    std::vector<block> got_sorted = got;
    std::sort(got_sorted.begin() + 1, got_sorted.end());
    if (got_sorted != expected) std::abort();

    for (std::size_t i = 2; i < got.size(); ++i) {
        key_83 a = key_of(got[i - 1].name), b = key_of(got[i].name);
        if (b < a || (a == b && compare_names(got[i - 1].name, got[i].name) > 0)) std::abort();
    }

    if (!sorts_to_itself(false)) std::abort();

    shown old_run;
    if (newest_first_in_two_rewrites(input, old_run) && !(newest_first(input) == old_run)) std::abort();
    return 0;
}
