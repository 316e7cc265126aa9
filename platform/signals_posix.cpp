// POSIX: the signals a refused write would raise are ignored, so that the
// write fails with an error the rewrite reports and cleans up after.
#include <csignal>

#include "platform/platform.h"

namespace quorvane {

void report_refused_writes_as_errors() {
    // A closed pipe on standard output fails the write with EPIPE instead of
    // ending the run between writing and renaming.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit (ulimit -f) fails with EFBIG instead
    // of ending the run with the temporary copy left behind.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace quorvane
