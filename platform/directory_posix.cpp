// The list's directory descriptor, its *at calls and the link rule.
#include "platform/directory_posix.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::posix {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

unique_fd::~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
}

int unique_fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// Directories on the way are only searched, never read: where the system has
// O_PATH they are opened with it, so a directory that may be searched but
// not read can still be passed through.
#ifdef O_PATH
constexpr int way_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int way_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

constexpr int max_links = 40;

// The name of a directory as a walk reaches it, for messages: the path the
// user gave (whose parent is not known without looking) and the names
// entered below it.
struct shown_path {
    std::string base;
    std::vector<std::string> parts;

    void enter(const std::string& name) { parts.push_back(name); }
    void up() {
        if (!parts.empty() && parts.back() != "..")
            parts.pop_back();
        else
            parts.push_back("..");
    }
    void root() {
        base.assign(1, '/');  // not = "/": GCC 12 warns wrongly (-Wrestrict) about that
        parts.clear();
    }
    std::string text() const {
        std::string path = base;
        for (const std::string& p : parts) {
            if (!path.empty() && path.back() != '/') path += '/';
            path += p;
        }
        return path;
    }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads the text of the link that fd (opened on the link itself) or, without
// O_PATH, name in dir is.
int read_link(int dir, const std::string& name, int fd, std::string& text) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = fd >= 0 ? ::readlinkat(fd, "", buffer.data(), buffer.size())
                            : ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            text.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

class walker {
public:
    explicit walker(bool trust_root = false, std::size_t* budget = nullptr, std::optional<uid_t> readable = std::nullopt)
        : trust_root_(trust_root), budget_(budget), readable_(readable) {}

    std::vector<uid_t> owners;

    // Walks path from dir, which it replaces by the directory the walk ends
    // in; name becomes the last name there, which is no symbolic link.
    int walk(unique_fd& dir, shown_path& shown, std::string_view path, std::string& name) {
        if (path.empty()) return ENOENT;
        if (path.front() == '/') {
            unique_fd root(::open("/", way_flags));
            if (!root.valid()) return errno;
            dir = std::move(root);
            shown.root();
        }
        std::vector<std::string> parts;
        for (std::size_t at = 0; at <= path.size();) {
            std::size_t end = path.find('/', at);
            if (end == std::string_view::npos) end = path.size();
            std::string_view part = path.substr(at, end - at);
            if (!part.empty() && part != ".") parts.emplace_back(part);
            at = end + 1;
        }
        // A trailing separator asks for a directory: the walk ends in it.
        if (parts.empty() || path.back() == '/') parts.emplace_back(".");

        // Every name looked at costs a system call or two: a walk, and the
        // walks of a run, are bounded, so no chain of links keeps a run busy.
        if (!spend(parts.size())) return ELOOP;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string& part = parts[i];
            unique_fd next;
            if (part == "..") {
                next = unique_fd(::openat(dir.get(), "..", way_flags));
                if (!next.valid()) return errno;
                shown.up();
            } else {
                struct stat st;
                if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
                std::string entered = part;
                struct stat expected = st;
                if (S_ISLNK(st.st_mode)) {
                    // A link on the way answers for the directory it leads
                    // to, checked here; the file the walk ends at is not its.
                    const std::size_t kept = owners.size();
                    if (int code = follow(dir, shown, part, entered, expected)) return code;
                    owners.resize(kept);
                }
                next = unique_fd(::openat(dir.get(), entered.c_str(), way_flags | O_NOFOLLOW));
                if (!next.valid()) return errno;
                // What was opened must be what was looked at, or the rule
                // was checked against another directory.
                struct stat opened;
                if (::fstat(next.get(), &opened) != 0) return errno;
                if (!same_file(opened, expected)) return link_refused;
                shown.enter(entered);
            }
            dir = std::move(next);
        }

