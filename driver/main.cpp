// Entry point: quorvane <list path> [d]
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/exit_status.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe on standard output is reported as a failed write, not a
    // signal that could end the run between writing and renaming.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        auto fs = quorvane::make_system_file_system();
        auto con = quorvane::make_system_console();
        return quorvane::run(args, *fs, *con);
    } catch (const std::bad_alloc&) {
        // A list too large for the memory there is: nothing has replaced it.
        const std::string_view path = quorvane::list_path(args);
        const std::string line = quorvane::message_line({"cannot sort list", std::string(path), "not enough memory"});
        std::fputs(line.c_str(), stderr);
        return quorvane::exit_failure;
    }
}
