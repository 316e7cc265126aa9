// Carrying the list's access ACL and extended attributes over to the file
// that replaces it (POSIX systems).
#pragma once

#include <optional>

#include "platform/platform.h"

namespace quorvane::posix {

// Copies the access ACL and the extended attributes of the file open as from
// to the file open as to. A file system that has none, or does not support
// them, is no failure; any other failure is returned with what failed and the
// system's reason, its file left for the caller to fill in.
std::optional<error> copy_attributes(int from, int to);

}  // namespace quorvane::posix
