// The list's lease where the system has no leases: nothing is watched, and
// only the checks of size and times before the rename guard the list. After
// the rename, the replaced file is still looked at once, so a write that came
// in the last instant is carried over all the same.
#include "platform/lease.h"
#include "platform/directory_posix.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>
#include <unistd.h>

namespace quorvane {

list_lease::list_lease() = default;
list_lease::~list_lease() { drop(); }

void list_lease::watch_for_breaks() {}
void list_lease::release_locked() {}

list_lease::taken list_lease::take(int fd, const file_identity& read_as) {
    drop();
    fd_ = fd;
    read_as_ = read_as;
    return taken::unavailable;
}

bool list_lease::map_text(int, std::size_t, byte_buffer&) { return false; }

list_watch list_lease::state() { return list_watch::none; }

int list_lease::commit(const std::function<int()>& rename) { return rename(); }

std::optional<error> list_lease::settle(bool& late, std::string& contents, std::string& kept_as) {
    late = false;
    contents.clear();
    kept_as.clear();
    if (fd_ < 0) return std::nullopt;
    struct stat st;
    late = ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != read_as_.size;
    if (late)
        if (int code = posix::read_rest(fd_, 0, contents)) {
            error e{"cannot read replaced list", "", std::strerror(code)};
            drop();
            return e;
        }
    drop();
    return std::nullopt;
}

int list_lease::put_in_place(int dir, const std::string& from, const std::string& to, const file_identity&,
                             const file_identity& placed, written_to_copy& meanwhile) {
    meanwhile = {};
    // Without an exchange only the look before the rename can tell another
    // file under the copy's name.
    struct stat st;
    if (::fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (static_cast<std::uint64_t>(st.st_dev) != placed.device || static_cast<std::uint64_t>(st.st_ino) != placed.inode)
        return copy_not_ours;
    // Another file may take the copy's name between the look and the rename.
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return errno;
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uint64_t>(st.st_dev) != placed.device || static_cast<std::uint64_t>(st.st_ino) != placed.inode)
        return copy_replaced;
    return 0;
}

int list_lease::append(const std::function<int(bool)>& open_list, std::string_view bytes) {
    int fd = open_list(true);
    if (fd < 0) return errno;
    int result = 0;
    while (!bytes.empty() && result == 0) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = errno;
        else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (result == 0 && ::fsync(fd) != 0) result = errno;
    ::close(fd);
    return result;
}

void list_lease::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace quorvane
