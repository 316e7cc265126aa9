// Runs the built quorvane binary as a child process and captures what it
// writes: standard output, standard error and, through a pseudo-terminal
// that is its controlling terminal, the progress dots.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvane::testing {

struct process_result {
    int status = -1;      // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string terminal; // what reached the controlling terminal
    bool held = false;    // while_stopped ran while the binary was stopped
};

struct process_options {
    std::string directory = ".";       // working directory of the child
    bool with_terminal = true;         // give the child a controlling terminal
    std::string standard_output_path = {};  // when set, standard output goes to this file
    std::size_t address_space_limit = 0;  // when set, the child's address space is held to it (POSIX)
    // When set, the child runs as this user (and its group of the same
    // number), with no supplementary groups (POSIX, as root).
    int user = -1;
    // When set, every file the child writes is held to this many bytes
    // (POSIX). SIGXFSZ is left as it is: quorvane must ignore it itself, so
    // that a write past the limit is short or fails with EFBIG.
    std::size_t file_size_limit = 0;
    // When not empty, the binary runs under strace -f with these arguments
    // (e.g. "-e", "inject=write:error=ENOSPC:when=1"), its trace written to
    // strace_log (POSIX; see strace_can_trace).
    std::vector<std::string> strace = {};
    std::string strace_log = "/dev/null";
    // With strace: runs once strace reports the binary stopped by a SIGSTOP
    // it injected (inject=SYSCALL:signal=SIGSTOP:when=N), so the binary is
    // held at a known point; the binary is continued afterwards. It needs a
    // strace_log of its own: without one the binary is not run.
    std::function<void()> while_stopped = {};
    // Words that run the binary, put before it (and after strace): setpriv,
    // chrt (POSIX).
    std::vector<std::string> prefix = {};
};

process_result run_quorvane(const std::vector<std::string>& args, const process_options& options = {});

// The path of the binary under test.
std::string quorvane_binary();

// The words that start the binary under test: the emulator a cross build runs
// the target's programs with (qemu-user and its arguments), when there is
// one, then the binary's path.
std::vector<std::string> quorvane_command();

// Whether an address-space limit of limit bytes, set as address_space_limit
// does, holds a process here. qemu-user accepts the limit from its guest but
// does not apply it, since it would hold the emulator itself.
bool address_space_limit_holds(std::size_t limit);

// Whether strace is installed and may trace a child here (ptrace can be
// forbidden in containers).
bool strace_can_trace();

}  // namespace quorvane::testing
