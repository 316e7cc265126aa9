// Runs the built quorvane binary as a child process and captures what it
// writes: standard output, standard error and, through a pseudo-terminal
// that is its controlling terminal, the progress dots.
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

struct process_result {
    int status = -1;      // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string terminal; // what reached the controlling terminal
};

struct process_options {
    std::string directory = ".";       // working directory of the child
    bool with_terminal = true;         // give the child a controlling terminal
    std::string standard_output_path;  // when set, standard output goes to this file
    std::size_t address_space_limit = 0;  // when set, the child's address space is held to it (POSIX)
    // When set, this program runs the binary: its arguments, then the binary
    // and its arguments (e.g. strace with a fault to inject; POSIX).
    std::vector<std::string> wrapper;
    // When set, the child runs as this user (and its group of the same
    // number), with no supplementary groups (POSIX, as root).
    int user = -1;
};

process_result run_quorvane(const std::vector<std::string>& args, const process_options& options = {});

// The path of the binary under test.
std::string quorvane_binary();

}  // namespace quorvane::testing
