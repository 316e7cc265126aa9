// Finding the lists of a tree of areas, for a pass over all of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quorvane {

// Walks the tree under root, depth first, the names of each directory in
// byte order, and adds to lists the path (root, then the names) of every
// regular file or symbolic link whose name is name in any case of its ASCII
// letters. Each directory is opened relative to the one above it, by a name
// that is no link, and must be the directory that was looked at: one that
// another program renames or replaces by a link meanwhile is not entered,
// and the walk never leaves the tree that way. A symbolic link to a
// directory is entered only when every link of its chain passes the rule a
// list's path is walked by: its owner is the user running quorvane or the
// owner of what it leads to; a directory already entered (a
// link or a mount that loops back) is not entered again. A directory that
// cannot be read, or is not entered, is added to problems with the reason,
// and the walk goes on; so is one more than 4000 levels below root. The walk
// ends early, with the lists found so far, once stopped (when given) says so;
// it is asked as each directory
// is begun. Fails only when root cannot be entered.
std::optional<error> find_lists(const std::string& root, std::string_view name, std::vector<std::string>& lists,
                                std::vector<error>& problems, const std::function<bool()>& stopped = {});

}  // namespace quorvane
