// POSIX: the tree is walked by directory descriptors, each directory opened
// relative to the one above it with O_NOFOLLOW and O_DIRECTORY.
#include "platform/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

std::string joined(const std::string& path, const std::string& name) {
    if (path.empty() || path.back() == '/') return path + name;
    return path + "/" + name;
}

class tree_walker {
public:
    tree_walker(std::string_view list_name, std::vector<std::string>& lists, std::vector<error>& problems)
        : list_name_(list_name), lists_(lists), problems_(problems) {}

    // Walks the directory open as dir, shown as path.
    void walk(const unique_fd& dir, const std::string& path) {
        struct stat self;
        if (::fstat(dir.get(), &self) != 0) return problem("cannot read directory", path, errno);
        if (!seen_.insert({self.st_dev, self.st_ino}).second) return;
        std::vector<std::string> names;
        if (int code = read_names(dir, names)) return problem("cannot read directory", path, code);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st;
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) problem("cannot look at", joined(path, name), errno);
                continue;  // gone meanwhile
            }
            const std::string child = joined(path, name);
            if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && same_name_any_case(name, list_name_))
                lists_.push_back(child);
            if (S_ISDIR(st.st_mode)) {
                enter(dir, name, child, st, false);
            } else if (S_ISLNK(st.st_mode)) {
                struct stat target;
                if (::fstatat(dir.get(), name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) continue;
                if (st.st_uid != user_ && st.st_uid != target.st_uid) {
                    problems_.push_back({std::string(link_refused_what), child, std::string(link_refused_reason)});
                    continue;
                }
                enter(dir, name, child, target, true);
            }
        }
    }

private:
    void problem(const char* what, const std::string& path, int code) {
        problems_.push_back({what, path, std::strerror(code)});
    }

    // Enters the directory name in dir, which must be the one looked at as
    // expected: a name replaced meanwhile by a link or another directory is
    // not entered.
    void enter(const unique_fd& dir, const std::string& name, const std::string& path, const struct stat& expected,
               bool through_link) {
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW);
        unique_fd sub(::openat(dir.get(), name.c_str(), flags));
        if (!sub.valid()) {
            const int code = errno;
            // A directory made a link, or another kind of file, since it was
            // looked at.
            if (code == ELOOP || code == ENOTDIR)
                return problems_.push_back({"directory changed while the tree was walked", path, "not entered"});
            return problem("cannot read directory", path, code);
        }
        struct stat opened;
        if (::fstat(sub.get(), &opened) != 0) return problem("cannot read directory", path, errno);
        if (opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino)
            return problems_.push_back({"directory changed while the tree was walked", path, "not entered"});
        walk(sub, path);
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
    std::set<std::pair<dev_t, ino_t>> seen_;
    const uid_t user_ = ::geteuid();
};

}  // namespace

std::optional<error> find_lists(const std::string& root, std::string_view name, std::vector<std::string>& lists,
                                std::vector<error>& problems) {
    // The root is entered as a list's directory is: a link on its way is
    // followed under the link rule.
    posix::directory top;
    if (auto err = top.open(root)) return err;
    unique_fd dir(::openat(top.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return error{"cannot read directory", root, std::strerror(errno)};
    tree_walker(name, lists, problems).walk(dir, root);
    return std::nullopt;
}

}  // namespace quorvane
