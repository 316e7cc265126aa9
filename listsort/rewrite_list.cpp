// Writing the sorted list through its temporary copy.
#include <cstring>

#include "listsort/entry_table.h"

namespace quorvane {

namespace {

// Collects the output in one large buffer and writes it out when full, so a
// list of millions of lines takes a few hundred write calls; the dots for
// the lines of each batch are shown as the batch goes out.
class list_writer {
public:
    list_writer(file_system& fs, console& con, file_handle handle, std::size_t size_hint)
        : fs_(fs), con_(con), handle_(handle) {
        buffer_.reserve(size_hint < capacity ? size_hint : capacity);
    }

    // Appends a block of lines in text form, turning each line feed into
    // CR LF and ending an unterminated last line.
    std::optional<error> add(std::string_view text) {
        while (!text.empty()) {
            const void* found = std::memchr(text.data(), '\n', text.size());
            std::size_t length = found ? static_cast<const char*>(found) - text.data() : text.size();
            buffer_.append(text.data(), length);
            buffer_.append("\r\n");
            ++lines_;
            text.remove_prefix(found ? length + 1 : length);
            if (buffer_.size() >= capacity)
                if (auto err = flush()) return err;
        }
        return std::nullopt;
    }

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
    if (auto err = out.add(std::string_view(table.text).substr(0, table.header_end))) return err;
    for (const entry& e : table.entries)
        if (auto err = out.add(entry_text(table, e))) return err;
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
