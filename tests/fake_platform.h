// An in-memory directory and console for testing the list logic, able to fail
// any chosen call.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvane::testing {

struct fake_file {
    std::string contents;
    file_identity identity;
    // Access ACL and extended attributes, by name.
    std::map<std::string, std::string> attributes;
};

// A symbolic link in the fake's directory: where it leads, or that the link
// rule refuses it.
struct fake_link {
    std::string directory;
    std::string name;
    bool refused = false;
};

class fake_file_system final : public file_system {
public:
    // The files of the one directory the fake holds.
    std::map<std::string, fake_file> files;
    std::vector<std::string> directories_opened;
    // Names that are symbolic links. The file a link leads to is in files.
    std::map<std::string, fake_link> links;
    // Names whose file, once opened, fails the link rule of the links that
    // led to it (its target was swapped after the look).
    std::vector<std::string> refused_reads;
    // Every call by name, in order.
    std::vector<std::string> calls;
    // Runs before each call with its name, e.g. to change the list meanwhile.
    std::function<void(const std::string&)> before_call;
    // Runs after each call that succeeded, with its name: to swap the list just
    // after it was opened, for instance.
    std::function<void(const std::string&)> after_call;
    // The clock: the last-write time a file written now gets.
    std::int64_t now = 1'100'000'000;
    // The file named by the call that was made to fail, once it has failed.
    std::string failed_name;

    // The watch on the list: off where leases is false; a test sets watch to
    // written to play a writer that opens the list.
    bool leases = true;
    list_watch watch = list_watch::none;
    // So many reads of the list from now on find a writer holding it open.
    int busy_reads = 0;
    // Plays a writer that opened the list too late to call the rename off:
    // called after the rename with the bytes of the replaced file, to change.
    std::function<void(std::string&)> late_write;
    // Every pause asked for, in milliseconds.
    std::vector<unsigned> pauses;

    // Makes the nth call (counted from 1) of the named operation fail.
    void fail(std::string op, int nth = 1) {
        fail_op_ = std::move(op);
        fail_nth_ = nth;
    }

    void add(const std::string& name, std::string contents, std::int64_t modified_seconds = 1'000'000'000) {
        fake_file& f = files[name];
        f.contents = std::move(contents);
        f.identity.inode = ++next_inode_;
        f.identity.size = f.contents.size();
        f.identity.modified_seconds = modified_seconds;
        f.identity.mode = 0644;
        f.identity.regular = true;
    }
    void add_directory(const std::string& name) {
        add(name, "");
        files[name].identity.regular = false;
    }
    // Appends to a file the way a BBS records an upload.
    void append(const std::string& name, std::string_view text) {
        fake_file& f = files.at(name);
        f.contents += text;
        f.identity.size = f.contents.size();
        ++f.identity.modified_nanoseconds;
        ++f.identity.changed_nanoseconds;
    }
    // Changes a file's bytes as an editor does that puts the last-write time
    // back: only the change time tells.
    void edit_keeping_time(const std::string& name, std::string contents) {
        fake_file& f = files.at(name);
        f.contents = std::move(contents);
        f.identity.size = f.contents.size();
        ++f.identity.changed_nanoseconds;
    }

