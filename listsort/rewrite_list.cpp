// Writing the sorted list through its temporary copy.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "listsort/entry_table.h"
#include "listsort/parallel.h"
#include "listsort/prefetch.h"

namespace quorvane {

namespace {

// Bytes put together for writing, appended to through a pointer: the room
// is made sure of once a line, not once a copy, and never zero-filled.
class out_bytes {
public:
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow_to(capacity);
    }
    // Room for more bytes at the end; those written there are kept by added.
    char* room(std::size_t more) {
        if (capacity_ - size_ < more) grow_to(std::max(size_ + more, 2 * capacity_));
        return data_.get() + size_;
    }
    void added(std::size_t more) { size_ += more; }
    void append(const char* bytes, std::size_t count) {
        if (count == 0) return;
        std::memcpy(room(count), bytes, count);
        size_ += count;
    }
    void append_crlf() {
        char* to = room(2);
        to[0] = '\r';
        to[1] = '\n';
        size_ += 2;
    }
    void clear() { size_ = 0; }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    operator std::string_view() const { return {data_.get(), size_}; }

private:
    void grow_to(std::size_t capacity) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// Whether the line at offset at, inside the text, goes on with the entry
// above it: only one that begins with a carriage return needs the full look.
bool continues_entry(const entry_table& table, std::size_t at) {
    const char c = table.text.data()[at];
    return c == '\r' ? !starts_entry_at(table, at) : continues_entry_with(c);
}

// Text in the form it is written: carriage returns left out, every line
// ended with CR LF, and the lines counted for the dots.
struct output_block {
    out_bytes bytes;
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
        bytes.append_crlf();
        ++lines;
        return end;
    }

    // The same for a line that holds no carriage return: one copy.
    std::size_t add_plain_line(const entry_table& table, std::size_t begin) {
        const std::size_t end = line_end(table, begin);
        const char* line = table.text.data() + begin;
        std::size_t length = end - begin;
        if (length > 0 && line[length - 1] == '\n') --length;
        char* to = bytes.room(length + 2);
        std::memcpy(to, line, length);
        to[length] = '\r';
        to[length + 1] = '\n';
        bytes.added(length + 2);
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
        } while (end < size && continues_entry(table, end));
        bytes.append(table.text.data() + begin, end - begin);
        if (end == size && table.text.back() != '\n') bytes.append_crlf();
    }

    void add_entries(const entry_table& table, line_ends form, const entry* first, const entry* last) {
        // In sorted order the entries' lines are scattered over the whole
        // list, so each would start with a cache miss; asking for the lines of
        // an entry a few places ahead overlaps those misses. An entry line
        // mostly reaches into a second cache line.
        constexpr std::ptrdiff_t ahead = 16;
        const std::size_t size = table.text.size();
        for (const entry* e = first; e != last; ++e) {
            if (last - e > ahead) {
                const std::size_t at = e[ahead].begin;
                prefetch(table.text.data() + at);
                if (size - at > 64) prefetch(table.text.data() + at + 64);
            }
            if (form == line_ends::crlf) {
                add_crlf_entry(table, e->begin);
                continue;
            }
            std::size_t at = e->begin;
            do {
                at = form == line_ends::lf ? add_plain_line(table, at) : add_line(table, at);
            } while (at < size && continues_entry(table, at));
        }
    }

    std::optional<error> write_to(file_system& fs, console& con, file_handle handle) {
        std::optional<error> err;
        if (!bytes.empty()) err = fs.write_file(handle, bytes);
        done(con, !err);
        return err;
    }

    // After the block's bytes were written out, or failed to be.
    void done(console& con, bool written_out) {
        if (written_out) {
            written += bytes.size();
            con.write_dots(lines);
        }
        bytes.clear();
        lines = 0;
    }
};

// Writes count blocks of the ring from first on, in one call.
std::optional<error> write_blocks(file_system& fs, console& con, file_handle handle, std::vector<output_block>& blocks,
                                  std::size_t first, std::size_t count) {
    std::vector<std::string_view> pieces;
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) pieces.push_back(blocks[(first + i) % blocks.size()].bytes);
    std::optional<error> err = fs.write_pieces(handle, pieces);
    for (std::size_t i = 0; i < count; ++i) blocks[(first + i) % blocks.size()].done(con, !err);
    return err;
}

