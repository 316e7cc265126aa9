// Writing the sorted list through its temporary copy.
#include <algorithm>
#include <chrono>
#include <functional>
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
    std::uint64_t written = 0;  // bytes written out so far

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
        if (!err) {
            written += bytes.size();
            con.write_dots(lines);
        }
        bytes.clear();
        lines = 0;
        return err;
    }
};

error being_written_error() {
    error busy{"list is being written by another program", "", "left as it is; run again"};
    busy.try_again = busy.being_written = true;
    return busy;
}

// The entries go out in slices of about 128 KB. On a large list a round of
// slices, one per part, is put together side by side while the round before
// it is being written, in order, on the same pool. Two rounds of buffers are
// reused in turn, so the copy never stands in memory whole. Between rounds
// the watch on the list is asked: a writer that has opened it ends the copy.
std::optional<error> write_copy(file_system& fs, console& con, file_handle handle, const entry_table& table,
                                writers during, std::uint64_t& written) {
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
    auto count_written = [&] {
        written = header.written;
        for (auto& round : rounds)
            for (output_block& slice : round) written += slice.written;
    };
    auto turned_back = [&] {
        // A writer has opened the list: this copy can never replace it.
        if (during == writers::turn_back && fs.watch_list() == list_watch::written) write_error = being_written_error();
        return write_error.has_value();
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
            if (turned_back()) break;
            write_round(rounds[0]);
        }
        count_written();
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
        if (turned_back()) break;
    }
    count_written();
    if (write_error) return write_error;
    return fs.sync_file(handle);
}

// What a replacement of the list found once it was made.
struct replacement {
    std::uint64_t written = 0;  // bytes the new list was given
    bool late = false;          // a writer wrote to the replaced file too late to call the rename off
    std::string late_contents;  // the replaced file's bytes after that writer was done
};

