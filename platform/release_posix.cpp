#include "platform/release_posix.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::posix {

namespace {

// Below this a close costs less than the processes would.
constexpr off_t worth_a_process = 16 << 20;

// Closes every descriptor but keep and keep_too. Only calls a child of a
// process with threads may make.
void close_all_but(int keep, int keep_too) {
    const unsigned low = static_cast<unsigned>(keep < keep_too ? keep : keep_too);
    const unsigned high = static_cast<unsigned>(keep < keep_too ? keep_too : keep);
#ifdef SYS_close_range
    auto close_range = [](unsigned first, unsigned last) {
        return first > last || ::syscall(SYS_close_range, first, last, 0u) == 0;
    };
    if ((low == 0 || close_range(0, low - 1)) && close_range(low + 1, high - 1) && close_range(high + 1, ~0u))
        return;
#endif
    struct rlimit limit;
    unsigned most = 1 << 16;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < most)
        most = static_cast<unsigned>(limit.rlim_cur);
    for (unsigned fd = 0; fd < most; ++fd)
        if (fd != low && fd != high) (void)::close(static_cast<int>(fd));
}

}  // namespace

void release_replaced(unique_fd file) {
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || st.st_nlink != 0 || st.st_size < worth_a_process) return;
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return;
    // Two forks, so the process that closes the file is nobody's child to
    // wait for: this one waits for the first, which ends at once.
    const pid_t child = ::fork();
    if (child == 0) {
        // Everything else is let go before this process ends, so that by the
        // time the run goes on nothing but the file is held: not the
        // directory's lock, not a caller's pipe.
        close_all_but(file.get(), done[0]);
        if (::fork() != 0) ::_exit(0);
        // Bounded, should anything keep the other end open.
        struct pollfd told = {done[0], POLLIN, 0};
        while (::poll(&told, 1, 10000) < 0 && errno == EINTR) {
        }
        ::close(file.get());
        ::_exit(0);
    }
    ::close(done[0]);
    if (child > 0)
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    // Closed here before the other process is told to close its own, so
    // that its close is the last.
    file = unique_fd();
    ::close(done[1]);
}

}  // namespace quorvane::posix
