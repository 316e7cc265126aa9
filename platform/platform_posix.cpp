// POSIX implementation of the file-system and console seam.
#include "platform/platform.h"
#include "platform/lease.h"

#include <algorithm>
#include "platform/attributes.h"
#include "platform/directory_posix.h"
#include "platform/release_posix.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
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

std::size_t usable_cores() {
#ifdef CPU_COUNT_S
    // The mask grows until it holds every core the system may have.
    for (int count = 1024; count <= (1 << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        std::size_t size = CPU_ALLOC_SIZE(count);
        if (::sched_getaffinity(0, size, set) == 0) {
            int usable = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return usable > 0 ? static_cast<std::size_t>(usable) : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
#endif
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

namespace {

error being_written(const std::string& name) {
    error busy{"list is being written by another program", name, "left as it is; run again"};
    busy.try_again = busy.being_written = true;
    return busy;
}

// Reads size bytes from offset on, or fewer where the file ends sooner.
// Returns the count, or -1 with errno set.
ssize_t read_at(int fd, char* into, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, into + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Reads the file from its start to its end into contents, which is not
// zero-filled first. A large file is read in pieces side by side: copying
// from the page cache, and the page faults of a fresh buffer, go no faster
// than about 2 GB/s on one core. expected is the size the file had: no more
// is read, and fewer bytes come back when it has been cut short since.
// Returns 0, list_too_large when the list cannot be held in one block, or
// the errno value of the failure.
constexpr int list_too_large = -1;

int read_whole(int fd, std::size_t expected, byte_buffer& contents) {
    contents = byte_buffer();
    contents.reserve(expected + 1);
    advise_large_block(contents.data(), contents.capacity());

    constexpr std::size_t piece_bytes = 8 << 20;
    std::size_t pieces = std::min<std::size_t>({expected / piece_bytes, usable_cores(), 8});
    std::size_t used = 0;
    if (pieces > 1) {
        const std::size_t each = (expected / pieces + 4095) & ~std::size_t(4095);
        std::vector<ssize_t> got(pieces, 0);
        std::vector<int> codes(pieces, 0);
        auto read_piece = [&](std::size_t k) {
            std::size_t from = std::min(expected, k * each);
            std::size_t size = std::min(expected - from, each);
            got[k] = read_at(fd, contents.data() + from, size, static_cast<off_t>(from));
            if (got[k] < 0) codes[k] = errno;
        };
        std::vector<std::thread> threads;
        threads.reserve(pieces);  // so that starting a thread is the only thing left to fail
        std::size_t k = 1;
        try {
            for (; k < pieces; ++k) threads.emplace_back(read_piece, k);
        } catch (const std::system_error&) {
            for (; k < pieces; ++k) read_piece(k);  // no more threads: read the rest here
        } catch (const std::bad_alloc&) {
            for (; k < pieces; ++k) read_piece(k);  // no memory for a thread: likewise
        }
        read_piece(0);
        for (std::thread& t : threads) t.join();
        // The bytes stand as read one after another only up to the first
        // piece that came back short.
        for (k = 0; k < pieces; ++k) {
            if (codes[k] != 0) return codes[k];
            std::size_t size = std::min(expected - std::min(expected, k * each), each);
            used += static_cast<std::size_t>(got[k]);
            if (static_cast<std::size_t>(got[k]) < size) break;
        }
    }
    // Only the bytes the file had when it was looked at: bytes past them come
    // from a writer that has opened the list since.
    if (used < expected) {
        ssize_t n = read_at(fd, contents.data() + used, expected - used, static_cast<off_t>(used));
        if (n < 0) return errno;
        used += static_cast<std::size_t>(n);
    }
    contents.set_size(used);
    return 0;
}

constexpr std::string_view hard_link_refused_reason =
    "it has other hard links and its owner is not the owner of its directory";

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
    id.links = static_cast<std::uint32_t>(st.st_nlink);
    id.shared_write = st.st_mode & (S_IWGRP | S_IWOTH);
    return id;
}

class posix_file_system final : public file_system {
public:
    ~posix_file_system() override {
        (void)finish_early_flush();
        dir_.unlock(lock_);
        // The lease's descriptor first, so that the replaced list's blocks
        // are freed by the close release_replaced arranges, not by this one.
        lease_.drop();
        posix::release_replaced(std::move(list_));
    }

    std::uint32_t running_user() override { return ::geteuid(); }

    std::optional<error> select_drive(char) override { return std::nullopt; }

    std::optional<error> open_directory(const std::string& path) override { return dir_.open(path); }

    std::optional<error> lock_directory() override {
        uid_t owner = 0;
        if (int code = dir_.lock(lock_, owner)) {
            // A directory the runner may not write: nothing can be made or
            // removed there, by this run as by any other of this user, so
            // there is nothing to lock against. The run goes on unlocked: a
            // list in order is left as it is, and one to be sorted fails
            // where its copy cannot be made, with the system's reason.
            if (code == posix::lock_file_cannot_be_made) return std::nullopt;
            if (code == EWOULDBLOCK) {
                error busy{"cannot lock directory", ".", "another quorvane run is sorting a list there"};
                busy.try_again = true;
                return busy;
            }
            if (code == posix::lock_file_not_ours)
                return error{"cannot lock directory", ".",
                             std::string(posix::lock_file_name) + " there is not quorvane's lock file"};
            if (code == posix::lock_file_linked)
                return error{"cannot lock directory", ".",
                             std::string(posix::lock_file_name) + " there has other links: it is not quorvane's lock file"};
            // Whoever owns it may hold it with any program: a quorvane run is
            // only one of them.
            if (code == posix::lock_file_others_held) {
                error busy{"cannot lock directory", ".",
                           std::string(posix::lock_file_name) + " there is held by a program of user " +
                               std::to_string(owner) + ", not necessarily quorvane"};
                busy.try_again = true;
                return busy;
            }
            if (code == posix::lock_file_others)
                return error{"cannot lock directory", ".",
                             std::string(posix::lock_file_name) + " there belongs to user " + std::to_string(owner) +
                                 ", and no program holds it: a run of theirs left it, or it is not quorvane's "
                                 "(remove it then)"};
            // Another user's lock file: a run of theirs holds it, or one of
            // theirs that was killed left it.
            if (code == EACCES) {
                error busy{"cannot lock directory", ".",
                           std::string(posix::lock_file_name) +
                               " there is another user's: a run of theirs is sorting a list there, or left it "
                               "behind (remove it then)"};
                busy.try_again = true;
                return busy;
            }
            return system_error("cannot lock directory", ".", code);
        }
        return std::nullopt;
    }

    std::optional<error> list_directory(std::vector<std::string>& names) override {
        if (int code = dir_.list(names)) {
            // Memory that runs out for the reading (the listing's buffer, on
            // whichever thread reads) is memory running out, as it is for the
            // names' vector, not a directory that cannot be read.
            if (code == ENOMEM) throw std::bad_alloc();
            return system_error("cannot read directory", ".", code);
        }
        return std::nullopt;
    }

    std::optional<error> follow_link(const std::string& name, link_target& target) override {
        target = {};
        // A name that ends in a separator names a directory, never a list: it
        // is left to fail when it is opened. A name with a separator inside
        // (the path was not cut at it) is walked like a link's text, so that
        // no later call resolves its directories again.
        const std::size_t separator = name.find('/');
        const bool has_directories = separator != std::string::npos && name.back() != '/';
        struct stat st;
        if (!has_directories && (separator != std::string::npos || dir_.stat_name(name, st) != 0 || !S_ISLNK(st.st_mode)))
            return std::nullopt;
        posix::walk_result walked = dir_.walk(name);
        if (walked.code == posix::link_refused) return error{std::string(link_refused_what), name, std::string(link_refused_reason)};
        if (walked.code != 0)
            return system_error(has_directories ? "cannot read list" : "cannot follow link", name, walked.code);
        if (int code = dir_.take(walked)) return system_error("cannot follow link", name, code);
        list_link_owners_ = std::move(walked.link_owners);
        target.directory = walked.shown;
        target.name = walked.name;
        return std::nullopt;
    }

    std::optional<error> read_file(const std::string& name, byte_buffer& contents,
                                   file_identity& identity) override {
        // O_NONBLOCK keeps a FIFO from hanging the open; it is refused below.
        // O_NOFOLLOW (added by the directory): a link put in the list's place
        // since follow_link looked is not followed.
        posix::unique_fd fd(dir_.open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        // Another program holds a write lease on the list (a file server's
        // oplock, say): the open has asked it to let go, and a later try will
        // find it done.
        if (!fd.valid() && (errno == EWOULDBLOCK || errno == EAGAIN)) return being_written(name);
        if (!fd.valid()) return system_error("cannot read list", name, errno);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return system_error("cannot read list", name, errno);
        if (!S_ISREG(st.st_mode)) return error{"cannot read list", name, "not a regular file"};
        // The links followed to get here were checked against the file then
        // found there; the file opened must pass the same rule.
        for (uid_t owner : list_link_owners_)
            if (owner != st.st_uid) return error{std::string(link_refused_what), name, std::string(link_refused_reason)};
        // A hard link cannot be seen for what it is: a file of another user
        // linked into someone's area would be read, and its lines shown, as
        // that area's list. A list with other links is sorted only in a
        // directory that no one but its owner may write, where the list is
        // that owner's or the directory the running user's; or when it is an
        // unprivileged user's own file, which that user may read anyway.
        if (st.st_nlink > 1) {
            struct stat where;
            if (int code = dir_.stat_name(".", where)) return system_error("cannot read list", name, code);
            const uid_t user = ::geteuid();
            const bool closed = (where.st_mode & 022) == 0 && (st.st_uid == where.st_uid || where.st_uid == user);
            if (!closed && !(st.st_uid == user && user != 0))
                return error{"will not sort list", name, std::string(hard_link_refused_reason)};
        }
        identity = identity_of(st);
        list_identity_ = identity;
        list_read_ = true;
        // A 32-bit process holds at most about 2 GB of list in one block (a
        // 64-bit one far more than any disk): a larger list is refused here,
        // before its size is cut down to a size_t.
        const error too_large{"cannot read list", name, "too large for this system's address space"};
        if (identity.size >= byte_buffer::max_size()) return too_large;
        // Watched from before the first byte is read, on a duplicate of fd:
        // one open file, so one lease, whichever descriptor is closed first.
        int watched = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (watched < 0) return system_error("cannot read list", name, errno);
        if (lease_.take(watched, identity) == list_lease::taken::busy) {
            ::close(watched);
            return being_written(name);
        }
        // Only the bytes there when the watch began: bytes past them come from
        // a writer that has opened the list since, and go to the end of the
        // list only once that writer is done (a half-written entry read here
        // would be sorted away from the rest of it).
        const std::size_t size = static_cast<std::size_t>(identity.size);
        // Under the lease the list's own pages serve, without a copy.
        int code = lease_.map_text(fd.get(), size, contents) ? 0 : read_whole(fd.get(), size, contents);
        if (code != 0) {
            lease_.drop();
            if (code == list_too_large) return too_large;
            return system_error("cannot read list", name, code);
        }
        // A writer that opened the list while it was read (it may have cut
        // it short or changed what was read): what was read is not the
        // list, and is never to be sorted, whatever the try.
        if (contents.size() < size || lease_.state() == list_watch::written) {
            lease_.drop();
            return being_written(name);
        }
        list_ = std::move(fd);
        return std::nullopt;
    }

    std::optional<error> read_aside(const std::string& name, byte_buffer& contents,
                                    file_identity& identity) override {
        posix::unique_fd fd(dir_.open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        // Another program's write lease, as on the list itself.
        if (!fd.valid() && (errno == EWOULDBLOCK || errno == EAGAIN)) return being_written(name);
        if (!fd.valid()) {
            error err = system_error("cannot read", name, errno);
            err.not_found = errno == ENOENT;
            return err;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return system_error("cannot read", name, errno);
        if (!S_ISREG(st.st_mode)) return error{"cannot read", name, "not a regular file"};
        identity = identity_of(st);
        if (static_cast<std::uint64_t>(st.st_size) >= byte_buffer::max_size())
            return error{"cannot read", name, "too large for this system's address space"};
        int code = read_whole(fd.get(), static_cast<std::size_t>(st.st_size), contents);
        if (code == list_too_large) return error{"cannot read", name, "too large for this system's address space"};
        if (code != 0) return system_error("cannot read", name, code);
        return std::nullopt;
    }

    // A query stats relative to the directory's descriptor, which nothing
    // changes while newest-first looks files up; the walks of links take
    // turns (directory::stat_in_place), and a listing reads through a
    // descriptor of its own.
    bool concurrent_queries() const override { return true; }

    bool directory_read_only() override {
        struct statvfs fs;
        return ::fstatvfs(dir_.fd(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
    }

    bool names_something(const std::string& path) override {
        struct stat st;
        return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    }

    std::optional<error> query_file(const std::string& name, file_identity& identity) override {
        // A named file's link is followed under the link rule, so a sysop's
        // links into an area keep their time and an uploader's link to
        // someone else's file gives none; each link is walked once a run.
        struct stat st;
        bool through_link = false;
        // Once the list is read, only its owner's links and the runner's are
        // read at all.
        int code = dir_.stat_in_place(name, st, through_link,
                                      list_read_ ? std::optional<uid_t>(list_identity_.owner) : std::nullopt);
        if (code == posix::link_refused) {
            error refused{std::string(link_refused_what), name, std::string(link_refused_reason)};
            refused.not_found = true;
            return refused;
        }
        if (code != 0) {
            error err = system_error("cannot query file", name, code);
            err.not_found = code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG || code == ELOOP || code == EACCES;
            return err;
        }
        identity = identity_of(st);
        identity.through_link = through_link;
        return std::nullopt;
    }

    std::optional<error> create_exclusive(const std::string& name, const file_identity& like,
                                          file_handle& handle) override {
        if (auto err = lock_lost()) return err;
        // Open to its owner alone until copy_list_attributes gives it the
        // list's ACL and permission bits together: a mode set first would let
        // a reader the ACL shuts out open it in between, and keep it open.
        int fd = dir_.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return system_error("cannot create temporary copy", name, errno);
        // Known by its descriptor from now on, whatever its name comes to
        // hold: the one file that is put in the list's place, removed as the
        // copy, or given a late writer's bytes.
        struct stat made;
        if (::fstat(fd, &made) != 0) {
            const int code = errno;
            ::close(fd);
            (void)dir_.remove(name);
            return system_error("cannot create temporary copy", name, code);
        }
        created_ = identity_of(made);
        created_name_ = name;
#ifdef O_PATH
        created_path_ = posix::unique_fd(reopen(fd, O_PATH));
#else
        created_path_ = posix::unique_fd();
#endif
        // Only a privileged process may give a file away, so a refusal is
        // expected. Failing that, the group alone; a group the user is not in
        // stays the user's.
        if (::fchown(fd, like.owner, like.group) != 0 && ::fchown(fd, static_cast<uid_t>(-1), like.group) != 0) {
        }
        handle = fd;
        mode_ = like.mode & 07777;
        written_ = started_ = 0;
        return std::nullopt;
    }

    std::optional<error> copy_list_attributes(file_handle handle) override {
        if (list_.valid())
            if (auto err = posix::copy_attributes(list_.get(), handle)) return err;
        // Last, after the owner change that may clear set-id bits, and after
        // the ACL, whose mask the group bits are.
        if (::fchmod(handle, mode_) != 0) return system_error("cannot set permissions of temporary copy", "", errno);
        return std::nullopt;
    }

    std::optional<error> identify_file(file_handle handle, file_identity& identity) override {
        struct stat st;
        if (::fstat(handle, &st) != 0) return system_error("cannot describe temporary copy", "", errno);
        identity = identity_of(st);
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

    std::optional<error> write_pieces(file_handle handle, std::span<const std::string_view> pieces) override {
        std::vector<struct iovec> left;
        left.reserve(pieces.size());
        for (std::string_view piece : pieces)
            if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
        std::size_t first = 0;
        while (first < left.size()) {
            const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
            ssize_t n = ::writev(handle, left.data() + first, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                return system_error("cannot write temporary copy", "", errno);
            }
            written_ += static_cast<std::uint64_t>(n);
            // Past the pieces written whole, and into the one written in part.
            for (std::size_t done = static_cast<std::size_t>(n); done > 0;) {
                struct iovec& piece = left[first];
                const std::size_t taken = std::min(done, piece.iov_len);
                piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
                piece.iov_len -= taken;
                done -= taken;
                if (piece.iov_len == 0) ++first;
            }
        }
        start_writeback(handle);
        return std::nullopt;
    }

    void start_flush(file_handle handle) override {
        if (early_flush_.joinable()) return;
        try {
            early_flush_ = std::thread([this, handle] {
                if (::fdatasync(handle) != 0) early_flush_error_ = errno;
            });
        } catch (const std::exception&) {
            // No thread to be had: the final flush does it all.
        }
    }

    std::optional<error> sync_file(file_handle handle) override {
        // A failure of the early flush is told to it alone: the system tells
        // of a lost write once to a descriptor, so the final flush may not
        // fail for it.
        const int early = finish_early_flush();
        if (::fsync(handle) != 0) return system_error("cannot flush temporary copy", "", errno);
        if (early != 0) return system_error("cannot flush temporary copy", "", early);
        return std::nullopt;
    }

    std::optional<error> close_file(file_handle handle) override {
        // Not while the early flush may still use the descriptor, whose
        // number the next file opened would take.
        (void)finish_early_flush();
        if (::close(handle) != 0) return system_error("cannot close temporary copy", "", errno);
        return std::nullopt;
    }

    std::optional<error> rename_file(const std::string& from, const std::string& to) override {
        if (auto err = lock_lost()) return err;
        if (int code = dir_.rename(from, to)) return system_error("cannot rename temporary copy over list", to, code);
        return std::nullopt;
    }

    std::optional<error> rename_new(const std::string& from, const std::string& to) override {
        if (auto err = lock_lost()) return err;
        if (int code = posix::rename_new(dir_.fd(), from, to)) {
            error err = system_error("cannot rename", from, code);
            err.already_exists = code == EEXIST;
            return err;
        }
        return std::nullopt;
    }

    std::optional<error> remove_file(const std::string& name) override {
        // The copy this run made goes only as long as its name leads to it:
        // another run's copy, or a file another user renamed there, stays.
        // Any other name goes only while the directory is still this run's.
        if (!created_name_.empty() && name == created_name_) {
            struct stat st;
            if (dir_.stat_name(name, st) == 0 && !same_file(st, created_))
                return error{"cannot remove", name, "another file has taken the temporary copy's name"};
        } else if (auto err = lock_lost()) {
            return err;
        }
        if (int code = dir_.remove(name)) return system_error("cannot remove", name, code);
        return std::nullopt;
    }

    list_watch watch_list() override { return lease_.state(); }

    std::optional<error> replace_list(const std::string& from, const std::string& to) override {
        if (auto err = lock_lost()) return err;
        std::optional<error> renamed;
        list_lease::written_to_copy meanwhile;
        int result = lease_.commit(
            [&] {
                int code = lease_.put_in_place(dir_.fd(), from, to, list_identity_, created_, meanwhile);
                if (code == list_lease::not_put_back) {
                    // What the list's name held (another program's version of
                    // the list, or a file someone renamed over the copy) is
                    // kept under the copy's name; the run's own copy is not
                    // removed, nor is that file.
                    renamed = error{"cannot exchange the list's and the temporary copy's names back", from,
                                    std::string(std::strerror(meanwhile.not_put_back)) +
                                        "; what held the list's name stays under this one: look at both"};
                    renamed->list_replaced = renamed->copy_kept = true;
                } else if (code == list_lease::foreign_kept) {
                    // The sorted copy is the list; the file that took the
                    // old list's name is no version of it the run may trust.
                    renamed = error{"another file took the replaced list's name as the sorted list was put in place",
                                    to,
                                    "the sorted list stays in place; " +
                                        (meanwhile.kept_as.empty()
                                             ? "that file stays as " + from + (meanwhile.not_kept != 0
                                                                                  ? std::string(": ") + std::strerror(meanwhile.not_kept)
                                                                                  : std::string(": no free name for it"))
                                             : "that file is kept unread in " + meanwhile.kept_as) +
                                        "; look at it"};
                    renamed->list_replaced = true;
                } else if (code == list_lease::copy_replaced) {
                    renamed = error{"another file took the temporary copy's name as it was renamed over the list", to,
                                    "that file is the list now and the sorted copy is gone; look at the list"};
                } else if (code == list_lease::copy_not_ours) {
                    renamed = error{"cannot put the sorted list in place", to,
                                    "another file took the temporary copy's name meanwhile; left as it is; run again"};
                    renamed->try_again = true;
                } else if (code == ESTALE) {
                    renamed = error{"list changed while it was being sorted", to,
                                    "left as it is; run again to sort the new content"};
                    renamed->try_again = renamed->being_written = true;
                } else if (code != 0) {
                    renamed = system_error("cannot rename temporary copy over list", to, code);
                }
                return renamed ? EIO : 0;
            });
        if (result < 0) return being_written(to);
        // Another program's file took the list's name at the last moment and
        // stays the list; a writer that opened the name just then wrote to
        // the copy. Whatever it did there, the copy is kept: the file that
        // holds the list's name now is not one this run put in place, and
        // nothing is written to it (it may be any file its renamer could
        // link into the area).
        if (meanwhile.keep || !meanwhile.bytes.empty()) {
            error kept{"another program wrote to the sorted copy while it stood in the list's place", from,
                       "left as it is; the next run keeps it aside"};
            kept.copy_kept = true;
            return kept;
        }
        return renamed;
    }

    std::optional<error> settle_list(bool& late, std::string& contents, std::string& kept_as) override {
        return lease_.settle(late, contents, kept_as);
    }

    std::optional<error> append_to_list(const std::string& name, const file_identity& placed,
                                        std::string_view bytes) override {
        // Only ever the file this run put in the list's place: every open of
        // the name is checked on the descriptor it gave, which is the one
        // written through. A name that leads elsewhere (another file renamed
        // over the list since, a hard link to anyone's file) gets nothing.
        // The copy is opened again through the descriptor kept from its
        // creation, once the name is seen to lead to it: the name itself is
        // never opened, so no other file is opened for writing, even for a
        // moment. Where that cannot be done, the name is opened, and checked.
        auto leads_to_placed = [&] {
            struct stat st;
            if (int code = dir_.stat_name(name, st)) {
                errno = code;
                return false;
            }
            if (S_ISLNK(st.st_mode)) errno = ELOOP;
            else if (!S_ISREG(st.st_mode) || !same_file(st, placed)) errno = ESTALE;
            else return true;
            return false;
        };
        struct stat kept{};
        const bool by_descriptor =
            created_path_.valid() && ::fstat(created_path_.get(), &kept) == 0 && same_file(kept, placed);
        auto open_list = [&](bool for_writing) {
            const int flags = (for_writing ? O_WRONLY | O_APPEND : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
            if (by_descriptor) {
                if (!leads_to_placed()) return -1;
                int fd = reopen(created_path_.get(), flags);
                if (fd >= 0 || errno == EWOULDBLOCK || errno == EAGAIN) return fd;
            }
            int fd = dir_.open_file(name, flags);
            if (fd < 0) return fd;
            struct stat st;
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, placed)) {
                ::close(fd);
                errno = ESTALE;
                return -1;
            }
            return fd;
        };
        int code = list_lease::append(open_list, bytes);
        // Renamed away between the look and the write: the bytes are in the
        // copy, which is no longer the list, and stay kept aside too.
        if ((code == 0 || code == EBUSY) && by_descriptor && !leads_to_placed()) code = errno;
        // A link put in the list's place is not followed (ELOOP), and is
        // another file as much as one renamed there.
        if (code == ESTALE || code == ELOOP || code == ENOENT) {
            error moved{"cannot carry a late write over to the new list", name,
                        code == ENOENT ? "the list's name leads to no file now" : "another file has taken the list's name"};
            moved.elsewhere = true;
            return moved;
        }
        if (code == EBUSY)
            return error{"carried a late write over while another program was writing the list", name,
                         "an entry it was writing may now be split"};
        if (code) return system_error("cannot add to list", name, code);
        return std::nullopt;
    }

    void pause(unsigned milliseconds) override {
        struct timespec t = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }

    std::optional<error> sync_directory() override {
        if (int code = dir_.sync()) return system_error("cannot flush directory", ".", code);
        return std::nullopt;
    }

    std::int64_t current_time() override {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    }

private:
    static bool same_file(const struct stat& st, const file_identity& id) {
        return static_cast<std::uint64_t>(st.st_dev) == id.device && static_cast<std::uint64_t>(st.st_ino) == id.inode;
    }

    // Opens the file fd is open on once more, with flags, by the descriptor
    // and not by any name (Linux's /proc/self/fd); -1 with errno set where
    // that cannot be done.
    static int reopen(int fd, int flags) {
#ifdef O_PATH
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        return ::open(path.c_str(), flags | O_CLOEXEC);
#else
        (void)fd;
        (void)flags;
        errno = ENOSYS;
        return -1;
#endif
    }

    // A run whose lock file was removed or replaced since it was locked no
    // longer keeps another run out of the directory: it stops before it
    // acts on the directory again, leaving the list as it is.
    std::optional<error> lock_lost() const {
        if (!lock_.valid() || dir_.still_locked(lock_)) return std::nullopt;
        error lost{"lost the directory's lock", "",
                   std::string(posix::lock_file_name) +
                       " there was removed or replaced during the run; left as it is; run again"};
        lost.try_again = true;
        return lost;
    }

    // Waits for the flush start_flush began, if any; gives its error number,
    // or 0.
    int finish_early_flush() {
        if (early_flush_.joinable()) early_flush_.join();
        return std::exchange(early_flush_error_, 0);
    }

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

    posix::directory dir_;
    posix::unique_fd lock_;
    posix::unique_fd list_;  // the list last read, kept open to copy its attributes from
    std::vector<uid_t> list_link_owners_;  // of the links followed to the list
    mode_t mode_ = 0600;  // for the file being created, once its attributes are on
    file_identity list_identity_;  // of the list last read
    bool list_read_ = false;       // list_identity_ is set
    // The temporary copy last created: its name, what it is (device and
    // inode), and a descriptor that only names it (O_PATH), to open it by.
    std::string created_name_;
    file_identity created_;
    posix::unique_fd created_path_;
    // Made with the file system, before the process starts any thread. It
    // holds a descriptor of its own on the open list (a duplicate of list_).
    list_lease lease_;
    std::uint64_t written_ = 0;  // bytes written to the file being created
    std::uint64_t started_ = 0;  // bytes of it whose writeback has been started
    std::thread early_flush_;    // of start_flush, while it may run
    int early_flush_error_ = 0;  // its errno; read once it is joined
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

    void show_progress(std::string_view line) override {
        if (!open_terminal()) return;
        // Cut to the terminal's width, so that the carriage return goes back
        // to the line's start and nothing wraps.
        struct winsize size{};
        std::size_t width = ::ioctl(tty_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1u : 79u;
        std::string text = "\r";
        text.append(line.substr(0, width));
        text += "\033[K";
        (void)write_all(tty_fd_, text, "terminal");
    }

private:
    bool open_terminal() {
        if (tty_fd_ == -1) tty_fd_ = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (tty_fd_ < 0) tty_fd_ = -2;  // no terminal, and no retry
        return tty_fd_ >= 0;
    }

    int tty_fd_ = -1;
};

}  // namespace

std::unique_ptr<file_system> make_system_file_system() { return std::make_unique<posix_file_system>(); }
std::unique_ptr<console> make_system_console() { return std::make_unique<posix_console>(); }

}  // namespace quorvane
