// The usage text as a sysop sees it, written out here independently of the
// program's own copy so a test notices any change to it. Only the version is
// taken from the build, which has it from project() in CMakeLists.txt.
#pragma once

#include <string>

#include "driver/version.h"

namespace quorvane::testing {

inline const std::string expected_usage =
    "\n\nThis program sorts your files.bbs file."
    "\n\nUsage: quorvane <full path to files.bbs type file> {d}"
    "\ne.g.: quorvane c:\\bbsfiles\\windows\\files.bbs"
    "\n      sorts c:\\bbsfiles\\windows\\files.bbs alphabetically"
    "\nwhile: quorvane c:\\bbsfiles\\windows\\files.bbs  d"
    "\n       sorts c:\\bbsfiles\\windows\\files.bbs putting newer files first\nVersion " +
    std::string(program_version);

}  // namespace quorvane::testing