// What was written, slice by slice, where the text it was made from may be
// gone by the time it is asked for: each slice's size and hash.
struct written_digest {
    std::vector<std::size_t> sizes, hashes;
    // The list as read, where the table leaves it to be made here.
    std::optional<std::size_t> list_hash;

    void resize(std::size_t slices) {
        sizes.assign(slices, 0);
        hashes.assign(slices, 0);
    }
    void record(std::size_t slice, std::string_view bytes) {
        sizes[slice] = bytes.size();
        hashes[slice] = hash_of_block(bytes);
    }
    bool matches(std::string_view contents) const {
        std::size_t at = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (contents.size() - at < sizes[i]) return false;
            if (hash_of_block(contents.substr(at, sizes[i])) != hashes[i]) return false;
            at += sizes[i];
        }
        return at == contents.size();
    }
};

error being_written_error() {
    error busy{"list is being written by another program", "", "left as it is; run again"};
    busy.try_again = busy.being_written = true;
    return busy;
}

// The entries go out in slices of about 128 KB, put together side by side
// into a ring of buffers and written in order as soon as the next one is
// done: every thread of the pool takes the writing when the next slice is
// ready and nobody is writing, and otherwise puts together the next slice
// that has a free buffer, so the writes never wait for a whole round. The
// ring holds two buffers a part, so the copy never stands in memory whole.
// Between writes the watch on the list is asked: a writer that has opened it
// ends the copy. With a sort still under way, a slice is put together only
// once all its entries are in their final places; a thread with nothing else
// to do sorts the next piece meanwhile.
// Where digest is given (the text stands in the list's own pages), it is told
// what each slice came to, and the hash of the list as read.
std::optional<error> write_copy(file_system& fs, console& con, file_handle handle, const entry_table& table,
                                sort_progress* sorting, std::uint64_t& written,
                                written_digest* digest) {
    constexpr std::size_t slice_bytes = 128 << 10;
    constexpr std::size_t most_written_at_once = 1 << 20;
    // The copy of a large list has its first half flushed while the second
    // is put together and written, so that the flush at the end has half as
    // much left to wait for (on few cores, putting the copy together takes
    // longer than flushing it). A small one would pay for two flushes
    // instead of one. The bound is on the list as read, as it stands.
    constexpr std::size_t flushed_early_from = 16 << 20;
    output_block header;
    for (std::size_t at = 0; at < table.header_end;) at = header.add_line(table, at);

    const std::vector<entry>& entries = table.entries;
    const line_ends form = table.ends;
    const std::size_t parts = parallel_parts(table.text.size());
    const std::size_t per_slice =
        std::max<std::size_t>(1, entries.size() / std::max<std::size_t>(1, table.text.size() / slice_bytes));
    const std::size_t slices = (entries.size() + per_slice - 1) / per_slice;
    const std::size_t flush_after = table.text.size() >= flushed_early_from ? slices / 2 : slices;
    // Called by the thread writing, with the slices written so far.
    bool flushing = false;
    auto written_through = [&](std::size_t slices_written) {
        if (flushing || slices_written < flush_after || slices_written == slices) return;
        flushing = true;
        fs.start_flush(handle);
    };
    if (digest) {
        digest->resize(slices + 1);
        digest->record(0, header.bytes);
    }
    if (auto err = header.write_to(fs, con, handle)) return err;
    const std::size_t ring = parts == 1 ? 1 : 2 * parts;
    std::vector<output_block> blocks(ring);
    // Room for a slice a good deal over the average, so a buffer is not
    // doubled for the few bytes a slice runs over.
    const std::size_t room = std::min(slice_bytes + slice_bytes / 2, table.text.size() + table.text.size() / 8 + 64);
    for (output_block& block : blocks) block.bytes.reserve(room);

    std::optional<error> write_error;
    auto turned_back = [&] {
        // A writer has opened the list: this copy can never replace it.
        return fs.watch_list() == list_watch::written;
    };
    auto slice_end = [&](std::size_t slice) { return std::min(entries.size(), (slice + 1) * per_slice); };
    auto build = [&](std::size_t slice) {
        const std::size_t first = slice * per_slice;
        output_block& block = blocks[slice % ring];
        block.add_entries(table, form, entries.data() + first, entries.data() + slice_end(slice));
        if (digest) digest->record(slice + 1, block.bytes);
    };
    auto final_through = [&](std::size_t slice) { return !sorting || final_entries(*sorting) >= slice_end(slice); };

    if (ring == 1) {
        for (std::size_t slice = 0; slice < slices && !write_error; ++slice) {
            while (!final_through(slice) && sort_next_piece(*sorting) == sort_step::did_one) {}
            build(slice);
            if (turned_back()) write_error = being_written_error();
            else write_error = blocks[0].write_to(fs, con, handle);
            if (!write_error) written_through(slice + 1);
        }
    } else {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<char> ready(ring, 0);
        std::size_t next_build = 0, next_write = 0;
        bool writing = false, stop = false;
        bool pieces_left = sorting != nullptr;
        std::uint64_t placements = 0;  // times the sort's move told of entries placed
        std::exception_ptr failure;
        // The move of the sort, on one of these threads, wakes the others as
        // it places the entries of the next pieces; the waking goes with the
        // mutex and the condition, before they do.
        struct placement_news {
            sort_progress* sorting;
            ~placement_news() {
                if (sorting) sorting->placed_more = nullptr;
            }
        } news{sorting};
        if (sorting) {
            sorting->placed_more = [&] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++placements;
                }
                changed.notify_all();
            };
        }
        run_in_parallel(parts, [&](std::size_t) {
            // The placements seen when the next piece was not ready yet: it
            // is not asked for again until there are more.
            std::uint64_t unready_at = static_cast<std::uint64_t>(-1);
            std::unique_lock<std::mutex> lock(mutex);
            try {
                while (!stop && next_write < slices) {
                    if (!writing && ready[next_write % ring]) {
                        writing = true;
                        while (!stop && next_write < slices && ready[next_write % ring]) {
                            // The slices ready in a row go out in one call,
                            // up to a megabyte or so. Only those taken to be
                            // built can be: past them, the ring's buffers
                            // hold slices of an earlier round.
                            std::size_t count = 0, bytes = 0;
                            while (next_write + count < next_build && ready[(next_write + count) % ring] &&
                                   bytes < most_written_at_once) {
                                bytes += blocks[(next_write + count) % ring].bytes.size();
                                ++count;
                            }
                            lock.unlock();
                            std::optional<error> err = turned_back()
                                                           ? std::optional<error>(being_written_error())
                                                           : write_blocks(fs, con, handle, blocks, next_write, count);
                            if (!err) written_through(next_write + count);
                            lock.lock();
                            if (err) {
                                write_error = std::move(err);
                                stop = true;
                            }
                            // Each buffer let go is work for one thread: waking
                            // them all for it costs the writing more than the
                            // waking saves.
                            for (std::size_t i = 0; i < count; ++i) {
                                ready[next_write % ring] = 0;
                                ++next_write;
                                changed.notify_one();
                            }
                        }
                        writing = false;
                        changed.notify_all();
                    } else if (next_build < slices && next_build < next_write + ring && final_through(next_build)) {
                        // A slice built is written by this thread, or by the
                        // one writing now: no other needs waking for it.
                        const std::size_t slice = next_build++;
                        lock.unlock();
                        build(slice);
                        lock.lock();
                        ready[slice % ring] = 1;
                    } else if (pieces_left && placements != unready_at) {
                        // Once no piece is left, the threads wait for those
                        // the others are sorting.
                        const std::uint64_t seen = placements;
                        lock.unlock();
                        const sort_step step = sort_next_piece(*sorting);
                        lock.lock();
                        if (step == sort_step::did_one) changed.notify_all();
                        else if (step == sort_step::none_left) pieces_left = false;
                        else unready_at = seen;
                    } else {
                        changed.wait(lock);
                    }
                }
            } catch (...) {
                // No memory on this thread, say: the others stop too, and the
                // failure goes to the caller.
                if (!lock.owns_lock()) lock.lock();
                if (!failure) failure = std::current_exception();
                stop = true;
                changed.notify_all();
            }
        });
        if (failure) std::rethrow_exception(failure);
    }
    written = header.written;
    for (output_block& block : blocks) written += block.written;
    if (write_error) return write_error;
    if (digest) {
        std::optional<error> flushed;
        digest->list_hash = hash_of_bytes_beside(std::string_view(table.text.data(), table.raw_size),
                                                 [&] { flushed = fs.sync_file(handle); });
        return flushed;
    }
    return fs.sync_file(handle);
}

