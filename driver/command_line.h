// The command line and run sequence of quorvane.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/version.h"
#include "platform/platform.h"

namespace quorvane {

inline constexpr std::string_view program_name = "quorvane";

// The usage text, with its two leading empty lines and no final line feed.
std::string usage_text();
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

// The command line as getopt-style tools read theirs, keeping the two
// arguments scripts give (a path and an optional order letter). Before "--",
// an argument that begins with '-' is an option: -h and --help ask for the
// usage text, --version for the version, -d anywhere for the newest-first
// order; any other is refused. The first of these that decides wins. No path,
// or a question mark in the path or in the first argument, asks for the usage
// text.
struct command_line {
    enum class action { sort, usage, version, unknown_option };
    action what = action::sort;
    // For sort: the path, then the order letter and any further argument as
    // given; with -d, the path and "d".
    std::vector<std::string> operands;
    std::string unknown_option;  // for unknown_option: the argument refused
};
command_line read_command_line(const std::vector<std::string>& args);
// The list's path as read_command_line finds it, without allocating: empty
// when there is none.
std::string_view list_path(const std::vector<std::string>& args);

// Whether the order letter, the second of the operands, asks for the
// newest-first order.
bool wants_newest_first(const std::vector<std::string>& args);

// Runs quorvane with the arguments after the program name and returns the
// exit status. Every message goes through con.
int run(const std::vector<std::string>& args, file_system& fs, console& con);

}  // namespace quorvane
