// libFuzzer target for reading, sorting and writing a list. For any bytes:
// the written list holds the input's entries and header, less identical
// adjacent entries merged; its entries are in key order; and sorting it again
// changes nothing but merging identical entries the sort brought together.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fake_platform.h"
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
// a space or the line's end after the closing quote; else up to the first space.
std::string name_of(const std::string& line) {
    const std::string body = line.substr(0, line.size() - 1);
    if (body.size() >= 3 && body[0] == '"') {
        std::size_t close = body.find('"', 1);
        if (close != std::string::npos && close > 1 && (close + 1 == body.size() || body[close + 1] == ' '))
            return body.substr(1, close - 1);
    }
    return body.substr(0, body.find(' '));
}

// An independent reading of a list: header block first, then one block per entry.
std::vector<block> blocks_of(std::string bytes, bool merge) {
    if (auto eof = bytes.find('\x1a'); eof != std::string::npos) bytes.resize(eof);
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\r'), bytes.end());
    if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
    std::vector<block> blocks(1);
    for (std::size_t begin = 0; begin < bytes.size();) {
        std::size_t end = bytes.find('\n', begin) + 1;
        std::string line = bytes.substr(begin, end - begin);
        char first = line[0];
        if (first != '\n' && first != ' ' && first != '\t' && first != '|' && first != '+')
            blocks.push_back({name_of(line), ""});
        blocks.back().text += line;
        begin = end;
    }
    if (merge) {
        std::vector<block> merged(1, blocks[0]);
        for (std::size_t i = 1; i < blocks.size(); ++i)
            if (merged.size() == 1 || !(blocks[i] == merged.back())) merged.push_back(blocks[i]);
        blocks = merged;
    }
    return blocks;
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
    std::vector<block> got = blocks_of(output, false);
    if (got.size() != expected.size() || !(got[0] == expected[0])) std::abort();
    std::sort(expected.begin() + 1, expected.end());
    std::vector<block> got_sorted = got;
    std::sort(got_sorted.begin() + 1, got_sorted.end());
    if (got_sorted != expected) std::abort();

    for (std::size_t i = 2; i < got.size(); ++i) {
        key_83 a = key_of(got[i - 1].name), b = key_of(got[i].name);
        if (b < a || (a == b && compare_names(got[i - 1].name, got[i].name) > 0)) std::abort();
    }

    std::string once_merged;
    for (const block& b : blocks_of(output, true)) once_merged += b.text;
    std::string crlf;
    for (char c : once_merged) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (sort_and_write(output) != crlf) std::abort();
    return 0;
}
