// The operating-system seam: every file, directory and console operation
// quorvane performs goes through these two interfaces, so the list logic can
// run over an in-memory file system in tests, with any call made to fail.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A failed operation: what was attempted, on which file, and the system's
// reason. Printed as "<what>: '<file>': <reason>".
struct error {
    std::string what;
    std::string file;
    std::string reason;
    // Another run holds the directory, or the list changed while it was being
    // sorted: the list is untouched and a later run may succeed.
    bool try_again = false;
    // The list had already been replaced by its sorted form when this failed.
    bool list_replaced = false;
    // Another program has the list open for writing, or opened it during the
    // run: the list is untouched, and the run may try again once it is done.
    bool being_written = false;
    // A query found no file of that name: none exists, a part of the path is
    // no directory, or the name is too long, loops or may not be searched.
    // Any other failed query is a failure of the system (a disk error, no
    // memory), which says nothing of the file.
    bool not_found = false;
    // A rename that must not replace found the new name taken.
    bool already_exists = false;
    // The temporary copy holds another program's writes: it stays.
    bool copy_kept = false;
    // The name led to another file than the one expected (the file the run
    // put in the list's place): nothing was written to it.
    bool elsewhere = false;
};

std::string to_message(const error& e);

// What the rewrite needs to know of a file: enough to notice that it changed
// on disk, and the permission bits and owner its replacement should carry.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;     // last-write time, seconds since 1970
    std::int64_t modified_nanoseconds = 0;
    // Change time: set by every write and every change of the last-write
    // time, and no program can set it back.
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    std::uint32_t mode = 0;                // permission bits
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    bool regular = false;
    // Its names (hard links), and which of the group's and others' write
    // permission bits (020, 002) it has: where the system has neither, 1
    // and none.
    std::uint32_t links = 1;
    std::uint32_t shared_write = 0;
    // The name described was a symbolic link, followed to this file.
    bool through_link = false;

    bool same_content_as(const file_identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_seconds == other.modified_seconds &&
               modified_nanoseconds == other.modified_nanoseconds && changed_seconds == other.changed_seconds &&
               changed_nanoseconds == other.changed_nanoseconds;
    }
};

// What the watch on the list last read has seen (a Linux lease).
enum class list_watch {
    none,     // no watch could be had here: only the checks of size and times guard the list
    quiet,    // no other program has opened the list for writing since it was read
    written,  // another program has opened it for writing: replacing it would lose what it writes
};

