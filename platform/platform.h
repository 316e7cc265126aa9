// The operating-system seam: every file, directory and console operation
// quorvane performs goes through these two interfaces, so the list logic can
// run over an in-memory file system in tests, with any call made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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
    // A query found no file of that name: none exists, a part of the path is
    // no directory, or the name is too long, loops or may not be searched.
    // Any other failed query is a failure of the system (a disk error, no
    // memory), which says nothing of the file.
    bool not_found = false;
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
    std::uint32_t mode = 0;                // permission bits
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    bool regular = false;

    bool same_content_as(const file_identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_seconds == other.modified_seconds &&
               modified_nanoseconds == other.modified_nanoseconds;
    }
};

// Bytes read from a file. Unlike a std::string it is not filled with zeros
// before a file is read into it: on a list of many megabytes the filling
// alone costs a good part of the read.
class byte_buffer {
public:
    byte_buffer() = default;
    byte_buffer(std::string_view bytes) { assign(bytes); }
    byte_buffer(const char* bytes) { assign(bytes); }
    byte_buffer(const std::string& bytes) { assign(bytes); }
    byte_buffer(const byte_buffer& other) { assign(other); }
    byte_buffer(byte_buffer&&) noexcept = default;
    byte_buffer& operator=(const byte_buffer& other) {
        if (this != &other) assign(other);
        return *this;
    }
    byte_buffer& operator=(byte_buffer&&) noexcept = default;

    // Room for capacity bytes, keeping the first size() of them; the rest
    // holds whatever was there.
    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
        bytes_ = std::move(bigger);
        capacity_ = capacity;
    }
    // The first size bytes, which must have been written, at most capacity().
    void set_size(std::size_t size) { size_ = size; }

    // Never null, even when empty.
    char* data() { return bytes_ ? bytes_.get() : &none_; }
    const char* data() const { return bytes_ ? bytes_.get() : &none_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // The most one block can hold: what new char[] may be asked for.
    static constexpr std::size_t max_size() { return static_cast<std::size_t>(PTRDIFF_MAX); }
    bool empty() const { return size_ == 0; }
    char back() const { return bytes_[size_ - 1]; }
    operator std::string_view() const { return std::string_view(data(), size_); }

private:
    void assign(std::string_view bytes) {
        size_ = 0;
        reserve(bytes.size());
        if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
        size_ = bytes.size();
    }

    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    char none_ = 0;
};

// The characters that separate directories in a path on this system.
extern const std::string_view path_separators;

using file_handle = int;

// File-system operations. All names are relative to the current directory
// unless they are absolute. Every operation that can fail returns the failure,
// or nothing on success.
class file_system {
public:
    virtual ~file_system() = default;

    // Makes the drive named by a drive letter current. A no-op where the system
    // has no drive letters.
    virtual std::optional<error> select_drive(char letter) = 0;
    virtual std::optional<error> change_directory(const std::string& path) = 0;

    // Takes an exclusive lock on the current directory for the rest of the
    // process, so that two runs never rewrite lists in one directory at once.
    // Fails at once, without waiting, when another process holds it.
    virtual std::optional<error> lock_directory() = 0;

    // The names in the current directory, "." and ".." left out.
    virtual std::optional<error> list_directory(std::vector<std::string>& names) = 0;

    // When name is a symbolic link, sets target to the absolute path of the file
    // it finally points to; otherwise leaves target empty.
    virtual std::optional<error> resolve_link(const std::string& name, std::string& target) = 0;

    // Reads a whole regular file as bytes. identity describes the file as it was
    // before reading began. Fails for anything that is not a regular file.
    virtual std::optional<error> read_file(const std::string& name, byte_buffer& contents,
                                           file_identity& identity) = 0;

    // Describes a file, following symbolic links, without opening it. A
    // failure because there is no such file is marked not_found.
    virtual std::optional<error> query_file(const std::string& name, file_identity& identity) = 0;

    // Creates a new file for writing; fails if the name exists. The file gets the
    // permission bits of like, and its owner and group where the process may set
    // them.
    virtual std::optional<error> create_exclusive(const std::string& name, const file_identity& like,
                                                  file_handle& handle) = 0;
    virtual std::optional<error> write_file(file_handle handle, std::string_view bytes) = 0;
    // Flushes the file's contents to the disk.
    virtual std::optional<error> sync_file(file_handle handle) = 0;
    virtual std::optional<error> close_file(file_handle handle) = 0;

    // Renames within one directory, replacing to when it exists.
    virtual std::optional<error> rename_file(const std::string& from, const std::string& to) = 0;
    virtual std::optional<error> remove_file(const std::string& name) = 0;
    // Flushes the current directory's entries to the disk, so a rename survives
    // a power cut.
    virtual std::optional<error> sync_directory() = 0;

    // The last-write time, in seconds since 1970, that a file written now
    // gets.
    virtual std::int64_t current_time() = 0;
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
};

// Hints that a large block of memory, not yet touched, is about to be filled.
// Where the system supports it the block is then backed by large pages, which
// saves most page faults and TLB misses on a list of many megabytes.
void advise_large_block(void* data, std::size_t size);

// How many cores this process may run on: those of its CPU affinity mask
// where the system has one, which a container or taskset may have narrowed
// to fewer than the machine has. At least 1.
std::size_t usable_cores();

// Makes a write the system refuses (to a closed pipe, past the file-size
// limit) fail with an error, as a full disk does, instead of ending the
// process with a signal. Called once, at the start of the process.
void report_refused_writes_as_errors();

std::unique_ptr<file_system> make_system_file_system();
std::unique_ptr<console> make_system_console();

}  // namespace quorvane
