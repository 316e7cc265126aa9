// Letting go of a replaced list without waiting for its blocks to be freed.
#pragma once

#include "platform/directory_posix.h"

namespace quorvane::posix {

// Closes file. When it is the last descriptor of a large file that no
// longer has a name (the list a rewrite has replaced), the close frees the
// file's blocks, which on ext4 takes some 30 ms for 70 MB: the list is in
// place and flushed by then, but the caller would wait. Such a descriptor
// goes to a short-lived process of its own, which closes it once this
// process has closed its own, and holds nothing else: no lock, no directory,
// no terminal. Falls back to closing it here.
void release_replaced(unique_fd file);

}  // namespace quorvane::posix
