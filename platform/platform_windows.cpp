// Windows implementation of the file-system and console seam. The list and
// its temporary copy are opened deny-write, as on the DOS-era systems the
// lists come from; files are only queried, never opened for reading, to be
// timed.
#include "platform/platform.h"
#include "platform/windows_names.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <direct.h>
#include <io.h>
#include <windows.h>

namespace quorvane {

const std::string_view path_separators = "\\/";

void advise_large_block(void*, std::size_t) {}

std::size_t usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        std::size_t count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

namespace {

// The same reason texts as the C library gives on other systems, so a
// message reads alike everywhere.
std::string reason_for(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH: case ERROR_BAD_PATHNAME:
            return std::strerror(ENOENT);
        case ERROR_ACCESS_DENIED: return std::strerror(EACCES);
        case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return "in use by another program";
        case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return std::strerror(ENOSPC);
        case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return std::strerror(EEXIST);
        case ERROR_INVALID_DRIVE: return "no such drive";
        case ERROR_DIRECTORY: return std::strerror(ENOTDIR);
        default: break;
    }
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = length ? std::string(text, length) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return reason;
}

error last_error(std::string what, const std::string& file) { return error{std::move(what), file, reason_for(GetLastError())}; }

std::int64_t to_unix_100ns(const FILETIME& time) {
    std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return ticks - 116444736000000000LL;  // 1601-01-01 to 1970-01-01
}

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info, bool regular) {
    file_identity id;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::int64_t ticks = to_unix_100ns(info.ftLastWriteTime);
    std::int64_t seconds = ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
    id.modified_seconds = seconds;
    id.modified_nanoseconds = (ticks - seconds * 10000000) * 100;
    id.mode = info.dwFileAttributes;
    id.regular = regular;
    return id;
}

// The identity of an open file, with its change time: set by every write and
// every change of the last-write time, and no program can set it back.
// Reads the open file from where it stands to its end into contents, with
// room for expected bytes to begin with; false, with GetLastError set, on a
// failed read.
bool read_to_end(HANDLE file, std::size_t expected, byte_buffer& contents) {
    contents = byte_buffer();
    contents.reserve(expected + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == contents.capacity()) {
            contents.set_size(used);
            contents.reserve(contents.capacity() * 2);
        }
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.capacity() - used, 1 << 30));
        DWORD got = 0;
        if (!ReadFile(file, contents.data() + used, chunk, &got, nullptr)) {
            contents.set_size(used);
            return false;
        }
        if (got == 0) break;
        used += got;
    }
    contents.set_size(used);
    return true;
}

bool identity_of_handle(HANDLE file, bool regular, file_identity& identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    identity = identity_of(info, regular);
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        std::int64_t ticks = basic.ChangeTime.QuadPart - 116444736000000000LL;
        identity.changed_seconds = ticks / 10000000;
        identity.changed_nanoseconds = (ticks % 10000000) * 100;
    }
    return true;
}

// The replaced list, kept under this name from the replacement until the run
// has looked at it once more.
constexpr const char* replaced_list_name = "fls.old";

