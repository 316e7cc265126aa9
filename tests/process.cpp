/*
 * Forks a child, applies the options to it and executes the quorvane binary there, while the
 * parent gathers its output. The parent polls both pipes and the terminal together until each has
 * closed, then reaps the child and turns its wait status into one number. When a while_stopped
 * callback is given, the same loop also rereads the strace log, runs the callback once a stop
 * shows up there, and continues the stopped process.
 */
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace quorvane::testing {

std::string quorvane_binary() { return QUORVANE_BINARY; }

std::vector<std::string> quorvane_command() {
    // The macro stands inside the braces, so it can supply several words separated by commas, or
    // none, which leaves the binary's path alone.
    std::vector<std::string> command = {QUORVANE_EMULATOR};
    command.push_back(quorvane_binary());
    return command;
}

// The limit is tried in a forked child, so the test process keeps its own. For a limit of 512 MiB
// the child asks for 1 GiB: exit status 0 means refused, 1 means granted and 2 means the limit
// could not be set. Only 0 gives true.
bool address_space_limit_holds(std::size_t limit) {
    pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit held = {limit, limit};
        if (::setrlimit(RLIMIT_AS, &held) != 0) _exit(2);
        // Twice the limit in one piece: refused wherever the limit holds.
        void* block = ::mmap(nullptr, 2 * limit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        _exit(block == MAP_FAILED ? 0 : 1);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

bool strace_can_trace() {
    // Being static, the probe runs once per test process and later calls reuse its answer.
    static const bool can = std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
    return can;
}

namespace {

// The process strace reports stopped by a SIGSTOP, or 0 while there is none.
pid_t stopped_by_strace(const std::string& log) {
    std::ifstream in(log);
    // With -f and -o, strace begins each line with the process number, and atol stops at the first
    // byte that is no digit: "1234 --- stopped by SIGSTOP ---" gives 1234. A log that does not
    // exist yet gives 0.
    for (std::string line; std::getline(in, line);)
        if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) return static_cast<pid_t>(std::atol(line.c_str()));
    return 0;
}

// The first child of a process, or 0.
pid_t first_child(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long child = 0;
    in >> child;
    return static_cast<pid_t>(child);
}

// Runs in the forked child and never returns: it exits with 126 when a checked setup step fails
// and with 127 when the program cannot be executed.
[[noreturn]] void exec_child(const std::vector<std::string>& args, const process_options& options, int out_fd,
                             int err_fd) {
    if (!options.with_terminal) ::setsid();  // no controlling terminal at all
    // Keep the terminal open for the child's lifetime: a terminal nobody holds
    // reads as hung up, and the parent would close it under the child.
    else if (::dup(0) < 0) _exit(126);
    if (options.user >= 0) {
        const auto id = static_cast<uid_t>(options.user);
        // The user goes last, since after giving up root the process could no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) _exit(126);
    }
    if (::chdir(options.directory.c_str()) != 0) _exit(126);
    // Resource limits survive exec, so they also hold strace, the prefix words and the emulator
    // when these are used.
    if (options.address_space_limit) {
        struct rlimit limit = {options.address_space_limit, options.address_space_limit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (options.file_size_limit) {
        struct rlimit limit = {options.file_size_limit, options.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (!options.standard_output_path.empty()) {
        int fd = ::open(options.standard_output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(126);
        ::dup2(fd, 1);
    } else {
        ::dup2(out_fd, 1);
    }
    ::dup2(err_fd, 2);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    std::vector<std::string> command;
    if (!options.strace.empty()) {
        command = {"strace", "-f", "-qq", "-o", options.strace_log};
        command.insert(command.end(), options.strace.begin(), options.strace.end());
        command.push_back("--");
        // LeakSanitizer stops the threads with ptrace, which a traced process cannot.
        std::string asan = "detect_leaks=0";
        // Ours goes last because a later setting overrides an earlier one: "detect_leaks=1"
        // becomes "detect_leaks=1:detect_leaks=0".
        if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    command.insert(command.end(), options.prefix.begin(), options.prefix.end());
    for (const std::string& word : quorvane_command()) command.push_back(word);
    command.insert(command.end(), args.begin(), args.end());
    // These pointers reach into the strings of command, which must not change from here to the
    // exec.
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

process_result run_quorvane(const std::vector<std::string>& args, const process_options& options) {
    // A trace left by an earlier run must not count as this run's stop. A
    // stop is seen only in a trace of the run's own (never the default).
    if (options.while_stopped && options.strace_log == process_options{}.strace_log) return {};
    if (options.while_stopped) ::unlink(options.strace_log.c_str());
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    int master = -1;
    pid_t pid;
    if (options.with_terminal) {
        // Raw mode turns off output processing, so a line feed reaches the master as written, not
        // as CR LF.
        struct termios raw;
        std::memset(&raw, 0, sizeof raw);
        cfmakeraw(&raw);
        pid = ::forkpty(&master, nullptr, &raw, nullptr);
    } else {
        pid = ::fork();
    }
    if (pid == 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        exec_child(args, options, out_pipe[1], err_pipe[1]);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    process_result result;
    struct source {
        int fd;
        std::string* into;
    } sources[3] = {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}, {master, &result.terminal}};
    int open_count = master >= 0 ? 3 : 2;
    bool waiting = static_cast<bool>(options.while_stopped);
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reading all sources in one loop keeps the child from blocking on a full pipe while the
    // parent waits on another. End of file can arrive only because the parent closed its own write
    // ends above.
    while (open_count > 0) {
        if (waiting) {
            if (pid_t stopped = stopped_by_strace(options.strace_log)) {
                // The callback comes before SIGCONT, so the process is still held while it runs.
                options.while_stopped();
                result.held = true;
                ::kill(stopped, SIGCONT);
                waiting = false;
            } else if (std::chrono::steady_clock::now() > wait_until) {
                // Never stopped: end the binary and strace, and report it unheld.
                if (pid_t traced = first_child(pid)) ::kill(traced, SIGKILL);
                ::kill(pid, SIGKILL);
                waiting = false;
            }
        }
        struct pollfd fds[3];
        int n = 0;
        for (auto& s : sources)
            if (s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
        // While a stop is awaited, the short timeout brings the loop back to the log every 10 ms
        // even if nothing is written.
        int ready = ::poll(fds, n, waiting ? 10 : 30000);
        if (ready == 0 && waiting) continue;
        if (ready <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            for (auto& s : sources) {
                if (s.fd != fds[i].fd) continue;
                char buffer[65536];
                ssize_t got = ::read(s.fd, buffer, sizeof buffer);
                if (got > 0) {
                    s.into->append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    // The pty reports EIO once the child and its copies are gone.
                    ::close(s.fd);
                    // A descriptor of -1 is left out of the next poll and of the closing loop at
                    // the end.
                    s.fd = -1;
                    --open_count;
                }
            }
        }
    }
    for (auto& s : sources)
        if (s.fd >= 0) ::close(s.fd);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A child killed by SIGKILL, signal 9, is reported as 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

}  // namespace quorvane::testing