    // The user the fake runs as; files belong to 0 unless set otherwise.
    std::uint32_t user = 0;
    std::uint32_t running_user() override { return user; }
    // Whether the directory is on a read-only file system.
    bool read_only = false;
    bool directory_read_only() override { return read_only; }
    // Names the command line finds, besides the fake's files and links.
    bool names_something(const std::string& path) override { return files.count(path) || links.count(path); }
    std::optional<error> select_drive(char) override { return step("select_drive", ""); }
    std::optional<error> open_directory(const std::string& path) override {
        if (auto err = step("open_directory", path)) return err;
        directories_opened.push_back(path);
        return done("open_directory");
    }
    std::optional<error> lock_directory() override { return step("lock_directory", "."); }
    std::optional<error> list_directory(std::vector<std::string>& names) override {
        if (auto err = step("list_directory", ".")) return err;
        // A directory lists its names in no particular order; the fake gives
        // them in descending byte order, so that no code can rely on a sorted
        // listing.
        names.clear();
        for (auto it = files.rbegin(); it != files.rend(); ++it) names.push_back(it->first);
        return std::nullopt;
    }
    std::optional<error> follow_link(const std::string& name, link_target& target) override {
        if (auto err = step("follow_link", name)) return err;
        target = {};
        auto it = links.find(name);
        if (it == links.end()) return done("follow_link");
        if (it->second.refused) return error{std::string(link_refused_what), name, std::string(link_refused_reason)};
        target = {it->second.directory, it->second.name};
        directories_opened.push_back(it->second.directory);
        return done("follow_link");
    }
    std::optional<error> read_file(const std::string& name, byte_buffer& contents, file_identity& identity) override {
        if (auto err = step("read_file", name)) return err;
        if (std::find(refused_reads.begin(), refused_reads.end(), name) != refused_reads.end())
            return error{std::string(link_refused_what), name, std::string(link_refused_reason)};
        auto it = files.find(name);
        if (it == files.end()) return error{"cannot read list", name, "No such file or directory"};
        if (!it->second.identity.regular) return error{"cannot read list", name, "not a regular file"};
        if (leases && busy_reads > 0) {
            --busy_reads;
            error busy{"list is being written by another program", name, "left as it is; run again"};
            busy.try_again = busy.being_written = true;
            return busy;
        }
        watch = leases ? list_watch::quiet : list_watch::none;
        contents = it->second.contents;
        identity = it->second.identity;
        list_read_ = name;
        return done("read_file");
    }
    std::optional<error> read_aside(const std::string& name, byte_buffer& contents, file_identity& identity) override {
        if (auto err = step("read_aside", name)) return err;
        auto it = files.find(name);
        if (it == files.end()) {
            error missing{"cannot read", name, "No such file or directory"};
            missing.not_found = true;
            return missing;
        }
        if (!it->second.identity.regular) return error{"cannot read", name, "not a regular file"};
        contents = it->second.contents;
        identity = it->second.identity;
        return done("read_aside");
    }
    std::optional<error> query_file(const std::string& name, file_identity& identity) override {
        if (auto err = step("query_file", name)) return err;
        auto it = files.find(name.c_str());  // as a system call sees the name
        if (it == files.end()) {
            error missing{"cannot query file", name, "No such file or directory"};
            missing.not_found = true;
            return missing;
        }
        identity = it->second.identity;
        identity.through_link = links.count(name) > 0;
        return done("query_file");
    }
    std::optional<error> create_exclusive(const std::string& name, const file_identity& like,
                                          file_handle& handle) override {
        if (auto err = step("create_exclusive", name)) return err;
        if (files.count(name)) return error{"cannot create temporary copy", name, "File exists"};
        // As a system call does, either creates the file and opens it or
        // does neither, also when memory runs out.
        auto slot = open_.emplace(next_handle_, name).first;
        try {
            add(name, "", now);
        } catch (...) {
            open_.erase(slot);
            throw;
        }
        files[name].identity.mode = like.mode;
        handle = next_handle_++;
        open_[handle] = name;
        return done("create_exclusive");
    }
    std::optional<error> copy_list_attributes(file_handle handle) override {
        if (auto err = step("copy_list_attributes", "")) return err;
        auto list = files.find(list_read_);
        if (list != files.end()) files.at(open_.at(handle)).attributes = list->second.attributes;
        return done("copy_list_attributes");
    }
    std::optional<error> identify_file(file_handle handle, file_identity& identity) override {
        if (auto err = step("identify_file", "")) return err;
        identity = files.at(open_.at(handle)).identity;
        return std::nullopt;
    }
    std::optional<error> write_file(file_handle handle, std::string_view bytes) override {
        if (auto err = step("write_file", "")) return err;
        fake_file& f = files.at(open_.at(handle));
        f.contents += bytes;
        f.identity.size = f.contents.size();
        f.identity.modified_seconds = now;
        return std::nullopt;
    }
    std::optional<error> sync_file(file_handle) override { return step("sync_file", ""); }
    std::optional<error> close_file(file_handle handle) override {
        open_.erase(handle);
        return step("close_file", "");
    }
    std::optional<error> rename_file(const std::string& from, const std::string& to) override {
        if (auto err = step("rename_file", to)) return err;
        fake_file moved = files.at(from);
        files.erase(from);
        files[to] = moved;
        links.erase(to);  // a rename replaces a link, never what it leads to
        return done("rename_file");
    }
    std::optional<error> rename_new(const std::string& from, const std::string& to) override {
        if (auto err = step("rename_new", to)) return err;
        if (files.count(to) || links.count(to)) {
            error taken{"cannot rename", from, "File exists"};
            taken.already_exists = true;
            return taken;
        }
        fake_file moved = files.at(from);
        files.erase(from);
        files[to] = moved;
        return done("rename_new");
    }
    std::optional<error> remove_file(const std::string& name) override {
        if (auto err = step("remove_file", name)) return err;
        if (!files.erase(name)) return error{"cannot remove", name, "No such file or directory"};
        return std::nullopt;
    }
    std::optional<error> sync_directory() override { return step("sync_directory", "."); }
    std::int64_t current_time() override { return now; }