        name = parts.back();
        if (name == "." || name == "..") return 0;
        struct stat st;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string last = name;
        return follow(dir, shown, last, name, st);
    }

private:
    // Follows the link named link in dir under the owner rule: dir, shown and
    // name become where its text leads, and target what is there (left as it
    // is when nothing is).
    int follow(unique_fd& dir, shown_path& shown, const std::string& link, std::string& name, struct stat& target) {
        if (++links_ > max_links) return ELOOP;
        // The link is opened itself, so its owner and its text come from one
        // and the same link even if another is renamed over it meanwhile.
        struct stat st;
        std::string text;
#ifdef O_PATH
        unique_fd self_fd(::openat(dir.get(), link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!self_fd.valid()) return errno;
        if (::fstat(self_fd.get(), &st) != 0) return errno;
        if (!S_ISLNK(st.st_mode)) return link_refused;  // replaced by another kind of file meanwhile
        if (!may_read(st.st_uid)) return link_refused;
        if (int code = read_link(-1, link, self_fd.get(), text)) return code;
#else
        if (::fstatat(dir.get(), link.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (!may_read(st.st_uid)) return link_refused;
        if (int code = read_link(dir.get(), link, -1, text)) return code;
#endif
        unique_fd there(::openat(dir.get(), ".", way_flags));
        if (!there.valid()) return errno;
        shown_path shown_there = shown;
        if (int code = walk(there, shown_there, text, name)) return code;
        struct stat found;
        if (::fstatat(there.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!trusted(st.st_uid) && st.st_uid != found.st_uid) return link_refused;
            target = found;
        } else if (errno != ENOENT) {
            return errno;
        } else if (!trusted(st.st_uid)) {
            // Nothing there has an owner to match: only the user's own link
            // may lead to where nothing is yet.
            return link_refused;
        }
        if (st.st_uid != user_) owners.push_back(st.st_uid);
        dir = std::move(there);
        shown = std::move(shown_there);
        return 0;
    }

    bool trusted(uid_t owner) const { return owner == user_ || (trust_root_ && owner == 0); }
    bool may_read(uid_t owner) const { return !readable_ || trusted(owner) || owner == *readable_; }

    bool spend(std::size_t names) {
        if (names > max_names_per_walk - walked_) return false;
        walked_ += names;
        if (!budget_) return true;
        if (names > *budget_) return false;
        *budget_ -= names;
        return true;
    }

    static constexpr std::size_t max_names_per_walk = 4096;

    uid_t user_ = ::geteuid();
    bool trust_root_;
    std::size_t* budget_;
    std::optional<uid_t> readable_;
    std::size_t walked_ = 0;
    int links_ = 0;
};

}  // namespace

std::optional<error> directory::open(const std::string& path) {
    // The caller's path is walked like a link's text, so a link on it that
    // the area's user put there is not followed. root's own links are
    // trusted here, as the system's are (/var/run and the like).
    unique_fd dir(::openat(AT_FDCWD, ".", way_flags));
    if (!dir.valid()) return error{"cannot enter directory", path, std::strerror(errno)};
    walker w(true);
    shown_path shown;
    std::string last;
    int code = path.empty() ? ENOENT : w.walk(dir, shown, path + "/", last);
    if (code == link_refused) return error{std::string(link_refused_what), path, std::string(link_refused_reason)};
    if (code != 0) return error{"cannot enter directory", path, std::strerror(code)};
    unique_fd fd(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return error{"cannot enter directory", path, std::strerror(errno)};
    fd_ = std::move(fd);
    shown_ = path;
    return std::nullopt;
}

int directory::fd() const { return fd_.valid() ? fd_.get() : AT_FDCWD; }

walk_result directory::walk(const std::string& name) const { return walk_at(fd(), shown_, name); }

walk_result walk_at(int dir, const std::string& dir_shown, const std::string& name) {
    walk_result result;
    unique_fd start(::openat(dir, ".", way_flags));
    if (!start.valid()) {
        result.code = errno;
        return result;
    }
    walker w;
    shown_path shown{dir_shown, {}};
    result.code = w.walk(start, shown, name, result.name);
    result.directory = std::move(start);
    result.shown = shown.text();
    result.link_owners = std::move(w.owners);
    return result;
}

int directory::take(walk_result& walked) {
    // A directory on the way was opened only to be searched: the list's
    // directory is read, locked and flushed, so it is opened again for that.
    unique_fd fd(::openat(walked.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    fd_ = std::move(fd);
    shown_ = walked.shown;
    return 0;
}

int directory::stat_in_place(const std::string& name, struct stat& out, bool& through_link,
                             std::optional<uid_t> readable) {
    struct stat st;
    through_link = false;
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) {
        out = st;
        return 0;
    }
    through_link = true;
    // One walk at a time: each spends from the one budget, and a link is
    // walked once, whichever thread meets it first.
    std::lock_guard<std::mutex> lock(links_mutex_);
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    auto known = links_seen_.find(key);
    if (known == links_seen_.end()) {
        std::optional<struct stat> found;
        unique_fd start(::openat(fd(), ".", way_flags));
        if (start.valid()) {
            walker w(false, &walk_budget_, readable);
            shown_path shown{shown_, {}};
            std::string last;
            struct stat end;
            if (w.walk(start, shown, name, last) == 0 &&
                ::fstatat(start.get(), last.c_str(), &end, AT_SYMLINK_NOFOLLOW) == 0)
                found = end;
        }
        known = links_seen_.emplace(key, found).first;
    }
    if (!known->second) return link_refused;
    out = *known->second;
    return 0;
}

int directory::stat_name(const std::string& name, struct stat& st) const {
    return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int directory::open_file(const std::string& name, int flags, mode_t mode) const {
    return ::openat(fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int directory::rename(const std::string& from, const std::string& to) const {
    return ::renameat(fd(), from.c_str(), fd(), to.c_str()) == 0 ? 0 : errno;
}

int directory::remove(const std::string& name) const { return ::unlinkat(fd(), name.c_str(), 0) == 0 ? 0 : errno; }

int directory::list(std::vector<std::string>& names) const {
    // A descriptor of its own, so the reading position is not shared.
    int fd = ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int code = errno;
        ::close(fd);
        return code;
    }
    names.clear();
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int code = errno;
    ::closedir(dir);
    return code;
}

int directory::sync() const {
    unique_fd fd(::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int directory::lock(unique_fd& lock, uid_t& owner) const {
    // A lock on the directory itself (flock) can be had by anyone who may
    // open it, readers too; a write lock needs a descriptor open for
    // writing, which only the lock file's owner gets.
    for (int tries = 0; tries < 100; ++tries) {
        unique_fd file(::openat(fd(), lock_file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                0600));
        if (!file.valid()) {
            const int code = errno;
            if (code == ELOOP) return lock_file_not_ours;
            if (code == EACCES || code == EROFS) {
                // Only a directory the runner may not write goes without a
                // lock: there no one of this user can make or remove
                // anything. Anywhere else the refusal came from a lock file
                // of another user, which may have gone since: the open is
                // tried again, and one still refused is theirs.
                if (::faccessat(fd(), ".", W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
                    return lock_file_cannot_be_made;
                struct stat there;
                if (::fstatat(fd(), lock_file_name, &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
            }
            return code;
        }
        struct stat st;
        if (::fstat(file.get(), &st) != 0) return errno;
        // Always an empty plain file: one with content is someone's own.
        if (!S_ISREG(st.st_mode) || st.st_size != 0) return lock_file_not_ours;
        // Removed by the run that held it since the open: looked up again.
        if (st.st_nlink == 0) continue;
        // A run's lock file has one name. Another link is some other file
        // (a lock of the system's, say), which locking would hold up.
        if (st.st_nlink > 1) return lock_file_linked;
        // Another user's: locked by whatever program of theirs holds it, or
        // left behind, never taken over (its owner could link it elsewhere
        // or hold it with any program).
        if (st.st_uid != ::geteuid()) {
            owner = st.st_uid;
            struct flock probe{};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            if (::fcntl(file.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return lock_file_others_held;
            return lock_file_others;
        }
        struct flock whole{};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(file.get(), F_OFD_SETLK, &whole) != 0)
            return errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : errno;
        // The run that held it may have removed its file between the open
        // and the lock: the lock counts only on the file the name holds.
        struct stat named;
        if (::fstatat(fd(), lock_file_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino) {
            lock = std::move(file);
            return 0;
        }
    }
    return EWOULDBLOCK;
}

bool directory::still_locked(const unique_fd& lock) const {
    struct stat held, named;
    return lock.valid() && ::fstat(lock.get(), &held) == 0 &&
           ::fstatat(fd(), lock_file_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

void directory::unlock(unique_fd& lock) const {
    if (!lock.valid()) return;
    struct stat held, named;
    if (::fstat(lock.get(), &held) == 0 && ::fstatat(fd(), lock_file_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        (void)::unlinkat(fd(), lock_file_name, 0);
    lock = unique_fd();
}

int rename_new(int dir, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
    // Where the file system cannot: a second name, which is never made over
    // another file, then the first one goes.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    return ::unlinkat(dir, from.c_str(), 0) == 0 ? 0 : errno;
}

int read_rest(int fd, off_t from, std::string& into) {
    for (off_t at = from;;) {
        char buffer[1 << 16];
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        into.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace quorvane::posix
