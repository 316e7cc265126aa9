// Writing the sorted list through its temporary copy.
#include <cstring>

#include "listsort/entry_table.h"

namespace quorvane {

namespace {

void prefetch(const char* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// Collects the output in one large buffer and writes it out when full, so a
// list of millions of lines takes a few hundred write calls; the dots for
// the lines of each batch are shown as the batch goes out.
class list_writer {
public:
    list_writer(file_system& fs, console& con, file_handle handle, std::size_t size_hint)
        : fs_(fs), con_(con), handle_(handle) {
        buffer_.reserve(size_hint < capacity ? size_hint : capacity);
    }

    // Appends the line at offset begin without its carriage returns, ended
    // with CR LF whether or not it had a line feed. Returns where the next
    // line begins.
    std::size_t add_line(const entry_table& table, std::size_t begin) {
        const std::size_t end = line_end(table, begin);
        const char* line = table.text.data() + begin;
        std::size_t length = end - begin;
        if (length > 0 && line[length - 1] == '\n') --length;
        while (length > 0) {
            const void* found = std::memchr(line, '\r', length);
            std::size_t piece = found ? static_cast<std::size_t>(static_cast<const char*>(found) - line) : length;
            buffer_.append(line, piece);
            if (!found) break;
            line += piece + 1;
            length -= piece + 1;
        }
        buffer_.append("\r\n");
        ++lines_;
        return end;
    }

    std::optional<error> add_header(const entry_table& table) {
        for (std::size_t at = 0; at < table.header_end;) at = add_line(table, at);
        return flush_when_full();
    }

    std::optional<error> add_entry(const entry_table& table, const entry& e) {
        std::size_t at = add_line(table, e.begin);
        while (at < table.text.size() && !starts_entry_at(table, at))
            at = add_line(table, at);
        return flush_when_full();
    }

    std::optional<error> flush_when_full() { return buffer_.size() >= capacity ? flush() : std::nullopt; }

    std::optional<error> flush() {
        if (buffer_.empty()) return std::nullopt;
        if (auto err = fs_.write_file(handle_, buffer_)) return err;
        buffer_.clear();
        con_.write_dots(lines_);
        lines_ = 0;
        return std::nullopt;
    }

private:
    static constexpr std::size_t capacity = 1 << 20;
    file_system& fs_;
    console& con_;
    file_handle handle_;
    std::string buffer_;
    std::size_t lines_ = 0;
};

std::optional<error> write_copy(file_system& fs, console& con, file_handle handle, const entry_table& table) {
    list_writer out(fs, con, handle, table.text.size() + table.text.size() / 16 + 2);
    if (auto err = out.add_header(table)) return err;
    // In sorted order the entries' lines are scattered over the whole list, so
    // each would start with a cache miss; asking for the lines of an entry a
    // few places ahead overlaps those misses.
    constexpr std::size_t ahead = 16;
    const std::vector<entry>& entries = table.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + ahead < entries.size()) prefetch(table.text.data() + entries[i + ahead].begin);
        if (auto err = out.add_entry(table, entries[i])) return err;
    }
    if (auto err = out.flush()) return err;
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
    auto discard = [&](error err, bool still_open) {
        if (still_open) (void)fs.close_file(handle);
        (void)fs.remove_file(copy);
        return err;
    };

    if (auto err = write_copy(fs, con, handle, table)) {
        err->file = where.shown(copy);
        return discard(*err, true);
    }
    if (auto err = fs.close_file(handle)) {
        err->file = where.shown(copy);
        return discard(*err, false);
    }

    // An upload may have added a line since the list was read; replacing the
    // list now would lose it.
    file_identity now;
    if (auto err = fs.query_file(where.name, now)) {
        err->file = where.shown(where.name);
        return discard(*err, false);
    }
    if (!now.same_content_as(table.identity)) {
        error changed{"list changed while it was being sorted", where.shown(where.name),
                      "left as it is; run again to sort the new content"};
        changed.try_again = true;
        return discard(changed, false);
    }

    if (auto err = fs.rename_file(copy, where.name)) {
        err->file = where.shown(where.name);
        return discard(*err, false);
    }
    if (auto err = fs.sync_directory()) {
        // The rename has happened: the list is whole and sorted, but may not
        // survive a power cut in its new form.
        err->file = where.directory.empty() ? "." : where.directory;
        err->list_replaced = true;
        return err;
    }
    return std::nullopt;
}

}  // namespace quorvane
