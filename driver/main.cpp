// Entry point: quorvane <list path> [d]
#include <csignal>
#include <string>
#include <vector>

#include "driver/command_line.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe on standard output is reported as a failed write, not a
    // signal that could end the run between writing and renaming.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto fs = quorvane::make_system_file_system();
    auto con = quorvane::make_system_console();
    return quorvane::run(args, *fs, *con);
}
