// A build without libacl and libattr for its target: ACLs and extended
// attributes are not carried over.
#include "platform/attributes.h"

namespace quorvane {

bool copies_list_attributes() { return false; }

namespace posix {

std::optional<error> copy_attributes(int, int) { return std::nullopt; }

}  // namespace posix
}  // namespace quorvane