// Bytes read from a file. Unlike a std::string it is not filled with zeros
// before a file is read into it: on a list of many megabytes the filling
// alone costs a good part of the read. It may also stand for a block it does
// not own (borrow): a file's pages mapped in, read-only, kept alive by a
// keeper of its own. Such bytes are made the buffer's own (own) before any
// is written; a copy of the buffer always owns its bytes.
class byte_buffer {
public:
    byte_buffer() = default;
    byte_buffer(std::string_view bytes) { assign(bytes); }
    byte_buffer(const char* bytes) { assign(bytes); }
    byte_buffer(const std::string& bytes) { assign(bytes); }
    byte_buffer(const byte_buffer& other) { assign(other); }
    byte_buffer(byte_buffer&& other) noexcept { take(other); }
    byte_buffer& operator=(const byte_buffer& other) {
        if (this != &other) assign(other);
        return *this;
    }
    byte_buffer& operator=(byte_buffer&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    // Room for capacity bytes, keeping the first size() of them; the rest
    // holds whatever was there. The bytes are the buffer's own after it.
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_ && !keeper_) return;
        capacity = std::max(capacity, size_);
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (size_ > 0) std::memcpy(bigger.get(), data_, size_);
        bytes_ = std::move(bigger);
        keeper_.reset();
        let_go_ = nullptr;
        data_ = bytes_.get();
        capacity_ = capacity;
    }
    // The first size bytes, which must have been written, at most capacity().
    void set_size(std::size_t size) { size_ = size; }

    // Stands for the size bytes at data, which are not written through this
    // buffer, and which keeper keeps in place as long as the buffer needs them.
    // Once let_go, where given, is set, the bytes no longer stand for what
    // they were borrowed from (a file's pages let go to a writer).
    void borrow(const char* data, std::size_t size, std::shared_ptr<const void> keeper,
                const std::atomic<bool>* let_go = nullptr) {
        bytes_.reset();
        keeper_ = std::move(keeper);
        let_go_ = let_go;
        data_ = const_cast<char*>(data);
        size_ = capacity_ = size;
    }
    bool borrowed() const { return keeper_ != nullptr; }
    // Whether borrowed bytes have been let go: whatever is made of them from
    // then on is of no use.
    bool let_go() const { return keeper_ && let_go_ && let_go_->load(); }
    // Copies borrowed bytes into a block of the buffer's own, to be written.
    void own() {
        if (keeper_) reserve(size_);
    }

    // Never null, even when empty. Borrowed bytes must not be written.
    char* data() { return data_ ? data_ : &none_; }
    const char* data() const { return data_ ? data_ : &none_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // The most one block can hold: what new char[] may be asked for.
    static constexpr std::size_t max_size() { return static_cast<std::size_t>(PTRDIFF_MAX); }
    bool empty() const { return size_ == 0; }
    char back() const { return data_[size_ - 1]; }
    operator std::string_view() const { return std::string_view(data(), size_); }

private:
    void assign(std::string_view bytes) {
        size_ = 0;
        reserve(bytes.size());
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    void take(byte_buffer& other) noexcept {
        bytes_ = std::move(other.bytes_);
        keeper_ = std::move(other.keeper_);
        let_go_ = other.let_go_;
        other.let_go_ = nullptr;
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }

    std::unique_ptr<char[]> bytes_;
    std::shared_ptr<const void> keeper_;  // of borrowed bytes
    const std::atomic<bool>* let_go_ = nullptr;  // set when they are let go
    char* data_ = nullptr;                // bytes_, or the borrowed bytes
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    char none_ = 0;
};

// The names a file that holds what the list does not is kept under, in
// the list's directory, the first free one of them taken: fls-k001.bbs to
// fls-k999.bbs, then, should another user have taken all of those, names
// made of 64 random bits, which no one can take ahead.
inline constexpr int most_kept_copies = 999 + 100;
inline std::string kept_copy_name(int k, std::uint64_t random_bits) {
    if (k > 999) {
        static const char hex[] = "0123456789abcdef";
        std::string name = "fls-";
        for (int shift = 60; shift >= 0; shift -= 4) name += hex[(random_bits >> shift) & 15];
        return name + ".bbs";
    }
    std::string digits = std::to_string(k);
    return "fls-k" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits + ".bbs";
}

// Moves a file to the first free kept_copy_name: move_to(name) gives 0 when
// the file went under that name, EEXIST when the name is taken (nothing is
// replaced), or another errno value, which ends the tries. Gives the name
// the file went under, or nothing.
std::string keep_under_free_name(const std::function<int(const std::string&)>& move_to);

// The characters that separate directories in a path on this system.
extern const std::string_view path_separators;

using file_handle = int;

// Where a symbolic link to the list finally leads: the directory as reached,
// for messages, and the name there. An empty name: it was no link.
struct link_target {
    std::string directory;
    std::string name;
};

// What failed and why, when a link is refused by the link rule.
inline constexpr std::string_view link_refused_what = "will not follow link";
inline constexpr std::string_view link_refused_reason = "its owner is not the owner of its target";

// File-system operations. Every name is taken relative to the list's
// directory: the current directory until open_directory is called, then the
// directory it opened, however that directory is renamed or replaced by path
// meanwhile. Every operation that can fail returns the failure, or nothing
// on success.
class file_system {
public:
    virtual ~file_system() = default;

    // The user the process runs as, as file owners are given (0 for the
    // superuser, or where the system has no such owners).
    virtual std::uint32_t running_user() = 0;

    // Makes the drive named by a drive letter current. A no-op where the system
    // has no drive letters.
    virtual std::optional<error> select_drive(char letter) = 0;
    // Opens the directory at path (relative to the current directory) as the
    // list's directory.
    virtual std::optional<error> open_directory(const std::string& path) = 0;

    // Takes an exclusive lock on the list's directory for the rest of the
    // process, so that two runs never rewrite lists in one directory at once.
    // Fails at once, without waiting, when another process holds it.
    virtual std::optional<error> lock_directory() = 0;

    // The names in the list's directory, "." and ".." left out.
    virtual std::optional<error> list_directory(std::vector<std::string>& names) = 0;

    // When name is a symbolic link, follows it link by link under the link
    // rule: a link is followed only when its owner is the owner of what it
    // leads to or the user running quorvane. Then the directory where the
    // chain ends becomes the list's directory and target names the file there.
    // Otherwise leaves target's name empty. A refused link fails with "will not
    // follow link" and link_refused_reason, and changes nothing.
    virtual std::optional<error> follow_link(const std::string& name, link_target& target) = 0;

    // Reads a whole regular file as bytes; this file is the list from then on.
    // It is opened without following a symbolic link, and identity describes
    // the file opened, as it was before reading began. Fails for anything that
    // is not a regular file, and for a file that a link refused by the link
    // rule would have led to.
    // Where the system can, the list is watched from before reading until
    // settle_list for any other program that opens it for writing, and the
    // read fails with being_written when one has it open already.
    virtual std::optional<error> read_file(const std::string& name, byte_buffer& contents,
                                           file_identity& identity) = 0;

    // Reads a whole regular file that is not to be the list (a temporary copy
    // left behind, or the list only to be looked at), without following a
    // symbolic link and without watching it; identity describes the file
    // opened, as it was before reading began, so what is read is known to be
    // that file whatever holds the name meanwhile. A missing file fails with
    // not_found set.
    virtual std::optional<error> read_aside(const std::string& name, byte_buffer& contents,
                                            file_identity& identity) = 0;

    // Describes a file without opening it; a symbolic link is followed only
    // under the link rule of follow_link (else the query fails). A failure
    // because there is no such file, or no file the rule lets be looked at,
    // is marked not_found.
    virtual std::optional<error> query_file(const std::string& name, file_identity& identity) = 0;

    // Creates a new file for writing, open to its owner alone; fails if the
    // name exists. The file gets the owner and group of like where the process
    // may set them; copy_list_attributes gives it the rest.
    virtual std::optional<error> create_exclusive(const std::string& name, const file_identity& like,
                                                  file_handle& handle) = 0;
    // Gives the file just created as handle the permission bits of its like,
    // and carries the access ACL and the extended attributes of the list last
    // read over to it, so that it is at no moment open to more readers than
    // the list. ACLs and attributes are left out where the file system has
    // none, or the build or the system cannot copy them.
    virtual std::optional<error> copy_list_attributes(file_handle handle) = 0;
    // Describes the file open as handle (its device and inode): the file a
    // rename of the name it was created under puts in place, known by that
    // and by no name.
    virtual std::optional<error> identify_file(file_handle handle, file_identity& identity) = 0;
    virtual std::optional<error> write_file(file_handle handle, std::string_view bytes) = 0;
    // Writes the pieces one after the other, as write_file would each; a
    // system that can takes them in one call.
    virtual std::optional<error> write_pieces(file_handle handle, std::span<const std::string_view> pieces) {
        for (std::string_view piece : pieces)
            if (auto err = write_file(handle, piece)) return err;
        return std::nullopt;
    }
    // Starts flushing what has been written to the file so far to the disk,
    // and returns at once: the disk works on it while the rest of the file is
    // written. The next sync_file or close_file of the file waits for it, and
    // sync_file fails if it failed. Where a system cannot, the final flush
    // does it all.
    virtual void start_flush(file_handle) {}
    // Flushes the file's contents to the disk.
    virtual std::optional<error> sync_file(file_handle handle) = 0;
    virtual std::optional<error> close_file(file_handle handle) = 0;

    // Renames within one directory, replacing to when it exists.
    virtual std::optional<error> rename_file(const std::string& from, const std::string& to) = 0;
    virtual std::optional<error> remove_file(const std::string& name) = 0;
    // Renames within one directory, failing with already_exists set when to
    // exists: nothing is ever replaced.
    virtual std::optional<error> rename_new(const std::string& from, const std::string& to) = 0;

    // The question the rewrite asks before it replaces the list: has anyone
    // opened the list for writing since read_file read it?
    virtual list_watch watch_list() = 0;
    // Renames the copy from over the list to, unless the watch has seen a
    // writer (then fails with being_written and renames nothing). A writer
    // that opens the list while this runs waits until it is done and then
    // writes to the replaced file, and settle_list hands what it wrote over.
    virtual std::optional<error> replace_list(const std::string& from, const std::string& to) = 0;
    // After replace_list: ends the watch. late tells whether a program opened
    // the replaced list for writing after it was read and the rename went
    // ahead (too late to call it off); if so, waits (a
    // few seconds at most) until none has it open for writing, and gives the
    // replaced file's bytes as they are then. Fails when one still has it
    // open at the end of that wait, with late and contents set all the same.
    // Where the replaced file still has a name, a late writer's is kept
    // under a free kept_copy_name, set in kept_as, until the caller has its
    // bytes in the list: a run killed meanwhile, or a writer still at it,
    // loses nothing. Otherwise the replaced file's name goes; should that
    // fail, the failure names it (its file is that name), and the replaced
    // list stays beside the new one.
    virtual std::optional<error> settle_list(bool& late, std::string& contents, std::string& kept_as) = 0;
    // Adds bytes at the end of the list, in one write, when no other program
    // has it open (waiting a few seconds at most for that), so that no
    // writer's entry can be split by them; a writer that opens the list
    // meanwhile waits until they are written. Where that cannot be made
    // sure of, adds them all the same.
    // Only ever to the file placed describes (by its device and inode, as
    // identify_file gave them for the copy put in the list's place): each
    // file the name is opened on is checked, and written through the
    // descriptor checked. When the name leads to another file, nothing is
    // written and the call fails with elsewhere set.
    virtual std::optional<error> append_to_list(const std::string& name, const file_identity& placed,
                                                std::string_view bytes) = 0;
    // Waits, between two tries at a list another program is writing.
    virtual void pause(unsigned milliseconds) = 0;
    // Flushes the list's directory's entries to the disk, so a rename survives
    // a power cut.
    virtual std::optional<error> sync_directory() = 0;

    // The last-write time, in seconds since 1970, that a file written now
    // gets.
    virtual std::int64_t current_time() = 0;

    // Whether the list's directory lies on a file system mounted read-only
    // (a CD-ROM area), where no list can be rewritten. False when it cannot
    // be told.
    virtual bool directory_read_only() { return false; }

    // Whether anything, a symbolic link too, has this name relative to the
    // current directory (not the list's): how the command line tells a list
    // from an order word.
    virtual bool names_something(const std::string&) { return false; }

    // Whether query_file may be called from several threads at once, and
    // list_directory beside them, with every answer the one it would give
    // alone. Otherwise they are called one at a time.
    virtual bool concurrent_queries() const { return false; }
};

// Console and standard output.
class console {
public:
    virtual ~console() = default;

    // Shows count progress dots on the terminal, whatever standard output is
    // connected to; shows nothing when there is no terminal. Never fails.
    virtual void write_dots(std::size_t count) = 0;

    virtual std::optional<error> write_standard_output(std::string_view text) = 0;
    virtual std::optional<error> write_standard_error(std::string_view text) = 0;

    // Shows line on the terminal in place of the one shown before (a pass's
    // progress); an empty line takes it away. Nothing without a terminal.
    // Never fails.
    virtual void show_progress(std::string_view line) { (void)line; }
};

// Hints that a large block of memory, not yet touched, is about to be filled.
// Where the system supports it the block is then backed by large pages, which
// saves most page faults and TLB misses on a list of many megabytes.
void advise_large_block(void* data, std::size_t size);

// How many cores this process may run on: those of its CPU affinity mask
// where the system has one, which a container or taskset may have narrowed
// to fewer than the machine has. At least 1.
std::size_t usable_cores();

// Whether this build carries ACLs and extended attributes over to the new list.
bool copies_list_attributes();

// Makes a write the system refuses (to a closed pipe, past the file-size
// limit) fail with an error, as a full disk does, instead of ending the
// process with a signal. Called once, at the start of the process.
void report_refused_writes_as_errors();

std::unique_ptr<file_system> make_system_file_system();
std::unique_ptr<console> make_system_console();

}  // namespace quorvane