// What a replacement of the list found once it was made.
// A replaced file kept under a name of its own for a late writer's bytes.
struct kept_file {
    std::string name;
    bool still_written = false;  // its writer was still at it at the end of the wait
};

struct replacement {
    std::uint64_t written = 0;  // bytes the new list was given
    file_identity placed;       // the copy put in the list's place: the only file bytes are carried into
    bool late = false;          // a writer wrote to the replaced file too late to call the rename off
    std::string late_contents;  // the replaced file's bytes after that writer was done
    std::string kept_as;        // the replaced file's name meanwhile, if it has one
    bool still_written = false; // that writer was still at it at the end of the wait
};

// Replaces the list with a copy that fill writes, unless the list changed or
// another program opened it for writing since it was read (as read_as).
// Fails with list_replaced set when the rename was made but something after
// it failed; in every other failure the copy is removed and the list left.
std::optional<error> replace_with(file_system& fs, const list_location& where, const file_identity& read_as,
                                  const std::function<std::optional<error>(file_handle, std::uint64_t&)>& fill,
                                  replacement& done) {
    // A writer opened the list while it was being sorted: no copy is made.
    if (fs.watch_list() == list_watch::written) {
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
        // The copy is known by its descriptor from now on: once in the list's
        // place, it is the one file a late writer's bytes may be carried into.
        if (auto err = fs.identify_file(handle, done.placed)) {
            err->file = where.shown(copy);
            return discard(*err);
        }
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
        if (!now.same_content_as(read_as)) {
            error changed{"list changed while it was being sorted", where.shown(where.name),
                          "left as it is; run again to sort the new content"};
            changed.try_again = changed.being_written = true;
            return discard(changed);
        }

        if (auto err = fs.replace_list(copy, where.name)) {
            err->file = where.shown(err->copy_kept ? copy : where.name);
            if (err->copy_kept) return *err;  // what another program wrote there is in it
            if (err->list_replaced) return *err;  // the copy is the list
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
        settled = fs.settle_list(done.late, done.late_contents, done.kept_as);
    } catch (const std::bad_alloc&) {
        done.late = false;
        settled = error{"cannot carry a late write over to the new list", "", "not enough memory"};
    }
    done.still_written = settled.has_value();
    if (settled) {
        // A failure that names a file of its own (the replaced list, left
        // under the copy's name) names it; any other is the list's.
        settled->file = where.shown(settled->file.empty() ? where.name : settled->file);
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
// content in place, or added lines that go on with its last entry, meant its
// version of the whole list: that becomes the list again, by another
// replacement guarded like the first, followed by whatever was added to the
// new list since the rename, and the run starts over to sort it. The old
// content is known by its size and begins_with_old, as the sorted text is
// not the bytes read.
std::optional<error> carry_over(file_system& fs, const list_location& where, std::size_t old_size,
                                std::function<bool(std::string_view)> begins_with_old, replacement done,
                                std::vector<kept_file>& kept,
                                std::function<bool(std::string_view)> is_what_was_written) {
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
    auto is_placed = [&](const file_identity& id) {
        return id.device == done.placed.device && id.inode == done.placed.inode;
    };
    for (int round = 0; done.late; ++round) {
        const std::string& late = done.late_contents;
        // Bytes added after whole entries, beginning with an entry line, go
        // to the end of the list as they are. Bytes that go on with the old
        // list's last line, or with its last entry (a description line an
        // upload script wrote with an open of its own), belong under that
        // entry, which the sort has put elsewhere: then, as for a change in
        // place, the writer's version is made the list again and sorted anew.
        const std::string_view added = std::string_view(late).substr(std::min(old_size, late.size()));
        // A version shorter than the old list was not appended to.
        const bool whole_entries = old_size <= late.size() && (old_size == 0 || late[old_size - 1] == '\n') &&
                                   starts_entry(added.substr(0, added.find('\n')));
        // Added at the end, they would also come after what another program
        // has added to the new list since the rename: when that begins with a
        // description line (the second write of an upload whose entry line
        // is in these bytes), the two go together by a new sort.
        // Only the file this run put in place is looked at: what another
        // file holds says nothing of the list, and is none of its business.
        bool continued_in_new_list = false;
        file_identity new_list;
        if (!added.empty() && whole_entries && !fs.query_file(where.name, new_list) && is_placed(new_list) &&
            new_list.size > done.written) {
            byte_buffer now;
            file_identity opened;
            if (!fs.read_aside(where.name, now, opened) && is_placed(opened) && now.size() > done.written) {
                const std::string_view more = std::string_view(now).substr(done.written);
                continued_in_new_list = !starts_entry(more.substr(0, more.find('\n')));
            }
        }
        if (begins_with_old(late) && (added.empty() || (whole_entries && !continued_in_new_list))) {
            if (added.empty()) return finished();  // opened, but nothing written
            if (auto err = fs.append_to_list(where.name, done.placed, added)) {
                err->file = where.shown(where.name);
                if (!err->elsewhere && err->what.rfind("cannot", 0) == 0)
                    err->what = "cannot carry a late write over to the new list: " + err->what;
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
        std::size_t now_hash = 0;
        std::string written_now;
        std::optional<error> last = retry_while_written(fs, [&]() -> std::optional<error> {
            file_identity now_identity;
            if (auto err = fs.read_file(where.name, now, now_identity)) {
                err->file = where.shown(where.name);
                return err;
            }
            // The writer's version goes back only over the list this run put
            // in place: another file in its place is neither read into the
            // list nor replaced.
            if (!is_placed(now_identity)) {
                error moved{"cannot carry a late write over to the new list", where.shown(where.name),
                            "another file has taken the list's name"};
                moved.list_replaced = moved.elsewhere = true;
                return moved;
            }
            const std::string_view read = now;
            // What the list held, for a late writer of this replacement: made
            // now, as bytes read from the list's own pages are let go with
            // the replacement.
            now_hash = hash_of_bytes(read);
            // The new list must still begin with what the run wrote: another
            // program that changed that in place meanwhile would lose its
            // change to the late writer's version. The two cannot be made
            // one; the late writer's stays in the file kept for it.
            if (read.size() < done.written || !is_what_was_written(read.substr(0, done.written))) {
                error both{"cannot carry a late write over to the new list", where.shown(where.name),
                           "another program changed the new list in place meanwhile"};
                both.list_replaced = true;
                return both;
            }
            std::string merged = late;
            merged.append(read.substr(std::min<std::uint64_t>(done.written, read.size())));
            written_now = merged;
            return replace_with(
                fs, where, now_identity,
                [&](file_handle handle, std::uint64_t& written) -> std::optional<error> {
                    if (auto err = fs.write_file(handle, merged)) return err;
                    written = merged.size();
                    return fs.sync_file(handle);
                },
                next);
        });
        if (last) {
            // The list is the sorted one; only what the late writer wrote is
            // not in it.
            if (!last->list_replaced) last->what = "cannot carry a late write over to the new list: " + last->what;
            last->list_replaced = true;
            return last;
        }
        old_size = now.size();
        begins_with_old = [size = old_size, hash = now_hash](std::string_view contents) {
            return contents.size() >= size && hash_of_bytes(contents.substr(0, size)) == hash;
        };
        is_what_was_written = [merged = std::move(written_now)](std::string_view contents) { return contents == merged; };
        done = std::move(next);
        kept.push_back({done.kept_as, done.still_written});
        restored = true;
    }
    return finished();
}

}  // namespace

namespace {

// Compares what the header (with_header) and the entries first to last
// come to when written with bytes, from their start, a few thousand entries
// at a time.
written_difference compare_with_written(const entry_table& table, bool with_header, const entry* first,
                                        const entry* last, std::string_view bytes) {
    output_block block;
    std::size_t at = 0;  // bytes found alike so far
    written_difference found;
    auto differs = [&] {
        const std::string_view out = block.bytes;
        const std::size_t alike = std::min(out.size(), bytes.size() - at);
        const auto o = std::mismatch(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(alike),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at))
                           .first;
        const std::size_t same = static_cast<std::size_t>(o - out.begin());
        if (same < out.size()) {
            found = {at + same, static_cast<unsigned char>(out[same])};
            return true;
        }
        at += same;
        block.bytes.clear();
        return false;
    };
    if (with_header) {
        for (std::size_t h = 0; h < table.header_end;) h = block.add_line(table, h);
        if (differs()) return found;
    }
    constexpr std::ptrdiff_t per_step = 4096;
    for (const entry* e = first; e != last;) {
        const entry* step_end = last - e > per_step ? e + per_step : last;
        block.add_entries(table, table.ends, e, step_end);
        if (differs()) return found;
        e = step_end;
    }
    if (at < bytes.size()) found = {at, -1};
    return found;
}

}  // namespace

written_difference first_written_difference(const entry_table& table, std::string_view bytes) {
    const entry* first = table.entries.data();
    return compare_with_written(table, true, first, first + table.entries.size(), bytes);
}

bool written_as_read(const entry_table& table) {
    // The text is the bytes read unless the parse changed it (then it keeps
    // a hash of them) or cut an end mark off it.
    if (table.text.size() != table.raw_size || table.raw_hash) return false;
    const std::string_view text = table.text;
    if (text.empty()) return true;
    // Other line ends than CR LF are written as CR LF: a list with a line
    // feed alone or a carriage return alone is written as other bytes.
    if (table.ends != line_ends::crlf || text.back() != '\n') return false;
    // In CR LF form the header and each entry are written as their own
    // bytes, so the list is written as read when each entry begins where the
    // one above it ends: in the order of the list, none merged away. Looked
    // at side by side, each part's entries with the one after them.
    const std::vector<entry>& entries = table.entries;
    if (entries.empty()) return table.header_end == text.size();
    const std::size_t parts = std::min(parallel_parts(text.size()), entries.size());
    std::vector<char> alike(parts, 0);
    run_in_parallel(parts, [&](std::size_t k) {
        const std::size_t first = entries.size() / parts * k;
        const std::size_t last = k + 1 == parts ? entries.size() : entries.size() / parts * (k + 1);
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t next = i + 1 < entries.size() ? std::size_t{entries[i + 1].begin} : text.size();
            std::size_t end = std::size_t{entries[i].begin};
            if (next <= end) return;
            do end = line_end(table, end);
            while (end < next && continues_entry(table, end));
            if (end != next) return;
        }
        alike[k] = 1;
    });
    return std::find(alike.begin(), alike.end(), 0) == alike.end();
}

std::optional<error> still_as_read(file_system& fs, const list_location& where, const file_identity& read_as) {
    file_identity now;
    if (auto err = fs.query_file(where.name, now)) {
        err->file = where.shown(where.name);
        return err;
    }
    if (!now.same_content_as(read_as)) {
        error changed{"list changed while it was being sorted", where.shown(where.name),
                      "left as it is; run again to sort the new content"};
        changed.try_again = changed.being_written = true;
        return changed;
    }
    // Asked last: a writer that opens the list after this writes to the list
    // itself, which stays.
    if (fs.watch_list() == list_watch::written) {
        error busy = being_written_error();
        busy.file = where.shown(where.name);
        return busy;
    }
    return std::nullopt;
}

std::optional<error> retry_while_written(file_system& fs, const std::function<std::optional<error>()>& attempt) {
    // Short pauses, so that a gap between two uploads is not missed.
    constexpr unsigned first_pause_ms = 5, longest_pause_ms = 100, all_pauses_ms = 4000;
    unsigned paused = 0;
    // The bound is on the whole time, tries included (a large list takes a
    // while to read and sort each time), as well as on the pauses.
    const auto started = std::chrono::steady_clock::now();
    for (unsigned pause = first_pause_ms;; pause = std::min(2 * pause, longest_pause_ms)) {
        // Every try turns writers back: a rename after a writer has opened
        // the list could publish what it was in the middle of.
        std::optional<error> result = attempt();
        if (!result || !result->being_written || result->list_replaced || paused >= all_pauses_ms ||
            std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(all_pauses_ms))
            return result;
        fs.pause(pause);
        paused += pause;
    }
}

namespace {

std::optional<error> rewrite(file_system& fs, console& con, const list_location& where, const entry_table& table,
                             sort_progress* sorting, bool* left_alone) {
    // A list that would be written as the very bytes it holds is left as it
    // is: the same file, with its times, ACL and attributes. It is looked at
    // as it would be before a rename: a writer that came meanwhile turns the
    // run back, and the next try reads what it wrote.
    if (!sorting && written_as_read(table)) {
        std::optional<error> err = still_as_read(fs, where, table.identity);
        if (left_alone) *left_alone = !err;
        return err;
    }
    // What was written is known by its hashes where the text will be gone
    // when a late writer's version is weighed against it.
    written_digest digest;
    const bool digested = table.text.borrowed();
    replacement done;
    std::optional<error> err = replace_with(
        fs, where, table.identity,
        [&](file_handle handle, std::uint64_t& written) {
            return write_copy(fs, con, handle, table, sorting, written, digested ? &digest : nullptr);
        },
        done);
    if (err && !err->list_replaced) return err;
    if (!done.late) return err;
    std::optional<error> carried;
    std::vector<kept_file> kept = {{done.kept_as, done.still_written}};
    try {
        // What the run wrote, made again only when a late writer's version
        // is to be put back (it is as large as the list).
        auto is_the_sorted_list = [&](std::string_view contents) {
            if (digested) return digest.matches(contents);
            output_block all;
            for (std::size_t at = 0; at < table.header_end;) at = all.add_line(table, at);
            all.add_entries(table, table.ends, table.entries.data(), table.entries.data() + table.entries.size());
            return contents == all.bytes;
        };
        carried = carry_over(
            fs, where, table.raw_size,
            [&](std::string_view contents) {
                if (!digested) return begins_with_bytes_read(table, contents);
                return digest.list_hash && contents.size() >= table.raw_size &&
                       hash_of_bytes(contents.substr(0, table.raw_size)) == *digest.list_hash;
            },
            std::move(done),
            kept, is_the_sorted_list);
    } catch (const std::bad_alloc&) {
        carried = error{"cannot carry a late write over to the new list", where.shown(where.name), "not enough memory"};
        carried->list_replaced = true;
    }
    // The replaced files kept meanwhile go once what they hold is in the
    // list; otherwise they stay, and the message names the last of them.
    // Of several, the last holds the latest version: the others go too.
    const bool all_in = !carried || (carried->being_written && !carried->list_replaced);
    std::string last_kept;
    for (const kept_file& f : kept)
        if (!f.name.empty() && (!all_in || f.still_written)) last_kept = f.name;
    for (const kept_file& f : kept)
        if (!f.name.empty() && f.name != last_kept && !f.still_written) (void)fs.remove_file(f.name);
    if (carried && carried->list_replaced && !last_kept.empty()) carried->reason += "; what it wrote is kept in " + last_kept;
    return err ? err : carried;
}

}  // namespace

std::optional<error> rewrite_list(file_system& fs, console& con, const list_location& where,
                                  const entry_table& table, bool* left_alone) {
    return rewrite(fs, con, where, table, nullptr, left_alone);
}

std::optional<error> rewrite_list(file_system& fs, console& con, const list_location& where,
                                  const entry_table& table, sort_progress& sorting, bool* left_alone) {
    return rewrite(fs, con, where, table, &sorting, left_alone);
}

}  // namespace quorvane
