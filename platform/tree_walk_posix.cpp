// POSIX: the tree is walked by directory descriptors, each directory opened
// relative to the one above it with O_NOFOLLOW and O_DIRECTORY.
#include "platform/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory_posix.h"

namespace quorvane {

namespace {

using posix::unique_fd;

bool same_name_any_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Deeper than this below the tree's top a directory is not walked: each
// level holds a descriptor while the walk is under it, and a run walks a
// list's path of at most 4096 names, the top's own among them.
constexpr std::size_t max_depth = 4000;

class tree_walker {
public:
    tree_walker(std::string_view list_name, std::vector<std::string>& lists, std::vector<error>& problems,
                const std::function<bool()>& stopped)
        : list_name_(list_name), lists_(lists), problems_(problems), stopped_(stopped) {}

    // Walks the tree whose top is open as dir, shown as path, depth first,
    // by a stack of its own: one level for each directory the walk is under,
    // with its descriptor and its names. The path of the directory in hand
    // is kept once, grown and cut as the walk goes down and up.
    void walk(unique_fd dir, const std::string& path) {
        path_ = path;
        push(std::move(dir));
        while (!stack_.empty()) {
            level& here = stack_.back();
            if (here.next == 0 && stopped_ && stopped_()) return;
            if (here.next == here.names.size()) {
                stack_.pop_back();
                if (!stack_.empty()) path_.resize(stack_.back().path_size);
                continue;
            }
            // Its own copy: entering a directory grows the stack under here.
            const std::string name = std::move(here.names[here.next++]);
            const int fd = here.fd.get();
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) problem("cannot look at", child(name), errno);
                continue;  // gone meanwhile
            }
            if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && same_name_any_case(name, list_name_))
                lists_.push_back(child(name));
            if (S_ISDIR(st.st_mode)) {
                enter(fd, name, st);
            } else if (S_ISLNK(st.st_mode)) {
                struct stat target;
                if (::fstatat(fd, name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) continue;
                follow(fd, name);
            }
        }
    }

private:
    struct level {
        unique_fd fd;
        std::vector<std::string> names;  // in byte order
        std::size_t next = 0;            // the next name to look at
        std::size_t path_size = 0;       // the length of its path in path_
    };

    std::string child(const std::string& name) const {
        std::string path = path_;
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
        return path;
    }

    void problem(const char* what, const std::string& path, int code) {
        problems_.push_back({what, path, std::strerror(code)});
    }

    // Makes the directory open as dir, whose path is path_, the one in hand,
    // unless it was walked already (a link or a mount that loops back) or
    // cannot be read.
    void push(unique_fd dir) {
        struct stat self;
        if (::fstat(dir.get(), &self) != 0) return pop_path(errno);
        if (!seen_.insert({self.st_dev, self.st_ino}).second) return pop_path(0);
        level next;
        if (int code = read_names(dir, next.names)) return pop_path(code);
        std::sort(next.names.begin(), next.names.end());
        next.fd = std::move(dir);
        next.path_size = path_.size();
        stack_.push_back(std::move(next));
    }

    // A directory not walked after all: its path is cut off again, after
    // the problem, if any, is named.
    void pop_path(int code) {
        if (code) problem("cannot read directory", path_, code);
        if (!stack_.empty()) path_.resize(stack_.back().path_size);
    }

    // Whether a directory below the one in hand may be walked; the path_
    // has been grown to name it.
    bool within_depth() {
        if (stack_.size() <= max_depth) return true;
        problems_.push_back({"cannot walk directory", path_,
                             "more than " + std::to_string(max_depth) + " levels below the top of the tree"});
        path_.resize(stack_.back().path_size);
        return false;
    }

    void grow_path(const std::string& name) {
        if (!path_.empty() && path_.back() != '/') path_ += '/';
        path_ += name;
    }

    // Enters the directory name in dir, which must be the one looked at as
    // expected: a name replaced meanwhile by a link or another directory is
    // not entered.
    void enter(int dir, const std::string& name, const struct stat& expected) {
        grow_path(name);
        if (!within_depth()) return;
        unique_fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!sub.valid()) {
            const int code = errno;
            // A directory made a link, or another kind of file, since it was
            // looked at.
            if (code == ELOOP || code == ENOTDIR) return changed();
            return pop_path(code);
        }
        struct stat opened;
        if (::fstat(sub.get(), &opened) != 0) return pop_path(errno);
        if (opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino) return changed();
        push(std::move(sub));
    }

    // Follows the link name in dir to the directory it leads to under the
    // rule a list's path is walked by: every link of the chain is followed
    // only when its owner is the user running quorvane or the owner of what
    // it leads to, and each link's owner that is not the user must own the
    // directory the chain ends at.
    void follow(int dir, const std::string& name) {
        std::string shown = path_;
        grow_path(name);
        if (!within_depth()) return;
        posix::walk_result walked = posix::walk_at(dir, shown, name + "/");
        if (walked.code == posix::link_refused) return refused();
        if (walked.code != 0) return pop_path(walked.code);
        struct stat end;
        if (::fstat(walked.directory.get(), &end) != 0) return pop_path(errno);
        for (uid_t owner : walked.link_owners)
            if (owner != end.st_uid) return refused();
        unique_fd sub(::openat(walked.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!sub.valid()) return pop_path(errno);
        push(std::move(sub));
    }

    void changed() {
        problems_.push_back({"directory changed while the tree was walked", path_, "not entered"});
        pop_path(0);
    }

    void refused() {
        problems_.push_back({std::string(link_refused_what), path_, std::string(link_refused_reason)});
        pop_path(0);
    }

    static int read_names(const unique_fd& dir, std::vector<std::string>& names) {
        // A descriptor of its own for the listing: closedir closes it.
        int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            int code = errno;
            ::close(fd);
            return code;
        }
        int code = 0;
        for (;;) {
            errno = 0;
            struct dirent* entry = ::readdir(listing);
            if (!entry) {
                code = errno;
                break;
            }
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(listing);
        return code;
    }

    std::string_view list_name_;
    std::vector<std::string>& lists_;
    std::vector<error>& problems_;
    const std::function<bool()>& stopped_;
    std::vector<level> stack_;
    std::string path_;  // the directory in hand's, or one about to be entered
    std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

std::optional<error> find_lists(const std::string& root, std::string_view name, std::vector<std::string>& lists,
                                std::vector<error>& problems, const std::function<bool()>& stopped) {
    // The root is entered as a list's directory is: a link on its way is
    // followed under the link rule.
    posix::directory top;
    if (auto err = top.open(root)) return err;
    unique_fd dir(::openat(top.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return error{"cannot read directory", root, std::strerror(errno)};
    tree_walker(name, lists, problems, stopped).walk(std::move(dir), root);
    return std::nullopt;
}

}  // namespace quorvane
