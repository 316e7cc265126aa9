// POSIX: work side by side in forked processes, each handing its result back
// through a pipe; the stop signals blocked and taken from a signalfd (Linux)
// or as pending signals.
#include "platform/side_by_side.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <map>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/signalfd.h>
#endif

#include "platform/directory_posix.h"

namespace quorvane {

namespace {

using posix::unique_fd;

// The one set that blocking, signalfd and sigtimedwait share, so a signal that is blocked is also
// one that gets collected.
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Zero until a stop signal is collected, then fixed: later ones are still drained but do not
// replace it.
int first_stop = 0;
// Guards take_pending, which must not collect signals before hold_stop_signals has blocked them.
bool held = false;
#ifdef __linux__
// Stays -1 until hold_stop_signals, and after it if signalfd fails; the timeout of the poll in
// wait_one then bounds the delay.
int signal_fd = -1;
#endif

// Takes a stop signal that is pending, without waiting.
void take_pending() {
    if (!held) return;
    sigset_t set = stop_set();
    struct timespec now = {0, 0};
    for (int got; (got = ::sigtimedwait(&set, nullptr, &now)) > 0;)
        if (first_stop == 0) first_stop = got;
}

// A pipe may take only part of a large result, so the write resumes at done; it blocks while the
// pipe is full, until wait_one reads. An empty result writes nothing and succeeds.
bool write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class process_pool final : public side_by_side {
public:
    // Past the stop, because otherwise wait_one would return at once after a signal and this loop
    // would never empty the map.
    ~process_pool() override {
        while (!children_.empty()) (void)wait_one(true);
    }

    bool start(std::size_t id, const std::function<std::string()>& work) override {
        int ends[2];
        if (::pipe(ends) != 0) return false;
        // Both ends are owned from here, so a failed fork closes them. In the parent, to closes on
        // return, which leaves the child's copy to signal the end of the result when it closes.
        unique_fd from(ends[0]), to(ends[1]);
        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            from = unique_fd();
            std::string result;
            int status = 0;
            try {
                result = work();
            } catch (...) {
                status = 1;  // the result is lost; the caller says so
            }
            if (status == 0 && !write_all(to.get(), result)) status = 1;
            // No destructor of the starting process's objects runs here, and
            // nothing of its buffers is written twice.
            ::_exit(status);
        }
        child c;
        c.id = id;
        c.pid = pid;
        c.from = std::move(from);
        // The key is read before c is moved from: std::move is only a cast, and the move happens
        // inside emplace.
        children_.emplace(c.from.get(), std::move(c));
        return true;
    }

    std::optional<finished> wait_one(bool past_stop) override {
        while (!children_.empty()) {
            take_pending();
            if (first_stop && !past_stop) return std::nullopt;
            std::vector<struct pollfd> watched;
            for (auto& [fd, c] : children_) watched.push_back({fd, POLLIN, 0});
#ifdef __linux__
            if (signal_fd >= 0) watched.push_back({signal_fd, POLLIN, 0});
#endif
            // Without a signalfd a stop signal is seen within a tenth of a
            // second.
            int ready = ::poll(watched.data(), watched.size(), 100);
            // After EINTR or a timeout every revents is still 0, so the loop below skips them all
            // and the signals are checked again.
            if (ready < 0 && errno != EINTR) return std::nullopt;
            for (const struct pollfd& w : watched) {
                if (w.revents == 0) continue;
                auto it = children_.find(w.fd);
                // Only signal_fd is watched without being a key of children_.
                if (it == children_.end()) {
                    drain_signal_fd();
                    continue;
                }
                char buffer[65536];
                // One read for each ready child in a round, so a long result does not hold up the
                // others.
                ssize_t n = ::read(w.fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n > 0) {
                    it->second.result.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                // End of file or a read error ends this child. Returning at once matters, as the
                // iterator is gone; other ready pipes keep their data for the next call.
                return end_child(it);
            }
        }
        return std::nullopt;
    }

    std::size_t running() const override { return children_.size(); }

private:
    struct child {
        std::size_t id = 0;
        pid_t pid = -1;
        unique_fd from;
        std::string result;
    };

    static void drain_signal_fd() {
#ifdef __linux__
        struct signalfd_siginfo info;
        while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            if (first_stop == 0) first_stop = static_cast<int>(info.ssi_signo);
#endif
    }

    finished end_child(std::map<int, child>::iterator it) {
        // Moved out before the erase, which destroys the map's element.
        child c = std::move(it->second);
        children_.erase(it);
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        finished done;
        done.id = c.id;
        done.result = std::move(c.result);
        // Lost covers death by a signal and the status 1 of start, for work that threw or a write
        // that failed; result may then be partial.
        done.lost = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        return done;
    }

    std::map<int, child> children_;  // by the descriptor its result comes from
};

}  // namespace

std::unique_ptr<side_by_side> make_side_by_side() { return std::make_unique<process_pool>(); }

std::uint64_t planned_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string directory_identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "path " + path;
    // The colon keeps pairs apart: 1 and 23 give "1:23", 12 and 3 give "12:3".
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string real_directory_identity(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string directory = real;
    std::free(real);
    // Cuts the last name and keeps the slash: "/a/b/list" becomes "/a/b/", and "/list" becomes
    // "/".
    directory.resize(directory.rfind('/') + 1);
    struct stat st;
    if (::stat(directory.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void hold_stop_signals() {
    // Threads and forked children inherit the mask, so a thread started earlier would still take
    // the signal and end the process.
    sigset_t set = stop_set();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    held = true;
#ifdef __linux__
    // Non-blocking, since the loops that drain it stop when a read finds nothing.
    signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
#endif
}

int stop_signal() {
    take_pending();
#ifdef __linux__
    if (signal_fd >= 0) {
        struct signalfd_siginfo info;
        while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            if (first_stop == 0) first_stop = static_cast<int>(info.ssi_signo);
    }
#endif
    return first_stop;
}

std::string stop_signal_name(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal);
}

}  // namespace quorvane
