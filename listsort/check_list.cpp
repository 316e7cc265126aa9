// Telling whether a run would change a list, without writing anything.
#include <algorithm>

#include "listsort/entry_table.h"

namespace quorvane {

std::vector<std::size_t> lines_at(const entry_table& table, const std::vector<std::size_t>& offsets) {
    std::vector<std::size_t> lines;
    lines.reserve(offsets.size());
    const char* const data = table.text.data();
    std::size_t at = 0, line = 1;
    for (std::size_t offset : offsets) {
        line += static_cast<std::size_t>(std::count(data + at, data + offset, '\n'));
        at = offset;
        lines.push_back(line);
    }
    return lines;
}

namespace {

constexpr char ctrl_z = 26;

// The line of bytes that offset is on, from 1: lines end at line feeds, or,
// in bytes that hold none, at carriage returns, as the parse takes them.
std::size_t line_in(std::string_view bytes, std::size_t offset) {
    const char end = bytes.find('\n') == std::string_view::npos ? '\r' : '\n';
    return 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), end));
}

// What makes the written list differ from bytes, the list as read, first at
// d: the end mark or a Ctrl-Z at a line's start (dropped), a line ending
// other than CR LF (a bare line feed, a carriage return alone, a last line
// without one), or an entry line that is not written at all, which in a list
// in order is an identical entry merged into the one above it.
list_check explain(std::string_view bytes, written_difference d) {
    const std::size_t p = d.offset;
    const int read = p < bytes.size() ? static_cast<unsigned char>(bytes[p]) : -1;
    auto line_end = [](int c) { return c == '\r' || c == '\n'; };
    list_check change{true, line_in(bytes, p), "would be rewritten", ""};
    if (read == ctrl_z) {
        change.what = "end mark";
    } else if (line_end(read) || line_end(d.written) || (p > 0 && bytes[p - 1] == '\r' && read != '\n')) {
        change.what = "line endings";
        // The carriage return just before ends the line it is on.
        if (p > 0 && bytes[p - 1] == '\r') change.line = line_in(bytes, p - 1);
    } else if (read != -1 && (p == 0 || bytes[p - 1] == '\n')) {
        change.what = "duplicate entry";
        const std::string_view line = bytes.substr(p);
        change.name = line.substr(0, line.find_first_of(" \r\n"));
    }
    return change;
}

}  // namespace

std::optional<error> check_list(file_system& fs, const list_location& where, bool newest_first, list_check& result) {
    result = {};
    entry_table table;
    if (auto err = read_list(fs, where, table)) return err;
    const std::size_t count = table.entries.size();
    // The entries as they stand in the list, and the first of them that the
    // run would move before the one above it, or merge into it.
    std::vector<entry> file_order;
    std::size_t moved = count, merged = count;
    if (!newest_first) {
        moved = first_out_of_name_order(table);
    } else {
        file_order = table.entries;
        sort_alphabetical(table);
        collapse_duplicates(table);
        untimed_entries untimed;
        if (auto err = sort_newest_first(fs, table, untimed)) {
            err->file = err->file == "." ? (where.directory.empty() ? "." : where.directory) : where.shown(err->file);
            return err;
        }
        // Each entry's place in the order the run would write, by its place
        // in the list (entries begin at different offsets, in list order).
        constexpr std::size_t none = static_cast<std::size_t>(-1);
        std::vector<std::size_t> place(count, none);
        for (std::size_t r = 0; r < table.entries.size(); ++r) {
            const std::size_t begin = table.entries[r].begin;
            auto at = std::lower_bound(file_order.begin(), file_order.end(), begin,
                                       [](const entry& e, std::size_t b) { return std::size_t{e.begin} < b; });
            place[static_cast<std::size_t>(at - file_order.begin())] = r;
        }
        std::size_t above = none;
        for (std::size_t i = 0; i < count && moved == count; ++i) {
            if (place[i] == none) {
                merged = std::min(merged, i);
            } else {
                if (above != none && place[i] < above) moved = i;
                above = place[i];
            }
        }
        // In order, and nothing merged: the run writes the list's own order.
        if (moved == count && merged == count) table.entries = file_order;
    }
    const std::vector<entry>& listed = newest_first ? file_order : table.entries;
    if (moved < count || merged < count) {
        const entry& e = listed[moved < count ? moved : merged];
        result = {true, lines_at(table, {std::size_t{e.begin}})[0], moved < count ? "disorder" : "duplicate entry",
                  entry_name(table, e)};
    } else {
        // The bytes as read: the text, with the end mark the parse cut off it
        // still in place past its end; unless the parse changed the text
        // itself (it keeps a hash of the bytes then), when they are read
        // again. A list changed in between is seen below.
        byte_buffer again;
        std::string_view bytes(table.text.data(), table.raw_size);
        if (table.raw_hash) {
            file_identity read_again;
            if (auto err = fs.read_aside(where.name, again, read_again)) {
                err->what = "cannot read list";
                err->file = where.shown(where.name);
                return err;
            }
            // Another file, or the list changed: the look below says so.
            if (!read_again.same_content_as(table.identity)) return still_as_read(fs, where, table.identity);
            bytes = again;
        }
        if (!(bytes.size() == table.text.size() && written_as_read(table))) {
            const written_difference d = first_written_difference(table, bytes);
            if (d.offset != std::string_view::npos) result = explain(bytes, d);
        }
    }
    // The answer is of the list as read: one written meanwhile is read again.
    return still_as_read(fs, where, table.identity);
}

}  // namespace quorvane