    list_watch watch_list() override { return watch; }
    std::optional<error> replace_list(const std::string& from, const std::string& to) override {
        replaced_while_written_ = watch == list_watch::written;
        if (replaced_while_written_) {
            error busy{"list is being written by another program", to, "left as it is; run again"};
            busy.try_again = busy.being_written = true;
            return busy;
        }
        auto old = files.find(to);
        replaced_ = old == files.end() ? std::string() : old->second.contents;
        if (auto err = rename_file(from, to)) return err;
        watch = list_watch::none;
        replaced_pending_ = true;
        return std::nullopt;
    }
    std::optional<error> settle_list(bool& late, std::string& contents, std::string& kept_as) override {
        late = false;
        contents.clear();
        kept_as.clear();
        if (!replaced_pending_) return std::nullopt;
        replaced_pending_ = false;
        if (!late_write && !replaced_while_written_) return std::nullopt;
        contents = replaced_;
        if (late_write) late_write(contents);
        late = true;
        // As on a system, the replaced file is kept under a free name of its
        // own until its bytes are in the list.
        kept_as = keep_under_free_name([&](const std::string& name) {
            if (files.count(name)) return EEXIST;
            add(name, contents);
            return 0;
        });
        return std::nullopt;
    }
    std::optional<error> append_to_list(const std::string& name, const file_identity& placed,
                                        std::string_view bytes) override {
        if (auto err = step("append_to_list", name)) return err;
        auto it = files.find(name);
        if (it == files.end() || it->second.identity.inode != placed.inode) {
            error moved{"cannot carry a late write over to the new list", name, "another file has taken the list's name"};
            moved.elsewhere = true;
            return moved;
        }
        append(name, bytes);
        return std::nullopt;
    }
    void pause(unsigned milliseconds) override { pauses.push_back(milliseconds); }

    std::size_t open_handles() const { return open_.size(); }

private:
    // Calls may come from several threads at once (newest-first looks names
    // up side by side on a long list).
    std::optional<error> step(const std::string& op, const std::string& name) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (before_call) before_call(op);
        calls.push_back(op);
        if (op == fail_op_ && ++seen_ == fail_nth_) {
            failed_name = name;
            return error{"cannot " + op, name, "injected fault"};
        }
        return std::nullopt;
    }
    // Takes the name as it is written, so that a call that has done its work
    // allocates nothing more (the tests that run short of memory rely on it).
    std::optional<error> done(const char* op) {
        if (after_call) after_call(op);
        return std::nullopt;
    }

    std::string replaced_;
    bool replaced_pending_ = false;
    bool replaced_while_written_ = false;

    // A copy of the fake starts with a lock of its own.
    struct copyable_mutex : std::recursive_mutex {
        copyable_mutex() = default;
        copyable_mutex(const copyable_mutex&) {}
        copyable_mutex& operator=(const copyable_mutex&) { return *this; }
    };
    copyable_mutex mutex_;
    std::string fail_op_;
    int fail_nth_ = 0;
    int seen_ = 0;
    std::uint64_t next_inode_ = 0;
    file_handle next_handle_ = 3;
    std::map<file_handle, std::string> open_;
    std::string list_read_;
};

class fake_console final : public console {
public:
    std::size_t dots = 0;
    std::string out;
    std::string err;
    bool fail_output = false;

    void write_dots(std::size_t count) override { dots += count; }
    std::optional<error> write_standard_output(std::string_view text) override {
        if (fail_output) return error{"cannot write", "standard output", "No space left on device"};
        out += text;
        return std::nullopt;
    }
    std::optional<error> write_standard_error(std::string_view text) override {
        err += text;
        return std::nullopt;
    }
};

}  // namespace quorvane::testing
