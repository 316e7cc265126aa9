// Reading a list into the entry table.
#include <cstring>

#include "listsort/entry_table.h"

namespace quorvane {

std::string list_location::shown(std::string_view file) const {
    if (directory.empty()) return std::string(file);
    std::string path = directory;
    if (path_separators.find(path.back()) == std::string_view::npos) path += path_separators.front();
    path += file;
    return path;
}

bool starts_entry(std::string_view line) {
    if (line.empty()) return false;
    switch (line.front()) {
        case '\n': case ' ': case '\t': case '|': case '+': return false;
        default: return true;
    }
}

std::string_view entry_text(const entry_table& table, const entry& e) {
    return std::string_view(table.text).substr(e.begin, e.end - e.begin);
}

std::string_view entry_name(const entry_table& table, const entry& e) {
    std::string_view line = entry_text(table, e);
    std::size_t stop = line.find_first_of(" \n");
    return line.substr(0, stop);
}

namespace {

// Drops every carriage return and everything from the first Ctrl-Z on.
void to_text_form(std::string& bytes) {
    if (const void* eof = std::memchr(bytes.data(), 26, bytes.size()))
        bytes.resize(static_cast<const char*>(eof) - bytes.data());
    char* data = bytes.data();
    char* end = data + bytes.size();
    char* out = static_cast<char*>(std::memchr(data, '\r', bytes.size()));
    if (!out) return;
    for (char* in = out; in < end;) {
        ++in;  // past a carriage return
        char* next = static_cast<char*>(std::memchr(in, '\r', end - in));
        char* stop = next ? next : end;
        std::memmove(out, in, stop - in);
        out += stop - in;
        in = stop;
    }
    bytes.resize(out - data);
}

// The entry without the line feed that ends it, if any: the last line of a
// file may lack one, and is written with one all the same.
std::string_view without_final_line_feed(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

}  // namespace

void collapse_duplicates(entry_table& table) {
    std::vector<entry>& entries = table.entries;
    if (entries.empty()) return;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const entry& last = entries[kept];
        const entry& next = entries[i];
        bool same = entry_name(table, last) == entry_name(table, next) &&
                    without_final_line_feed(entry_text(table, last)) ==
                        without_final_line_feed(entry_text(table, next));
        if (!same) entries[++kept] = next;
    }
    entries.resize(kept + 1);
}

void parse_list(std::string bytes, entry_table& table) {
    to_text_form(bytes);
    table.text = std::move(bytes);
    table.entries.clear();
    table.header_end = 0;

    const char* data = table.text.data();
    const std::size_t size = table.text.size();
    bool seen_entry = false;
    for (std::size_t begin = 0; begin < size;) {
        const void* line_feed = std::memchr(data + begin, '\n', size - begin);
        std::size_t end = line_feed ? static_cast<const char*>(line_feed) - data + 1 : size;
        if (starts_entry(std::string_view(data + begin, end - begin))) {
            if (seen_entry) table.entries.back().end = begin;
            else table.header_end = begin;
            entry e;
            e.begin = begin;
            table.entries.push_back(e);
            seen_entry = true;
        }
        begin = end;
    }
    if (seen_entry) table.entries.back().end = size;
    else table.header_end = size;
    collapse_duplicates(table);
}

std::optional<error> read_list(file_system& fs, const list_location& where, entry_table& table) {
    table = entry_table{};
    std::string bytes;
    if (auto err = fs.read_file(where.name, bytes, table.identity)) {
        err->file = where.shown(where.name);
        return err;
    }
    parse_list(std::move(bytes), table);
    return std::nullopt;
}

}  // namespace quorvane
