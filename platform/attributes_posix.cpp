// ACLs and extended attributes, copied with the libraries made for it:
// libacl's perm_copy_fd and libattr's attr_copy_fd.
#include "platform/attributes.h"

#include <cerrno>
#include <cstring>

#include <acl/libacl.h>
#include <attr/libattr.h>

namespace quorvane {

bool copies_list_attributes() { return true; }

namespace posix {

namespace {

bool not_supported(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS; }

}  // namespace

std::optional<error> copy_attributes(int from, int to) {
    // No error context: failures are returned, and only the driver prints.
    // perm_copy_fd sets the permission bits from the ACL, or from the mode
    // alone where there is none, so it is the last word on them.
    errno = 0;
    if (::perm_copy_fd("list", from, "temporary copy", to, nullptr) != 0 && !not_supported(errno))
        return error{"cannot copy access control list to temporary copy", "", std::strerror(errno ? errno : EIO)};
    errno = 0;
    if (::attr_copy_fd("list", from, "temporary copy", to, nullptr, nullptr) != 0 && !not_supported(errno))
        return error{"cannot copy extended attributes to temporary copy", "", std::strerror(errno ? errno : EIO)};
    return std::nullopt;
}

}  // namespace posix
}  // namespace quorvane