// Replaces the list with a copy that fill writes, unless the list changed or
// another program opened it for writing since it was read (as read_as).
// Fails with list_replaced set when the rename was made but something after
// it failed; in every other failure the copy is removed and the list left.
std::optional<error> replace_with(file_system& fs, const list_location& where, const file_identity& read_as,
                                  const std::function<std::optional<error>(file_handle, std::uint64_t&)>& fill,
                                  writers during, replacement& done) {
    const bool turn_back = during == writers::turn_back;
    // A writer opened the list while it was being sorted: no copy is made.
    if (turn_back && fs.watch_list() == list_watch::written) {
        error busy = being_written_error();
        busy.file = where.shown(where.name);
        return busy;
    }
    const std::string copy(temporary_copy_name);
    file_handle handle = -1;
    if (auto err = fs.create_exclusive(copy, read_as, handle)) {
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
        if (auto err = fill(handle, done.written)) {
            err->file = where.shown(err->being_written ? where.name : copy);
            return discard(*err);
        }
        open = false;
        if (auto err = fs.close_file(handle)) {
            err->file = where.shown(copy);
            return discard(*err);
        }

        // An upload may have added a line since the list was read; replacing
        // the list now would lose it. Where the list is watched this sees
        // nothing the watch has not; elsewhere it is the only guard, and the
        // change time tells of an edit that kept the size and put the
        // last-write time back.
        file_identity now;
        if (auto err = fs.query_file(where.name, now)) {
            err->file = where.shown(where.name);
            return discard(*err);
        }
        // Writers carried over have changed size and times, and will be found
        // in the replaced file; another file renamed into the list's place
        // would not.
        const bool carried = !turn_back && fs.watch_list() != list_watch::none;
        const bool same = carried ? now.device == read_as.device && now.inode == read_as.inode
                                  : now.same_content_as(read_as);
        if (!same) {
            error changed{"list changed while it was being sorted", where.shown(where.name),
                          "left as it is; run again to sort the new content"};
            changed.try_again = changed.being_written = true;
            return discard(changed);
        }

        if (auto err = fs.replace_list(copy, where.name, !turn_back)) {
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
    std::optional<error> after;
    try {
        after = fs.sync_directory();
    } catch (const std::bad_alloc&) {
        after = error{"cannot flush directory", "", "not enough memory"};
    } catch (const std::exception& e) {
        after = error{"cannot flush directory", "", e.what()};
    }
    if (after) {
        after->file = where.directory.empty() ? "." : where.directory;
        after->list_replaced = true;
    }
    // The directory flush above kept the watch up a little after the rename,
    // for a writer that looked the name up just before it.
    std::optional<error> settled;
    try {
        settled = fs.settle_list(done.late, done.late_contents);
    } catch (const std::bad_alloc&) {
        done.late = false;
        settled = error{"cannot carry a late write over to the new list", "", "not enough memory"};
    }
    if (settled) {
        settled->file = where.shown(where.name);
        settled->list_replaced = true;
        if (!after) after = settled;
    }
    return after;
}

// A writer opened the replaced list after it was read and the rename went
// ahead anyway (too late to call it off, or told to carry writers over):
// what it wrote went to that file, and is carried into the list now. Bytes it
// added after the old content are added at the end of the list as it is now,
// in one write that no other writer's can split (a continuation line stays
// under its entry, since they stay together). A writer that changed the old
// content in place meant its version of the whole list: that becomes the
// list again, by another replacement guarded like the first, followed by
// whatever was added to the new list since the rename. The old content is
// known by its size and begins_with_old, as the sorted text is not the
// bytes read.
std::optional<error> carry_over(file_system& fs, const list_location& where, std::size_t old_size,
                                std::function<bool(std::string_view)> begins_with_old, replacement done) {
    // Each replacement is needed only if a writer changed the list in place
    // during the one before: a few are plenty, and a writer that never stops
    // cannot keep the run going for ever.
    constexpr int most_rounds = 4;
    // Once a writer's version is the list again, the list is that writer's
    // content in its order: the run is not done until that is sorted.
    bool restored = false;
    auto finished = [&]() -> std::optional<error> {
        if (!restored) return std::nullopt;
        error changed{"list changed while it was being sorted", where.shown(where.name),
                      "left as it is; run again to sort the new content"};
        changed.try_again = changed.being_written = true;
        return changed;
    };
    for (int round = 0; done.late; ++round) {
        const std::string& late = done.late_contents;
        if (begins_with_old(late)) {
            if (late.size() == old_size) return finished();  // opened, but nothing written
            if (auto err = fs.append_to_list(where.name, std::string_view(late).substr(old_size))) {
                err->file = where.shown(where.name);
                if (err->what.rfind("cannot", 0) == 0) err->what = "cannot carry a late write over to the new list: " + err->what;
                err->list_replaced = true;
                return err;
            }
            return finished();
        }
        if (round == most_rounds) {
            error lost{"cannot carry a late write over to the new list", where.shown(where.name),
                       "the list was changed in place during every try"};
            lost.list_replaced = true;
            return lost;
        }
        replacement next;
        byte_buffer now;
        std::optional<error> last = retry_while_written(fs, [&](writers during) -> std::optional<error> {
            file_identity now_identity;
            if (auto err = fs.read_file(where.name, now, now_identity)) {
                err->file = where.shown(where.name);
                return err;
            }
            const std::string_view read = now;
            std::string merged = late;
            merged.append(read.substr(std::min<std::uint64_t>(done.written, read.size())));
            return replace_with(
                fs, where, now_identity,
                [&](file_handle handle, std::uint64_t& written) -> std::optional<error> {
                    if (auto err = fs.write_file(handle, merged)) return err;
                    written = merged.size();
                    return fs.sync_file(handle);
                },
                during, next);
        });
        if (last) {
            // The list is the sorted one; only what the late writer wrote is
            // not in it.
            if (!last->list_replaced) last->what = "cannot carry a late write over to the new list: " + last->what;
            last->list_replaced = true;
            return last;
        }
        old_size = now.size();
        begins_with_old = [size = old_size, hash = hash_of_bytes(now)](std::string_view contents) {
            return contents.size() >= size && hash_of_bytes(contents.substr(0, size)) == hash;
        };
        done = std::move(next);
        restored = true;
    }
    return finished();
}

}  // namespace

std::optional<error> retry_while_written(file_system& fs,
                                         const std::function<std::optional<error>(writers)>& attempt) {
    // Short pauses, so that a gap between two uploads is not missed.
    constexpr unsigned first_pause_ms = 5, longest_pause_ms = 100, all_pauses_ms = 4000;
    unsigned paused = 0;
    // The bound is on the whole time, tries included (a large list takes a
    // while to read and sort each time), as well as on the pauses.
    const auto started = std::chrono::steady_clock::now();
    for (unsigned pause = first_pause_ms;; pause = std::min(2 * pause, longest_pause_ms)) {
        // Every try turns writers back: a rename after a writer has opened
        // the list could publish what it was in the middle of.
        std::optional<error> result = attempt(writers::turn_back);
        if (!result || !result->being_written || result->list_replaced || paused >= all_pauses_ms ||
            std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(all_pauses_ms))
            return result;
        fs.pause(pause);
        paused += pause;
    }
}

std::optional<error> rewrite_list(file_system& fs, console& con, const list_location& where,
                                  const entry_table& table, writers during) {
    replacement done;
    std::optional<error> err = replace_with(
        fs, where, table.identity,
        [&](file_handle handle, std::uint64_t& written) {
            return write_copy(fs, con, handle, table, during, written);
        },
        during, done);
    if (err && !err->list_replaced) return err;
    if (!done.late) return err;
    std::optional<error> carried;
    try {
        carried = carry_over(
            fs, where, table.raw_size,
            [&table](std::string_view contents) { return begins_with_bytes_read(table, contents); }, std::move(done));
    } catch (const std::bad_alloc&) {
        carried = error{"cannot carry a late write over to the new list", where.shown(where.name), "not enough memory"};
        carried->list_replaced = true;
    }
    return err ? err : carried;
}

}  // namespace quorvane
