// POSIX implementation of the file-system and console seam.
#include "platform/platform.h"
#include "platform/lease.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quorvane {

const std::string_view path_separators = "/";

void advise_large_block(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t large_page = 2 << 20;
    if (size < 2 * large_page) return;
    std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + large_page - 1) & ~(large_page - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(large_page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

namespace {

error system_error(std::string what, const std::string& file, int code) {
    return error{std::move(what), file, std::strerror(code)};
}

file_identity identity_of(const struct stat& st) {
    file_identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_seconds = st.st_mtim.tv_sec;
    id.modified_nanoseconds = st.st_mtim.tv_nsec;
    id.changed_seconds = st.st_ctim.tv_sec;
    id.changed_nanoseconds = st.st_ctim.tv_nsec;
    id.mode = st.st_mode & 07777;
    id.owner = st.st_uid;
    id.group = st.st_gid;
    id.regular = S_ISREG(st.st_mode);
    return id;
}

class posix_file_system final : public file_system {
public:
    ~posix_file_system() override {
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    std::optional<error> select_drive(char) override { return std::nullopt; }

    std::optional<error> change_directory(const std::string& path) override {
        if (::chdir(path.c_str()) != 0) return system_error("cannot enter directory", path, errno);
        return std::nullopt;
    }

    std::optional<error> lock_directory() override {
        int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return system_error("cannot lock directory", ".", errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK) {
                error busy{"cannot lock directory", ".", "another quorvane run is sorting a list there"};
                busy.try_again = true;
                return busy;
            }
            return system_error("cannot lock directory", ".", code);
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);
        lock_fd_ = fd;
        return std::nullopt;
    }

    std::optional<error> list_directory(std::vector<std::string>& names) override {
        DIR* dir = ::opendir(".");
        if (!dir) return system_error("cannot read directory", ".", errno);
        names.clear();
        errno = 0;
        while (struct dirent* e = ::readdir(dir)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        int code = errno;
        ::closedir(dir);
        if (code != 0) return system_error("cannot read directory", ".", code);
        return std::nullopt;
    }

    std::optional<error> resolve_link(const std::string& name, std::string& target) override {
        target.clear();
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
        char* resolved = ::realpath(name.c_str(), nullptr);
        if (!resolved) return system_error("cannot follow link", name, errno);
        target = resolved;
        std::free(resolved);
        return std::nullopt;
    }

    std::optional<error> read_file(const std::string& name, std::string& contents,
                                   file_identity& identity) override {
        // O_NONBLOCK keeps a FIFO from hanging the open; it is refused below.
        int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return system_error("cannot read list", name, errno);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int code = errno;
            ::close(fd);
            return system_error("cannot read list", name, code);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return error{"cannot read list", name, "not a regular file"};
        }
        identity = identity_of(st);
        // Watched from before the first byte is read; the lease keeps fd.
        if (lease_.take(fd, identity) == list_lease::taken::busy) {
            ::close(fd);
            error busy{"list is being written by another program", name, "left as it is; run again"};
            busy.try_again = busy.being_written = true;
            return busy;
        }
        contents.clear();
        contents.reserve(static_cast<std::size_t>(st.st_size) + 1);
        advise_large_block(contents.data(), contents.capacity());
        contents.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t used = 0;
        for (;;) {
            if (used == contents.size()) contents.resize(contents.size() * 2);
            ssize_t n = ::read(fd, contents.data() + used, contents.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                int code = errno;
                lease_.drop();
                return system_error("cannot read list", name, code);
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        contents.resize(used);
        return std::nullopt;
    }

    std::optional<error> query_file(const std::string& name, file_identity& identity) override {
        struct stat st;
        if (::stat(name.c_str(), &st) != 0) return system_error("cannot query file", name, errno);
        identity = identity_of(st);
        return std::nullopt;
    }

    std::optional<error> create_exclusive(const std::string& name, const file_identity& like,
                                          file_handle& handle) override {
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return system_error("cannot create temporary copy", name, errno);
        // Owner and group first: changing them may clear set-id bits. Only a
        // privileged process may give a file away, so a refusal is expected.
        if (::fchown(fd, like.owner, like.group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), like.group);
        if (::fchmod(fd, like.mode & 07777) != 0) {
            int code = errno;
            ::close(fd);
            ::unlink(name.c_str());
            return system_error("cannot set permissions of temporary copy", name, code);
        }
        handle = fd;
        written_ = started_ = 0;
        return std::nullopt;
    }

    std::optional<error> write_file(file_handle handle, std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(handle, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return system_error("cannot write temporary copy", "", errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            written_ += static_cast<std::uint64_t>(n);
        }
        start_writeback(handle);
        return std::nullopt;
    }

    std::optional<error> sync_file(file_handle handle) override {
        if (::fsync(handle) != 0) return system_error("cannot flush temporary copy", "", errno);
        return std::nullopt;
    }

    std::optional<error> close_file(file_handle handle) override {
        if (::close(handle) != 0) return system_error("cannot close temporary copy", "", errno);
        return std::nullopt;
    }

    std::optional<error> rename_file(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return system_error("cannot rename temporary copy over list", to, errno);
        return std::nullopt;
    }

    std::optional<error> remove_file(const std::string& name) override {
        if (::unlink(name.c_str()) != 0) return system_error("cannot remove", name, errno);
        return std::nullopt;
    }

    list_watch watch_list() override { return lease_.state(); }

    std::optional<error> replace_list(const std::string& from, const std::string& to) override {
        std::optional<error> renamed;
        int result = lease_.commit([&] {
            renamed = rename_file(from, to);
            return renamed ? EIO : 0;
        });
        if (result < 0) {
            error busy{"list is being written by another program", to, "left as it is; run again"};
            busy.try_again = busy.being_written = true;
            return busy;
        }
        return renamed;
    }

    std::optional<error> settle_list(bool& late, std::string& contents) override {
        return lease_.settle(late, contents);
    }

    void pause(unsigned milliseconds) override {
        struct timespec t = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }

    std::optional<error> sync_directory() override {
        int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return system_error("cannot flush directory", ".", errno);
        int rc = ::fsync(fd);
        int code = errno;
        ::close(fd);
        if (rc != 0) return system_error("cannot flush directory", ".", code);
        return std::nullopt;
    }

private:
    // Starts writing what has been written so far to the disk without waiting
    // for it, so the disk works while the rest of the list is put together
    // and the final flush has only the tail left to wait for.
    void start_writeback(file_handle handle) {
#ifdef SYNC_FILE_RANGE_WRITE
        constexpr std::uint64_t step = 8 << 20;
        if (written_ - started_ < step) return;
        (void)::sync_file_range(handle, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                                SYNC_FILE_RANGE_WRITE);
        started_ = written_;
#else
        (void)handle;
#endif
    }

    // Made with the file system, before the process starts any thread.
    list_lease lease_;
    int lock_fd_ = -1;
    std::uint64_t written_ = 0;  // bytes written to the file being created
    std::uint64_t started_ = 0;  // bytes of it whose writeback has been started
};

std::optional<error> write_all(int fd, std::string_view text, const char* what) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("cannot write", what, errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

class posix_console final : public console {
public:
    ~posix_console() override {
        if (tty_fd_ >= 0) ::close(tty_fd_);
    }

    void write_dots(std::size_t count) override {
        if (tty_fd_ == -1) tty_fd_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (tty_fd_ < 0) {
            tty_fd_ = -2;  // no terminal: no dots, and no retry for every batch
            return;
        }
        static const std::string dots(4096, '.');
        while (count > 0) {
            std::size_t n = count < dots.size() ? count : dots.size();
            if (write_all(tty_fd_, std::string_view(dots).substr(0, n), "terminal")) return;
            count -= n;
        }
    }

    std::optional<error> write_standard_output(std::string_view text) override {
        return write_all(STDOUT_FILENO, text, "standard output");
    }

    std::optional<error> write_standard_error(std::string_view text) override {
        return write_all(STDERR_FILENO, text, "standard error");
    }

private:
    int tty_fd_ = -1;
};

}  // namespace

std::unique_ptr<file_system> make_system_file_system() { return std::make_unique<posix_file_system>(); }
std::unique_ptr<console> make_system_console() { return std::make_unique<posix_console>(); }

}  // namespace quorvane
