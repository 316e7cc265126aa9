// A pass over many lists: each is run as run_list runs one, side by side
// where the system can, and the pass gives one account of them all.
#pragma once

#include <functional>
#include <string>

#include "driver/command_line.h"

namespace quorvane {

struct pass_services {
    // Calls use with a file system of its own for one list (or for reading
    // the command line), and gives what it gives.
    std::function<int(const std::function<int(file_system&)>&)> with_file_system;
    // On the system: lists side by side in processes of their own, and the
    // stop signals held for the pass. Otherwise one list after the other.
    bool system = false;
};

// How one list of a pass came out, as its own process hands it over.
struct list_result {
    int status = 0;
    list_outcome outcome = list_outcome::failed;
    std::string out;  // what it wrote to standard output
    std::string err;  // and to standard error
};
std::string encode_result(list_result result);
// False when bytes are no whole result.
bool decode_result(std::string bytes, list_result& result);

// The exit status of a pass: the most serious of its lists' statuses, in the
// order failure (1), sorted with something to look at (3), left to be run
// again (2), success (0).
int most_serious(int a, int b);

// Sorts every list of line (the lists named, then those found in its trees)
// and gives the account: a "==> LIST <==" line before the standard output of
// each list that writes some, the messages on standard error, one progress
// line on the terminal, a summary line on standard error at the end. A stop
// signal lets the list in hand finish, sorts no further list, and ends the
// pass with 128 plus its number.
int run_pass(const command_line& line, const pass_services& services, console& con);

}  // namespace quorvane
