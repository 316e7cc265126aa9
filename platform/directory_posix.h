// The list's directory on POSIX systems: one descriptor, opened once, that
// every name of a run is taken relative to, so that no rename of a directory
// on the way and no link put in place of one can send a later call elsewhere;
// and the link rule, walked link by link.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/platform.h"

namespace quorvane::posix {

// A file descriptor that is closed with its owner.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// The outcome of walking a name under the link rule.
struct walk_result {
    int code = 0;          // 0, an errno value, or link_refused
    unique_fd directory;   // where the walk ended (invalid: the walk's start)
    std::string shown;     // that directory as reached, for messages
    std::string name;      // the last name there: no symbolic link, or nothing there
    // Owners of the links followed that are not the user running quorvane:
    // each must own what the walk ends at.
    std::vector<uid_t> link_owners;
};
inline constexpr int link_refused = -1;
inline constexpr int lock_file_not_ours = -2;
// A lock file with other hard links: a file elsewhere linked in.
inline constexpr int lock_file_linked = -3;
// A lock file of another user than the runner's, that some program holds
// locked (not necessarily a run), or that none holds.
inline constexpr int lock_file_others_held = -4;
inline constexpr int lock_file_others = -5;
// No lock file, and none can be made: the runner may not write the directory
// (or its file system is read-only), so no copy can be made there either.
inline constexpr int lock_file_cannot_be_made = -6;
inline constexpr const char* lock_file_name = "fls.lck";

class directory {
public:
    // Opens path as the list's directory. Until then it is the current
    // directory.
    std::optional<error> open(const std::string& path);
    int fd() const;

    // Walks name from this directory: each symbolic link on the way, in the
    // name or in a link's text, is followed only when its owner is the user
    // running quorvane or owns what the link leads to; a chain of more than 40
    // links fails with ELOOP.
    walk_result walk(const std::string& name) const;
    // Makes the directory a walk ended in this directory. Returns 0 or the
    // errno value.
    int take(walk_result& walked);

    // Describes the file name leads to, each symbolic link on the way
    // followed under the link rule; a link that the rule refuses, or that
    // leads to nothing, gives link_refused. What a link leads to is
    // remembered for the life of the directory, and the walks of links, all
    // together, look at no more than a million names, so no chain of
    // links keeps a run busy. through_link tells whether name was a link.
    // Returns 0, the errno value, or link_refused. May be called from
    // several threads at once (while the directory is neither opened nor
    // taken meanwhile): the walks of links take turns.
    // With readable set (the list's owner), a link that belongs neither to
    // the user running quorvane nor to that owner is not read at all, not
    // even its text: what reading it shows (its access time) would tell the
    // link's owner which names the list holds. It gives link_refused.
    int stat_in_place(const std::string& name, struct stat& st, bool& through_link,
                      std::optional<uid_t> readable = std::nullopt);

    // The *at calls relative to the directory, with O_CLOEXEC and O_NOFOLLOW
    // added to every open and AT_SYMLINK_NOFOLLOW to every stat. Each returns 0
    // or the errno value (open_file: the descriptor, or -1 with errno set).
    int stat_name(const std::string& name, struct stat& st) const;
    int open_file(const std::string& name, int flags, mode_t mode = 0) const;
    int rename(const std::string& from, const std::string& to) const;
    int remove(const std::string& name) const;
    int list(std::vector<std::string>& names) const;
    int sync() const;
    // Takes the directory's lock without waiting: an exclusive lock (an open
    // file description's own, F_OFD_SETLK) on the lock file lock_file_name,
    // made there if missing, open to its maker alone. Taking it needs the
    // file open for writing, so only the user of the runs that make it (and
    // root) can hold it, and only those who may write the directory can put
    // another file there; a process that may only read the directory cannot
    // stop a run. lock holds it. EWOULDBLOCK when another process has it,
    // lock_file_not_ours when the name holds something no run made (a file
    // with content, a link, another kind of file), lock_file_linked for a
    // file with other hard links, lock_file_others_held or lock_file_others
    // for another user's (owner tells whose), which a run never locks;
    // lock_file_cannot_be_made where there is none and the runner cannot
    // make one; or another errno value.
    int lock(unique_fd& lock, uid_t& owner) const;
    // Whether the lock file's name still leads to the file lock holds: one
    // removed or replaced meanwhile no longer keeps another run out.
    bool still_locked(const unique_fd& lock) const;
    // Lets the lock go: the lock file goes first, if it is still the one
    // locked, so the next run makes a new one.
    void unlock(unique_fd& lock) const;

private:
    unique_fd fd_;
    // Held by stat_in_place while it walks a link: guards the two below.
    std::mutex links_mutex_;
    // By link (device, inode): what it leads to, or nothing when refused.
    std::map<std::pair<dev_t, ino_t>, std::optional<struct stat>> links_seen_;
    std::size_t walk_budget_ = 1'000'000;  // names the walks of stat_in_place may look at
    std::string shown_;  // the directory's name for messages; empty: the current directory
};

// directory::walk from the directory open as dir, shown as dir_shown.
walk_result walk_at(int dir, const std::string& dir_shown, const std::string& name);

// Renames from to to within the directory dir unless to exists (then
// EEXIST); 0 or an errno value.
int rename_new(int dir, const std::string& from, const std::string& to);

// Appends the bytes of the open file fd from offset from to its end to
// into; gives 0 or an errno value.
int read_rest(int fd, off_t from, std::string& into);

}  // namespace quorvane::posix
