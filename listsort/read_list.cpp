// Reading a list into the entry table.
#include <algorithm>
#include <cstring>

#include "listsort/entry_table.h"
#include "listsort/parallel.h"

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
    if (first == std::string_view::npos) return false;
    switch (line[first]) {
        case '\n': case ' ': case '\t': case '|': case '+': return false;
        default: return true;
    }
}

std::size_t line_end(const entry_table& table, std::size_t begin) {
    const char* data = table.text.data();
    const void* line_feed = std::memchr(data + begin, '\n', table.text.size() - begin);
    return line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - data) + 1 : table.text.size();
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
    while (stop != end && *stop != ' ' && *stop != '\n') carriage_return |= *stop++ == '\r';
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

void collapse_duplicates(entry_table& table) {
    std::vector<entry>& entries = table.entries;
    if (entries.empty()) return;
    // The last line of a list may lack its line feed; it is written with one,
    // so it counts as the same line.
    auto same_lines = [&](const entry& a, const entry& b) {
        std::string x = entry_text(table, a), y = entry_text(table, b);
        if (!x.empty() && x.back() == '\n') x.pop_back();
        if (!y.empty() && y.back() == '\n') y.pop_back();
        return x == y;
    };
    std::string scratch_a, scratch_b;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const entry& last = entries[kept];
        const entry& next = entries[i];
        // Different keys mean different names, and need no look at the text.
        bool same = last.key == next.key &&
                    entry_name(table, last, scratch_a) == entry_name(table, next, scratch_b) && same_lines(last, next);
        if (!same) entries[++kept] = next;
    }
    entries.resize(kept + 1);
}

void parse_list(std::string bytes, entry_table& table) {
    std::size_t kept = bytes.size();
    if (const void* eof = std::memchr(bytes.data(), 26, bytes.size()))
        kept = static_cast<std::size_t>(static_cast<const char*>(eof) - bytes.data());
    // Carriage returns after the last line feed make no line of their own.
    while (kept > 0 && bytes[kept - 1] == '\r') --kept;
    table.cut.assign(bytes, kept);
    bytes.resize(kept);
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

    std::vector<std::size_t> first(parts + 1, 0);
    run_in_parallel(parts, [&](std::size_t k) {
        std::size_t count = 0;
        for (std::size_t begin = bounds[k]; begin < bounds[k + 1]; begin = line_end(table, begin))
            count += starts_entry_at(table, begin);
        first[k + 1] = count;
    });
    for (std::size_t k = 0; k < parts; ++k) first[k + 1] += first[k];

    table.entries.reserve(first[parts]);
    advise_large_block(table.entries.data(), first[parts] * sizeof(entry));
    table.entries.resize(first[parts]);
    run_in_parallel(parts, [&](std::size_t k) {
        std::string scratch;
        entry* out = table.entries.data() + first[k];
        for (std::size_t begin = bounds[k]; begin < bounds[k + 1]; begin = line_end(table, begin)) {
            if (!starts_entry_at(table, begin)) continue;
            // The key is made here, while the line is in the cache.
            out->begin = begin;
            out->key = key_of(entry_name(table, *out, scratch));
            ++out;
        }
    });
    table.header_end = table.entries.empty() ? size : table.entries.front().begin;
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
