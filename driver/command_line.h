// The command line and run sequence of quorvane.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/version.h"
#include "platform/platform.h"

namespace quorvane {

inline constexpr std::string_view program_name = "quorvane";

// The usage text, with its two leading empty lines and no final line feed.
std::string usage_text();
// The help of --help: the forms of the command, the options, the exit
// statuses, and where the rules are told.
std::string help_text();
// Writes the usage text to standard output.
std::optional<error> show_usage(console& con);

// A list path cut at its last separator that is followed by a byte from 31
// to 255. found is false when no separator qualifies: the list is then in the
// current directory.
struct split_path {
    bool found = false;
    std::string directory;
    std::string name;
    char separator = '/';  // the one cut at
};
split_path split_list_path(std::string_view path);

// text with every byte below 32, the byte 127 and the two bytes of a C1
// control in UTF-8 (U+0080 to U+009F) written as a backslash and three octal
// digits (an escape byte as \033, a line feed as \012), so that shown on a
// terminal it breaks no line and starts no control sequence of those. Other
// bytes above 127 stay: they are the letters of the lists' code pages.
std::string shown_safely(std::string_view text);
// The one form of every message: "quorvane: <what>: '<file>': <reason>" and a
// line feed, each part shown safely; the file part is there even when empty.
std::string message_line(const error& e);

// What a run of one list needs to know besides its path.
struct list_options {
    bool newest_first = false;  // -d or the order word d
    bool quiet = false;         // -q: no progress dots
    // Read only: nothing is written, no lock is taken, no stale copy removed.
    bool check = false;    // -c: whether a run would change the list, and why
    bool missing = false;  // --missing: entries whose file is not there
    bool orphans = false;  // --orphans: files of the directory no entry names
    // The list is one of a pass: a list on a read-only file system is
    // skipped, not failed.
    bool in_pass = false;
    bool read_only() const { return check || missing || orphans; }
};

// The command line as getopt-style tools read theirs. Before "--", an
// argument that begins with '-' is an option: -h asks for the usage text,
// --help for the help, --version for the version, -d
// anywhere for the newest-first order, -r DIR (--recursive) for every list in
// a tree, --name NAME for the name lists there have, -j N (--jobs) for how
// many lists are sorted side by side, and -c (--check), -q (--quiet),
// --missing and --orphans for what they do to each list; any other is
// refused. The first of these that decides wins. No list,
// or a question mark in the first list or in the first argument, asks for
// the usage text.
//
// The other arguments are lists, with one exception, the form scripts have
// always given: with exactly two of them and no -r, the second is the order
// word when it is word-shaped (holds no path separator and no '.'); only its
// first character counts, d or D asking for newest-first. Since a list a
// shell glob or find gives always holds a separator or a dot unless it lies
// in the current directory under a name without one, names_file settles the
// rest: a word-shaped second of two that names a file here, and, where every
// argument is a list, a word-shaped one after the first that names nothing
// (an order word put after many lists), cannot be read safely and are
// refused.
struct command_line {
    enum class action { sort, usage, help, version, unknown_option, missing_argument, bad_jobs, unreadable, name_without_tree };
    action what = action::sort;
    // For sort: the path, then the order letter and any further argument as
    // given; with -d, the path and "d".
    std::vector<std::string> operands;
    // For sort: the lists named, in order, and whether they go newest-first.
    std::vector<std::string> lists;
    bool newest_first = false;
    // A pass over many lists, with a line for each (more than one list, or
    // -r), rather than today's run of one.
    bool pass = false;
    std::vector<std::string> trees;   // given with -r, in order
    // For sort: what each list gets besides its order (-c, -q, --missing,
    // --orphans); newest_first is the one above.
    list_options options;
    std::string list_name = "files.bbs";  // the name lists have in a tree, in any case
    std::size_t jobs = 0;  // lists side by side; 0: as many as the cores the process may use
    // For unknown_option, missing_argument and bad_jobs: the argument
    // refused; for unreadable, the one that cannot be read safely.
    std::string unknown_option;
};
// Whether something of this name exists, relative to the current directory
// (a link counts, wherever it leads).
using names_file = std::function<bool(const std::string&)>;
command_line read_command_line(const std::vector<std::string>& args, const names_file& exists = {});
// The list's path as read_command_line finds it, without allocating: empty
// when there is none.
std::string_view list_path(const std::vector<std::string>& args);

// Whether the order letter, the second of the operands, asks for the
// newest-first order.
bool wants_newest_first(const std::vector<std::string>& args);

// How one list came out, for the account of a pass.
enum class list_outcome { sorted, unchanged, skipped, failed };

// Runs one list with its options, today's whole run of a single list (a
// sort, or, with a read-only option, the check and reports asked for), and
// returns its exit status; outcome, when given, says how it came out (a list
// only read is left unchanged). Every message goes through con.
int run_list(const std::string& path, const list_options& options, file_system& fs, console& con,
             list_outcome* outcome = nullptr);

// Runs quorvane with the arguments after the program name and returns the
// exit status. Every message goes through con. Every list of a pass is run
// on fs, one after the other.
int run(const std::vector<std::string>& args, file_system& fs, console& con);
// The same on the system: each list gets a file system of its own, and the
// lists of a pass are sorted side by side.
int run_on_system(const std::vector<std::string>& args, console& con);

}  // namespace quorvane
