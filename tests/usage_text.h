// The usage text as a sysop sees it, written out here independently of the
// program's own copy so a test notices any change to it.
#pragma once

#include <string>

namespace quorvane::testing {

inline const std::string expected_usage =
    "\n\nThis program sorts your files.bbs file."
    "\n\nUsage: quorvane <full path to files.bbs type file> {d}"
    "\ne.g.: quorvane c:\\bbsfiles\\windows\\files.bbs"
    "\n      sorts c:\\bbsfiles\\windows\\files.bbs alphabetically"
    "\nwhile: quorvane c:\\bbsfiles\\windows\\files.bbs  d"
    "\n       sorts c:\\bbsfiles\\windows\\files.bbs putting newer files first\nVersion 1.00";

}  // namespace quorvane::testing
