// Entry point: quorvane <list path> [d]
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/exit_status.h"

int main(int argc, char** argv) {
    quorvane::report_refused_writes_as_errors();
    std::vector<std::string> args;
    try {
        args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
        auto con = quorvane::make_system_console();
        return quorvane::run_on_system(args, *con);
    } catch (const std::bad_alloc&) {
        // Short of memory before the run began, or in reporting: nothing has
        // replaced the list.
        const std::string_view path = quorvane::list_path(args);
        const std::string line = quorvane::message_line({"cannot sort list", std::string(path), "not enough memory"});
        std::fputs(line.c_str(), stderr);
        return quorvane::exit_failure;
    }
}
