#include "process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace quorvane::testing {

std::string quorvane_binary() { return QUORVANE_BINARY; }

namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& args, const process_options& options, int out_fd,
                             int err_fd) {
    if (!options.with_terminal) ::setsid();  // no controlling terminal at all
    // Keep the terminal open for the child's lifetime: a terminal nobody holds
    // reads as hung up, and the parent would close it under the child.
    else (void)::dup(0);
    if (options.user >= 0) {
        const auto id = static_cast<uid_t>(options.user);
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) _exit(126);
    }
    if (::chdir(options.directory.c_str()) != 0) _exit(126);
    if (options.address_space_limit) {
        struct rlimit limit = {options.address_space_limit, options.address_space_limit};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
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
    std::vector<char*> argv;
    std::string binary = quorvane_binary();
    for (const std::string& w : options.wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(binary.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

process_result run_quorvane(const std::vector<std::string>& args, const process_options& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    int master = -1;
    pid_t pid;
    if (options.with_terminal) {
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
    while (open_count > 0) {
        struct pollfd fds[3];
        int n = 0;
        for (auto& s : sources)
            if (s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
        if (::poll(fds, n, 30000) <= 0) break;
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
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

}  // namespace quorvane::testing
