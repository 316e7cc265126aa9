// Writing the sorted list through its temporary copy.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "listsort/entry_table.h"
#include "listsort/parallel.h"

namespace quorvane {

namespace {

void prefetch(const char* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// Text in the form it is written: carriage returns left out, every line
// ended with CR LF, and the lines counted for the dots.
struct output_block {
    std::string bytes;
    std::size_t lines = 0;

    // Appends the line at offset begin, whether or not it had a line feed, and
    // returns where the next line begins.
    std::size_t add_line(const entry_table& table, std::size_t begin) {
        const std::size_t end = line_end(table, begin);
        const char* line = table.text.data() + begin;
        std::size_t length = end - begin;
        if (length > 0 && line[length - 1] == '\n') --length;
        while (length > 0) {
            const void* found = std::memchr(line, '\r', length);
            std::size_t piece = found ? static_cast<std::size_t>(static_cast<const char*>(found) - line) : length;
            bytes.append(line, piece);
            if (!found) break;
            line += piece + 1;
            length -= piece + 1;
        }
        bytes.append("\r\n");
        ++lines;
        return end;
    }

    // The same for a line that holds no carriage return.
    std::size_t add_plain_line(const entry_table& table, std::size_t begin) {
        const std::size_t end = line_end(table, begin);
        const char* line = table.text.data() + begin;
        std::size_t length = end - begin;
        if (length > 0 && line[length - 1] == '\n') --length;
        bytes.append(line, length);
        bytes.append("\r\n");
        ++lines;
        return end;
    }

    // An entry whose lines all end in CR LF already: one copy, and CR LF
    // after a last line of the list that had no line feed.
    void add_crlf_entry(const entry_table& table, std::size_t begin) {
        const std::size_t size = table.text.size();
        std::size_t end = begin;
        do {
            end = line_end(table, end);
            ++lines;
        } while (end < size && !starts_entry_at(table, end));
        bytes.append(table.text.data() + begin, end - begin);
        if (end == size && table.text.back() != '\n') bytes.append("\r\n");
    }

    void add_entries(const entry_table& table, line_ends form, const entry* first, const entry* last) {
        // In sorted order the entries' lines are scattered over the whole
        // list, so each would start with a cache miss; asking for the lines of
        // an entry a few places ahead overlaps those misses.
        constexpr std::ptrdiff_t ahead = 16;
        const std::size_t size = table.text.size();
        for (const entry* e = first; e != last; ++e) {
            if (last - e > ahead) prefetch(table.text.data() + e[ahead].begin);
            if (form == line_ends::crlf) {
                add_crlf_entry(table, e->begin);
                continue;
            }
            std::size_t at = e->begin;
            do {
                at = form == line_ends::lf ? add_plain_line(table, at) : add_line(table, at);
            } while (at < size && !starts_entry_at(table, at));
        }
    }

    std::optional<error> write_to(file_system& fs, console& con, file_handle handle) {
        std::optional<error> err;
        if (!bytes.empty()) err = fs.write_file(handle, bytes);
        if (!err) con.write_dots(lines);
        bytes.clear();
        lines = 0;
        return err;
    }
};

// The entries go out in slices of about 128 KB. On a large list a round of
// slices, one per part, is put together side by side while the round before
// it is being written, in order, on the same pool. Two rounds of buffers are
// reused in turn, so the copy never stands in memory whole.
std::optional<error> write_copy(file_system& fs, console& con, file_handle handle, const entry_table& table) {
    constexpr std::size_t slice_bytes = 128 << 10;
    output_block header;
    for (std::size_t at = 0; at < table.header_end;) at = header.add_line(table, at);
    if (auto err = header.write_to(fs, con, handle)) return err;

    const std::vector<entry>& entries = table.entries;
    const line_ends form = table.ends;
    const std::size_t parts = parallel_parts(table.text.size());
    const std::size_t per_slice =
        std::max<std::size_t>(1, entries.size() / std::max<std::size_t>(1, table.text.size() / slice_bytes));
    std::vector<output_block> rounds[2] = {std::vector<output_block>(parts), std::vector<output_block>(parts)};
    // Room for a slice a good deal over the average, so a buffer is not
    // doubled for the few bytes a slice runs over.
    const std::size_t room = std::min(slice_bytes + slice_bytes / 2, table.text.size() + table.text.size() / 8 + 64);
    for (auto& round : rounds)
        for (output_block& slice : round) slice.bytes.reserve(room);

    std::optional<error> write_error;
    auto write_round = [&](std::vector<output_block>& round) {
        for (output_block& slice : round) {
            if (!write_error) write_error = slice.write_to(fs, con, handle);
        }
    };
    auto build = [&](std::vector<output_block>& round, std::size_t start, std::size_t k) {
        std::size_t first = std::min(entries.size(), start + k * per_slice);
        std::size_t last = std::min(entries.size(), first + per_slice);
        round[k].add_entries(table, form, entries.data() + first, entries.data() + last);
    };
    const std::size_t per_round = parts * per_slice;
    if (parts == 1) {
        for (std::size_t start = 0; start < entries.size() && !write_error; start += per_round) {
            build(rounds[0], start, 0);
            write_round(rounds[0]);
        }
        if (write_error) return write_error;
        return fs.sync_file(handle);
    }
    // Round r is built while round r - 1 is written; the write is part 0, so
    // it is taken first.
    for (std::size_t r = 0, start = 0;; ++r, start += per_round) {
        const bool building = start < entries.size();
        const std::size_t writing = r > 0 ? 1 : 0;
        if (!building && !writing) break;
        std::vector<output_block>& round = rounds[r % 2];
        std::vector<output_block>& before = rounds[(r + 1) % 2];
        run_in_parallel((building ? parts : 0) + writing, [&](std::size_t k) {
            if (k < writing) write_round(before);
            else build(round, start, k - writing);
        });
        if (write_error) break;
        if (!building) break;
    }
    if (write_error) return write_error;
    return fs.sync_file(handle);
}

}  // namespace

std::optional<error> rewrite_list(file_system& fs, console& con, const list_location& where,
                                  const entry_table& table) {
    const std::string copy(temporary_copy_name);
    file_handle handle = -1;
    if (auto err = fs.create_exclusive(copy, table.identity, handle)) {
        err->file = where.shown(copy);
        return err;
    }

    // From here on every failure removes the copy and leaves the list alone.
    bool open = true;
    auto discard_copy = [&] {
        if (open) (void)fs.close_file(handle);
        open = false;
        (void)fs.remove_file(copy);
    };
    auto discard = [&](error err) {
        discard_copy();
        return err;
    };

    // Memory may run short on any thread while the copy is made, or in an
    // error path after it: the copy goes and the list stays.
    try {
        // The list's ACL and extended attributes go with its content: a list
        // that loses them would be open to readers it was closed to.
        if (auto err = fs.copy_list_attributes(handle)) {
            err->file = where.shown(copy);
            return discard(*err);
        }
        if (auto err = write_copy(fs, con, handle, table)) {
            err->file = where.shown(copy);
            return discard(*err);
        }
        open = false;
        if (auto err = fs.close_file(handle)) {
            err->file = where.shown(copy);
            return discard(*err);
        }

        // An upload may have added a line since the list was read; replacing
        // the list now would lose it.
        file_identity now;
        if (auto err = fs.query_file(where.name, now)) {
            err->file = where.shown(where.name);
            return discard(*err);
        }
        if (!now.same_content_as(table.identity)) {
            error changed{"list changed while it was being sorted", where.shown(where.name),
                          "left as it is; run again to sort the new content"};
            changed.try_again = true;
            return discard(changed);
        }

        if (auto err = fs.rename_file(copy, where.name)) {
            err->file = where.shown(where.name);
            return discard(*err);
        }
    } catch (const std::bad_alloc&) {
        // The copy goes first: while memory stays short, making the message
        // may fail too, and that failure goes on to the caller.
        discard_copy();
        return error{"cannot write temporary copy", where.shown(copy), "not enough memory"};
    } catch (...) {
        discard_copy();  // whatever else goes wrong, no copy stays
        throw;
    }

    // The rename has happened: from here on a failure leaves the list whole
    // and sorted, but it may not survive a power cut in its new form.
    std::optional<error> unflushed;
    try {
        unflushed = fs.sync_directory();
    } catch (const std::bad_alloc&) {
        unflushed = error{"cannot flush directory", "", "not enough memory"};
    } catch (const std::exception& e) {
        unflushed = error{"cannot flush directory", "", e.what()};
    }
    if (unflushed) {
        unflushed->file = where.directory.empty() ? "." : where.directory;
        unflushed->list_replaced = true;
        return unflushed;
    }
    return std::nullopt;
}

}  // namespace quorvane