HANDLE handle_of(file_handle fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Why a link to the list is refused on Windows.
constexpr std::string_view link_not_followed_reason = "it is a symbolic link or junction, not followed on Windows";

// The lock file of the list's directory, there while a run holds it.
constexpr const char* lock_file_name = "fls.lck";

class windows_file_system final : public file_system {
public:
    ~windows_file_system() override {
        drop_list();
        if (lock_) CloseHandle(lock_);
    }

    std::uint32_t running_user() override { return 0; }

    bool names_something(const std::string& path) override {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        DWORD code = GetLastError();
        return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_INVALID_NAME;
    }

    std::optional<error> select_drive(char letter) override {
        char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
        std::string drive = std::string(1, letter) + ":";
        if (upper < 'A' || upper > 'Z' || _chdrive(upper - 'A' + 1) != 0)
            return error{"cannot select drive", drive, "no such drive"};
        return std::nullopt;
    }

    // The current directory stands in for a directory descriptor: Windows
    // holds it open without delete sharing, so it cannot be renamed or
    // replaced while it is current.
    std::optional<error> open_directory(const std::string& path) override {
        if (!SetCurrentDirectoryA(path.c_str())) return last_error("cannot enter directory", path);
        return std::nullopt;
    }

    // The lock is a file in the directory, held open without sharing for the
    // whole run: share modes are kept by whoever serves the directory, so the
    // lock holds across sessions, users and machines that share the area. It
    // is deleted when the run ends, however it ends; one left by a machine
    // that lost its connection is taken over.
    std::optional<error> lock_directory() override {
        // A lock file is always an empty plain file: one with content, or a
        // link or junction, is someone else's and is not taken over (it
        // would go when the run ends, or the file it leads to would). Opened
        // as a reparse point itself, so that a link put there meanwhile is
        // what goes, not what it leads to.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(lock_file_name, GetFileExInfoStandard, &data) &&
            (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0 ||
             (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))))
            return error{"cannot lock directory", ".", std::string(lock_file_name) + " there is not quorvane's lock file"};
        HANDLE lock = CreateFileA(lock_file_name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
        if (lock == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
                error busy{"cannot lock directory", ".", "another quorvane run is sorting a list there"};
                busy.try_again = true;
                return busy;
            }
            return error{"cannot lock directory", ".", reason_for(code)};
        }
        if (lock_) CloseHandle(lock_);
        lock_ = lock;
        return std::nullopt;
    }

    std::optional<error> list_directory(std::vector<std::string>& names) override {
        names.clear();
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA("*", &found);
        if (search == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
            return last_error("cannot read directory", ".");
        }
        do {
            std::string_view n = found.cFileName;
            if (n != "." && n != "..") names.emplace_back(n);
        } while (FindNextFileA(search, &found));
        DWORD code = GetLastError();
        FindClose(search);
        if (code != ERROR_NO_MORE_FILES) return error{"cannot read directory", ".", reason_for(code)};
        return std::nullopt;
    }

    std::optional<error> follow_link(const std::string&, link_target& target) override {
        target = {};
        return std::nullopt;
    }

    std::optional<error> read_file(const std::string& name, byte_buffer& contents,
                                   file_identity& identity) override {
        // A device is refused before it is opened: opening it is not harmless.
        if (windows::is_device_name(name)) return error{"cannot read list", name, "not a regular file"};
        DWORD attributes = GetFileAttributesA(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
            return error{"cannot read list", name, "not a regular file"};
        drop_list();
        // Shared for reading and for the rename over it, not for writing: from
        // now until the list is replaced, a writer gets a sharing violation
        // instead of writing to a file about to be replaced. One that has it
        // open for writing already makes this open fail the same way. A
        // symbolic link or junction is opened as itself and refused: the
        // owner rule of other systems is not checked here, so no link is
        // followed to the list.
        HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_SHARING_VIOLATION) {
                error busy{"list is being written by another program", name, "left as it is; run again"};
                busy.try_again = busy.being_written = true;
                return busy;
            }
            return last_error("cannot read list", name);
        }
        if (GetFileType(file) != FILE_TYPE_DISK) {
            CloseHandle(file);
            return error{"cannot read list", name, "not a regular file"};
        }
        if (!identity_of_handle(file, true, identity)) {
            error e = last_error("cannot read list", name);
            CloseHandle(file);
            return e;
        }
        if (identity.mode & FILE_ATTRIBUTE_REPARSE_POINT) {
            CloseHandle(file);
            return error{std::string(link_refused_what), name, std::string(link_not_followed_reason)};
        }
        list_identity_ = identity;
        if (!read_to_end(file, static_cast<std::size_t>(identity.size), contents)) {
            error e = last_error("cannot read list", name);
            CloseHandle(file);
            return e;
        }
        list_ = file;
        return std::nullopt;
    }

    std::optional<error> read_aside(const std::string& name, byte_buffer& contents,
                                    file_identity& identity) override {
        if (windows::is_device_name(name)) return error{"cannot read", name, "not a regular file"};
        HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            error err = last_error("cannot read", name);
            err.not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
            return err;
        }
        if (GetFileType(file) != FILE_TYPE_DISK || !identity_of_handle(file, true, identity) ||
            (identity.mode & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
            CloseHandle(file);
            return error{"cannot read", name, "not a regular file"};
        }
        const bool read = read_to_end(file, static_cast<std::size_t>(identity.size), contents);
        error e = last_error("cannot read", name);
        CloseHandle(file);
        if (!read) return e;
        return std::nullopt;
    }

    std::optional<error> query_file(const std::string& name, file_identity& identity) override {
        // Only files of the list's directory are looked at, and no device is
        // opened to be timed.
        if (!windows::names_a_file_here(name)) {
            error none{"cannot query file", name, "not a file of the directory"};
            none.not_found = true;
            return none;
        }
        // No access asked for: this conflicts with no other program's sharing.
        // A link or junction is described as itself, and so has no time.
        HANDLE file = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            error err = last_error("cannot query file", name);
            err.not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
                            code == ERROR_BAD_PATHNAME || code == ERROR_DIRECTORY || code == ERROR_FILENAME_EXCED_RANGE ||
                            code == ERROR_ACCESS_DENIED || code == ERROR_BAD_NETPATH;
            return err;
        }
        bool disk = GetFileType(file) == FILE_TYPE_DISK;
        bool ok = identity_of_handle(file, disk, identity);
        error e = ok ? error{} : last_error("cannot query file", name);
        CloseHandle(file);
        if (!ok) return e;
        if (identity.mode & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))
            identity.regular = false;
        return std::nullopt;
    }

    std::optional<error> create_exclusive(const std::string& name, const file_identity& like,
                                          file_handle& handle) override {
        const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        DWORD attributes = (like.mode & kept) ? (like.mode & kept) : FILE_ATTRIBUTE_NORMAL;
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, attributes, nullptr);
        if (file == INVALID_HANDLE_VALUE) return last_error("cannot create temporary copy", name);
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
        if (fd < 0) {
            CloseHandle(file);
            DeleteFileA(name.c_str());
            return error{"cannot create temporary copy", name, std::strerror(errno)};
        }
        handle = fd;
        return std::nullopt;
    }

    // The replacement keeps the list's attributes and ACL: rename_file
    // replaces it with ReplaceFile, which carries them over.
    std::optional<error> copy_list_attributes(file_handle) override { return std::nullopt; }

    std::optional<error> identify_file(file_handle handle, file_identity& identity) override {
        if (!identity_of_handle(handle_of(handle), true, identity)) return last_error("cannot describe temporary copy", "");
        return std::nullopt;
    }

    std::optional<error> write_file(file_handle handle, std::string_view bytes) override {
        while (!bytes.empty()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
            DWORD written = 0;
            if (!WriteFile(handle_of(handle), bytes.data(), chunk, &written, nullptr))
                return last_error("cannot write temporary copy", "");
            bytes.remove_prefix(written);
        }
        return std::nullopt;
    }

    std::optional<error> sync_file(file_handle handle) override {
        if (!FlushFileBuffers(handle_of(handle))) return last_error("cannot flush temporary copy", "");
        return std::nullopt;
    }

    std::optional<error> close_file(file_handle handle) override {
        if (_close(handle) != 0) return error{"cannot close temporary copy", "", std::strerror(errno)};
        return std::nullopt;
    }

    // ReplaceFile puts the new content under the list while the list keeps
    // its attributes (read-only, hidden, archive), its ACL, its creation time
    // and its short name. A read-only list is made writable for the moment of
    // the replacement, as ReplaceFile may refuse it otherwise.
    std::optional<error> rename_new(const std::string& from, const std::string& to) override {
        if (windows::is_device_name(to)) return error{"cannot rename", from, "not a regular file"};
        if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD code = GetLastError();
            error err = last_error("cannot rename", from);
            err.already_exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
            return err;
        }
        return std::nullopt;
    }

    std::optional<error> rename_file(const std::string& from, const std::string& to) override {
        return replace_file(from, to, nullptr);
    }

    // The same, keeping the replaced file as backup when that is given.
    std::optional<error> replace_file(const std::string& from, const std::string& to, const char* backup) {
        DWORD attributes = GetFileAttributesA(to.c_str());
        const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
        if (read_only && !SetFileAttributesA(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
            return last_error("cannot rename temporary copy over list", to);
        const std::string backup_path = backup ? full_path(backup) : std::string();
        if (ReplaceFileA(full_path(to).c_str(), full_path(from).c_str(), backup ? backup_path.c_str() : nullptr,
                         REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            flush_replaced(to);
            if (read_only) (void)SetFileAttributesA(to.c_str(), attributes);
            return std::nullopt;
        }
        DWORD code = GetLastError();
        if (backup && code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            // The list went to the backup name but the copy did not take its
            // place: the list goes back.
            if (!MoveFileExA(backup, to.c_str(), MOVEFILE_WRITE_THROUGH)) code = GetLastError();
            if (read_only) (void)SetFileAttributesA(to.c_str(), attributes);
        } else if (!backup && code == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
            // The list is gone and the copy kept its name: it must take the
            // list's place now, or the list would be lost with the copy.
            if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                flush_failure_.reset();
                if (attributes != INVALID_FILE_ATTRIBUTES) (void)SetFileAttributesA(to.c_str(), attributes);
                return std::nullopt;
            }
            code = GetLastError();
        } else if (read_only) {
            (void)SetFileAttributesA(to.c_str(), attributes);
        }
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_UNABLE_TO_REMOVE_REPLACED) {
            error busy{"list is being written by another program", to, "left as it is; run again"};
            busy.try_again = busy.being_written = true;
            return busy;
        }
        return error{"cannot rename temporary copy over list", to, reason_for(code)};
    }

    std::optional<error> remove_file(const std::string& name) override {
        if (!DeleteFileA(name.c_str())) return last_error("cannot remove", name);
        return std::nullopt;
    }

    // The replacement was flushed by rename_file; this reports how that went.
    std::optional<error> sync_directory() override {
        std::optional<error> failure = flush_failure_;
        flush_failure_.reset();
        return failure;
    }

    // No writer can open the list while it is held deny-write, so none can
    // have been turned away late either.
    list_watch watch_list() override { return list_ ? list_watch::quiet : list_watch::none; }

    // Neither Windows (before its POSIX renames) nor wine replaces a file that
    // is open, even by a handle that shares deletion: the list is let go just
    // before the replacement. ReplaceFile keeps the replaced list under a
    // name of its own, so a writer that opened, wrote and closed it in those
    // microseconds is seen by settle_list and carried over; one still open
    // makes the replacement fail with a sharing violation, and the run tries
    // again. Only a writer that shares deletion and writes after settle_list
    // has looked can still be missed.
    std::optional<error> replace_list(const std::string& from, const std::string& to) override {
        // The list keeps its name as it is on disk, whatever case it was
        // given in: ReplaceFile (under wine at least) gives the result the
        // name as passed.
        const std::string on_disk = name_on_disk(to);
        drop_list();
        (void)DeleteFileA(replaced_list_name);  // left by a run that was killed here
        if (auto err = replace_file(from, on_disk, replaced_list_name)) {
            err->file = to;
            return err;
        }
        replaced_pending_ = true;
        return std::nullopt;
    }

    std::optional<error> settle_list(bool& late, std::string& contents, std::string& kept_as) override {
        late = false;
        contents.clear();
        kept_as.clear();
        drop_list();
        if (!replaced_pending_) return std::nullopt;
        replaced_pending_ = false;
        HANDLE old = CreateFileA(replaced_list_name, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (old == INVALID_HANDLE_VALUE) return std::nullopt;  // nothing kept: nothing written to it
        // Only the list read, moved to that name by the replacement, is
        // looked at: another file put there since is neither read into the
        // list nor removed.
        file_identity now;
        if (!identity_of_handle(old, true, now) || now.device != list_identity_.device ||
            now.inode != list_identity_.inode) {
            CloseHandle(old);
            return std::nullopt;
        }
        if (!now.same_content_as(list_identity_)) {
            late = true;
            char buffer[1 << 16];
            DWORD got = 0;
            while (ReadFile(old, buffer, sizeof buffer, &got, nullptr) && got > 0) contents.append(buffer, got);
        }
        CloseHandle(old);
        (void)DeleteFileA(replaced_list_name);
        return std::nullopt;
    }

    // Opened deny-write, so no other writer's bytes can come between these,
    // and only when the handle is on the file this run put in place: the
    // copy's identity, or, as ReplaceFile may give the result the replaced
    // file's identity, what the list's name held just after the replacement.
    std::optional<error> append_to_list(const std::string& name, const file_identity& placed,
                                        std::string_view bytes) override {
        HANDLE file = INVALID_HANDLE_VALUE;
        for (DWORD step = 1, waited = 0; waited < 5000; step = step < 64 ? step * 2 : step) {
            file = CreateFileA(name.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
            Sleep(step);
            waited += step;
        }
        if (file == INVALID_HANDLE_VALUE) return last_error("cannot add to list", name);
        file_identity opened;
        auto same = [&](const file_identity& a) { return a.device == opened.device && a.inode == opened.inode; };
        if (!identity_of_handle(file, true, opened) || (opened.mode & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(same(placed) || (placed_after_ && same(*placed_after_)))) {
            CloseHandle(file);
            error moved{"cannot carry a late write over to the new list", name, "another file has taken the list's name"};
            moved.elsewhere = true;
            return moved;
        }
        while (!bytes.empty()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
            DWORD written = 0;
            if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
                error e = last_error("cannot add to list", name);
                CloseHandle(file);
                return e;
            }
            bytes.remove_prefix(written);
        }
        bool flushed = FlushFileBuffers(file);
        error e = flushed ? error{} : last_error("cannot add to list", name);
        CloseHandle(file);
        if (!flushed) return e;
        return std::nullopt;
    }

    void pause(unsigned milliseconds) override { Sleep(milliseconds); }

    std::int64_t current_time() override {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return to_unix_100ns(now) / 10000000;
    }

private:
    void drop_list() {
        if (list_) CloseHandle(list_);
        list_ = nullptr;
    }

    HANDLE lock_ = nullptr;
    HANDLE list_ = nullptr;  // the list last read, held deny-write until it is replaced
    file_identity list_identity_;  // of the list last read
    bool replaced_pending_ = false;  // replace_list kept the replaced list for settle_list

    // The name a file of the directory has on disk, for name given in any
    // case; name itself where there is no such file, or name is a pattern
    // or another file's short name.
    static std::string name_on_disk(const std::string& name) {
        if (name.find_first_of("*?") != std::string::npos) return name;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(name.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return name;
        FindClose(search);
        const std::string there = found.cFileName;
        return there.size() == name.size() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, there.data(),
                                                             static_cast<int>(there.size()), name.data(),
                                                             static_cast<int>(name.size())) == CSTR_EQUAL
                   ? there
                   : name;
    }

    static std::string full_path(const std::string& name) {
        char full[MAX_PATH * 4];
        DWORD length = GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
        return length == 0 || length >= sizeof full ? name : std::string(full, length);
    }

    // ReplaceFile has no write-through form. Flushing the replaced list makes
    // NTFS commit its log, and with it the replacement, to the disk.
    // The file found there is the one put in place, for append_to_list.
    void flush_replaced(const std::string& name) {
        flush_failure_.reset();
        placed_after_.reset();
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE || !FlushFileBuffers(file)) flush_failure_ = last_error("cannot flush directory", ".");
        file_identity found;
        if (file != INVALID_HANDLE_VALUE && identity_of_handle(file, true, found)) placed_after_ = found;
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    std::optional<file_identity> placed_after_;

    std::optional<error> flush_failure_;
};

std::optional<error> write_text(int fd, std::string_view text, const char* what) {
    while (!text.empty()) {
        unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size(), 1 << 20));
        int n = _write(fd, text.data(), chunk);
        if (n < 0) return error{"cannot write", what, std::strerror(errno)};
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

class windows_console final : public console {
public:
    ~windows_console() override {
        if (console_ != INVALID_HANDLE_VALUE && console_) CloseHandle(console_);
    }

    void write_dots(std::size_t count) override {
        if (!console_) {
            console_ = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        }
        if (console_ == INVALID_HANDLE_VALUE) return;  // no console: no dots
        static const std::string dots(4096, '.');
        while (count > 0) {
            DWORD n = static_cast<DWORD>(count < dots.size() ? count : dots.size());
            DWORD written = 0;
            if (!WriteFile(console_, dots.data(), n, &written, nullptr) || written == 0) return;
            count -= written;
        }
    }

    // Standard output and standard error are in text mode: each line feed goes
    // out as CR LF.
    std::optional<error> write_standard_output(std::string_view text) override {
        return write_text(1, text, "standard output");
    }
    std::optional<error> write_standard_error(std::string_view text) override {
        return write_text(2, text, "standard error");
    }

private:
    HANDLE console_ = nullptr;
};

}  // namespace

bool copies_list_attributes() { return true; }

std::unique_ptr<file_system> make_system_file_system() { return std::make_unique<windows_file_system>(); }
std::unique_ptr<console> make_system_console() { return std::make_unique<windows_console>(); }

}  // namespace quorvane
