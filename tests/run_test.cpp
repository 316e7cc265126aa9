// The whole run sequence over the in-memory file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "driver/command_line.h"
#include "driver/exit_status.h"
#include "driver/pass.h"
#include "fake_platform.h"
#include "listsort/entry_table.h"
#include "usage_text.h"

namespace quorvane {
namespace {

using testing::fake_console;
using testing::fake_file_system;

// A line that begins with a space before any entry is the header, and an indented line after an
// entry is that entry's description. The text is 64 bytes in five lines, with the entries in the
// order ZETA, A, README, so a sort has to move the two-line ZETA entry as one block.
const std::string unsorted = " Area header\r\nZETA.ZIP z\r\n  more about zeta\r\nA.ZIP a\r\nREADME r\n";
// The same 64 bytes as unsorted in name order. The header stays on top, and the description line
// moves to the end together with ZETA.ZIP, though taken alone it would sort elsewhere.
const std::string sorted = " Area header\r\nA.ZIP a\r\nREADME r\r\nZETA.ZIP z\r\n  more about zeta\r\n";
// What a run killed while writing its copy of unsorted leaves: the sorted
// lines, the last cut short.
const std::string stale = sorted.substr(0, sorted.find("README") + 3);

// What one run gives back besides its effects on the file system: the exit status, and the console
// with its collected output, messages and count of dots.
struct outcome {
    int status;
    fake_console con;
};

// The file system is taken by reference, so that a test can set up faults before the run and look
// at the files and recorded calls after it. The console is made here and is a plain one; a test
// that needs a failing console builds its own outcome and calls run directly.
outcome run_on(fake_file_system& fs, std::vector<std::string> args) {
    outcome o{0, {}};
    o.status = run(args, fs, o.con);
    return o;
}

TEST(Run, UsageTextWithoutAPathOrWhenAsked) {
    const std::string& usage = testing::expected_usage;
    std::vector<std::vector<std::string>> cases = {
        {}, {"/?"}, {"/srv/bbs/fi?es.bbs", "d"}, {"-h"}, {"f", "-h"}, {"?", "x"}, {"-?"}, {"-c", "?"}, {"-d"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        fake_file_system fs;
        outcome o = run_on(fs, args);
        EXPECT_EQ(o.status, exit_success);
        EXPECT_EQ(o.con.out, usage);
        EXPECT_EQ(o.con.err, "");
        EXPECT_TRUE(fs.calls.empty());
    }
}

// Text that was asked for but could not be delivered must not end as success. The message still
// arrives because fail_output stops standard output and leaves standard error working.
TEST(Run, UsageAndVersionReportAFailedStandardOutput) {
    for (const char* arg : {"-h", "--version"}) {
        fake_file_system fs;
        outcome o{0, {}};
        o.con.fail_output = true;
        o.status = run({arg}, fs, o.con);
        EXPECT_EQ(o.status, exit_failure);
        EXPECT_EQ(o.con.err, "quorvane: cannot write: 'standard output': No space left on device\n");
    }
}

TEST(Run, SortsTheListInPlace) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    fs.add("FLS.BBS", stale);
    fs.add("Fls.bbs", sorted);
    outcome o = run_on(fs, {"/srv/bbs/files.bbs"});
    EXPECT_EQ(o.status, exit_success);
    EXPECT_EQ(o.con.err, "");
    EXPECT_EQ(o.con.out, "");
    EXPECT_EQ(fs.directories_opened, std::vector<std::string>{"/srv/bbs"});
    EXPECT_EQ(fs.files.at("files.bbs").contents, sorted);
    EXPECT_EQ(fs.files.size(), 1u);  // stale copies and the temporary copy are gone
    EXPECT_EQ(o.con.dots, 5u);
    EXPECT_EQ(fs.open_handles(), 0u);
    // The copy is known by its descriptor, and gets the list's ACL,
    // attributes and mode before anything is written to it; it is flushed
    // before it is closed, looked at and renamed, and the directory is
    // flushed after the rename, as the last step.
    std::vector<std::string> rewrite(std::find(fs.calls.begin(), fs.calls.end(), "create_exclusive"), fs.calls.end());
    rewrite.erase(std::unique(rewrite.begin(), rewrite.end()), rewrite.end());
    EXPECT_EQ(rewrite, (std::vector<std::string>{"create_exclusive", "identify_file", "copy_list_attributes", "write_file",
                                                 "sync_file", "close_file", "query_file", "rename_file",
                                                 "sync_directory"}));
}

// The split is made at the last separator that is followed by a byte of 31 or more. Without such a
// separator found is false, the directory is empty and the name is the whole path.
TEST(Run, PathSplitting) {
    struct row {
        const char* path;
        bool found;
        const char* directory;
        const char* name;
    };
    // In "a/b/\x1ex" the last separator is followed by byte 30, so the split falls back to the one
    // before: directory "a", name "b/\x1ex". In "bbs/files/" nothing follows the last one, with
    // the same effect. The literals with \x9c are cut in two because a hex escape would otherwise
    // take in the "be" of "bersicht" as further digits.
    std::vector<row> rows = {
        {"/srv/bbs/files.bbs", true, "/srv/bbs", "files.bbs"},
        {"/files.bbs", true, "/", "files.bbs"},
        {"files.bbs", false, "", "files.bbs"},
        {"bbs/files/", true, "bbs", "files/"},  // a trailing separator does not count
        {"a/b/\x81x", true, "a/b", "\x81x"},  // a byte over 127 counts
        {"area/\xc3\x9c" "bersicht.bbs", true, "area", "\xc3\x9c" "bersicht.bbs"},  // UTF-8
        {"a/b/\xffx", true, "a/b", "\xffx"},  // 255 counts
        {"a/b/\x1fx", true, "a/b", "\x1fx"},  // 31 counts
        {"a/b/\x1ex", true, "a", "b/\x1ex"},  // 30 does not
    };
    // Which bytes separate depends on the platform, so the same path can have two right answers.
    // Where "/" is the only separator, "a/b\\c.bbs" splits after "a" and the backslash stays in
    // the name.
    if (path_separators == "/") {
        rows.push_back({"a/b\\c.bbs", true, "a", "b\\c.bbs"});  // a backslash is an ordinary byte
    } else {
        // Both kinds of separator count here, also mixed in one path, and the last one decides.
        rows.push_back({"c:\\bbsfiles\\windows\\files.bbs", true, "c:\\bbsfiles\\windows", "files.bbs"});
        // The separator is dropped from the directory, so a file in the root of a drive gives
        // "c:", while "/files.bbs" above keeps "/" as its directory.
        rows.push_back({"c:\\files.bbs", true, "c:", "files.bbs"});
        rows.push_back({"c:\\bbs\\files\\", true, "c:\\bbs", "files\\"});
        rows.push_back({"c:/bbs\\files.bbs", true, "c:/bbs", "files.bbs"});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        split_path s = split_list_path(r.path);
        EXPECT_EQ(s.found, r.found);
        EXPECT_EQ(s.directory, r.directory);
        EXPECT_EQ(s.name, r.name);
    }
}

// Only the second operand is looked at, and of it only the first letter: "date" and "Down" ask for
// newest first, "x" followed by "d" does not. An empty second operand has no first letter and
// means the order by name.
TEST(Run, OrderLetter) {
    struct row {
        std::vector<std::string> args;
        bool newest_first;
    } rows[] = {
        {{"f"}, false}, {{"f", "d"}, true}, {{"f", "D"}, true}, {{"f", "date"}, true},
        {{"f", "Down"}, true}, {{"f", "x"}, false}, {{"f", "-d"}, false}, {{"f", "alpha"}, false},
        {{"f", ""}, false}, {{"f", "x", "d"}, false},
    };
    for (const row& r : rows) {
        // The second argument may be absent, so it is read only after the size was checked.
        SCOPED_TRACE(r.args.size() > 1 ? r.args[1] : "none");
        EXPECT_EQ(wants_newest_first(r.args), r.newest_first);
    }
}

TEST(Run, OptionsAsGetoptStyleToolsHaveThem) {
    using action = command_line::action;
    struct row {
        std::vector<std::string> args;
        action what;
        std::vector<std::string> operands;  // for sort
        bool newest_first;                  // for sort
        std::string unknown_option;         // for unknown_option
    } rows[] = {
        {{"f"}, action::sort, {"f"}, false, ""},
        {{"f", "d"}, action::sort, {"f", "d"}, true, ""},
        {{"f", "-d"}, action::sort, {"f", "d"}, true, ""},
        {{"f", "x", "-d"}, action::sort, {"f", "d"}, true, ""},
        {{"-d", "f"}, action::sort, {"f", "d"}, true, ""},
        {{"f", "x"}, action::sort, {"f", "x"}, false, ""},
        {{"--", "-odd.bbs"}, action::sort, {"-odd.bbs"}, false, ""},
        {{"--", "-odd.bbs", "d"}, action::sort, {"-odd.bbs", "d"}, true, ""},
        {{"-d", "--", "-odd.bbs"}, action::sort, {"-odd.bbs", "d"}, true, ""},
        {{"f", "--", "-d"}, action::sort, {"f", "-d"}, false, ""},  // after --, -d is an order letter
        {{"f", "--", "--bogus"}, action::sort, {"f", "--bogus"}, false, ""},
        {{"f", ""}, action::sort, {"f", ""}, false, ""},
        {{"--bogus"}, action::unknown_option, {}, false, "--bogus"},
        {{"f", "--bogus"}, action::unknown_option, {}, false, "--bogus"},
        {{"f", "-x"}, action::unknown_option, {}, false, "-x"},
        {{"f", "-D"}, action::unknown_option, {}, false, "-D"},
        {{"f", "-dd"}, action::unknown_option, {}, false, "-dd"},
        {{"-"}, action::unknown_option, {}, false, "-"},
        {{"---"}, action::unknown_option, {}, false, "---"},
        {{"--bogus", "--help"}, action::unknown_option, {}, false, "--bogus"},
        {{"--help", "--bogus"}, action::help, {}, false, ""},
        {{"f", "-h"}, action::usage, {}, false, ""},
        {{"f", "--help"}, action::help, {}, false, ""},
        {{"-h", "--help"}, action::usage, {}, false, ""},
        {{"-?"}, action::usage, {}, false, ""},
        {{"-d"}, action::usage, {}, false, ""},  // no path
        {{"--"}, action::usage, {}, false, ""},
        {{"--", "-odd?.bbs"}, action::usage, {}, false, ""},
        {{"f", "--version"}, action::version, {}, false, ""},
        {{"--version", "--help"}, action::version, {}, false, ""},
    };
    for (const row& r : rows) {
        std::string name;
        for (const std::string& a : r.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        command_line line = read_command_line(r.args);
        EXPECT_EQ(line.what, r.what);
        EXPECT_EQ(line.unknown_option, r.unknown_option);
        if (r.what != action::sort) continue;
        EXPECT_EQ(line.operands, r.operands);
        EXPECT_EQ(wants_newest_first(line.operands), r.newest_first);
        EXPECT_EQ(list_path(r.args), r.operands[0]);
    }
}

// Many lists, and the one form in which the second argument is the order
// word. Files named here exist in the current directory.
TEST(Run, ListsAreToldFromTheOrderWord) {
    using action = command_line::action;
    const std::vector<std::string> here = {"files.bbs", "DOS", "date", "FILES"};
    auto exists = [&](const std::string& name) { return std::find(here.begin(), here.end(), name) != here.end(); };
    struct row {
        const char* name;
        std::vector<std::string> args;
        action what;
        std::vector<std::string> lists;
        bool newest_first;
        bool pass;
        std::string refused;  // for the refusals: the argument named
    } rows[] = {
        {"one list", {"a/files.bbs"}, action::sort, {"a/files.bbs"}, false, false, ""},
        {"the order letter", {"a/files.bbs", "D"}, action::sort, {"a/files.bbs"}, true, false, ""},
        {"a word that does not begin with d", {"a/files.bbs", "x"}, action::sort, {"a/files.bbs"}, false, false, ""},
        {"Down", {"a/files.bbs", "Down"}, action::sort, {"a/files.bbs"}, true, false, ""},
        {"find -exec {} +: a second list that begins with d", {"./a/files.bbs", "dos/files.bbs"}, action::sort,
         {"./a/files.bbs", "dos/files.bbs"}, false, true, ""},
        {"a glob in the current directory", {"a.bbs", "dos.bbs"}, action::sort, {"a.bbs", "dos.bbs"}, false, true, ""},
        {"three lists", {"a/f", "b/f", "c/f"}, action::sort, {"a/f", "b/f", "c/f"}, false, true, ""},
        {"-d for all", {"-d", "a/f", "b/f"}, action::sort, {"a/f", "b/f"}, true, true, ""},
        {"a word-shaped list that is here, among many", {"a/f", "FILES", "DOS"}, action::sort,
         {"a/f", "FILES", "DOS"}, false, true, ""},
        {"after --, every argument is a list", {"--", "a/f", "-x.bbs", "c/f"}, action::sort, {"a/f", "-x.bbs", "c/f"},
         false, true, ""},
        {"-r alone", {"-r", "/srv/bbs"}, action::sort, {}, false, true, ""},
        {"-r and a list", {"--recursive=/srv/bbs", "a/files.bbs", "-j", "3"}, action::sort, {"a/files.bbs"}, false,
         true, ""},
        {"the order word after many lists", {"a/f", "b/f", "d"}, action::unreadable, {}, false, false, "d"},
        {"an order word named like a file here", {"FILES", "DOS"}, action::unreadable, {}, false, false, "DOS"},
        {"an order word that names a file here", {"a/files.bbs", "date"}, action::unreadable, {}, false, false, "date"},
        {"the order word with -r", {"-r", "/srv", "d"}, action::unreadable, {}, false, false, "d"},
        {"-j without a number", {"a/f", "-j"}, action::missing_argument, {}, false, false, "-j"},
        {"-j 0", {"a/f", "b/f", "-j0"}, action::bad_jobs, {}, false, false, "0"},
        {"-j x", {"a/f", "b/f", "--jobs=x"}, action::bad_jobs, {}, false, false, "x"},
        {"--name without a name", {"-r", "t", "--name"}, action::missing_argument, {}, false, false, "--name"},
        {"--name without -r", {"--name", "x.bbs", "a/f", "b/f"}, action::name_without_tree, {}, false, false, "--name"},
        {"--name without -r, one list", {"--name=x.bbs", "a/f"}, action::name_without_tree, {}, false, false,
         "--name"},
        {"a question mark in the first list", {"a/f?", "b/f"}, action::usage, {}, false, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        command_line line = read_command_line(r.args, exists);
        EXPECT_EQ(line.what, r.what);
        EXPECT_EQ(line.unknown_option, r.refused);
        if (r.what != action::sort) continue;
        EXPECT_EQ(line.lists, r.lists);
        EXPECT_EQ(line.newest_first, r.newest_first);
        EXPECT_EQ(line.pass, r.pass);
    }
    command_line line = read_command_line({"-r", "t", "--name", "DIR.TXT", "-j", "5", "-r", "u"}, exists);
    EXPECT_EQ(line.trees, (std::vector<std::string>{"t", "u"}));
    EXPECT_EQ(line.list_name, "DIR.TXT");
    EXPECT_EQ(line.jobs, 5u);
}

// A form that cannot be read safely touches nothing.
TEST(Run, AnUnreadableFormIsRefusedBeforeAnyListIsTouched) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    outcome o = run_on(fs, {"files.bbs", "other/files.bbs", "d"});
    EXPECT_EQ(o.status, exit_failure);
    EXPECT_EQ(o.con.err, "quorvane: cannot tell an order word from a list: 'd': give newest-first as -d, and a list "
                         "in this directory as ./NAME\n");
    EXPECT_TRUE(fs.calls.empty());
    EXPECT_EQ(fs.files.at("files.bbs").contents, unsorted);
}

// A pass runs each list as a run of its own would, and gives one account.
TEST(Run, APassGivesEachListItsRunAndOneAccount) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    fs.now = 2'000'000'000;
    outcome o = run_on(fs, {"-d", "/srv/a/files.bbs", "/srv/b/files.bbs"});
    EXPECT_EQ(o.status, exit_success);
    EXPECT_EQ(fs.directories_opened, (std::vector<std::string>{"/srv/a", "/srv/b"}));
    // The fake has one directory: the second list is the first, sorted, and
    // left as it is.
    EXPECT_EQ(o.con.out, "==> /srv/a/files.bbs <==\nElse:A.ZIP,0\nElse:README,1\nElse:ZETA.ZIP,2\n"
                         "==> /srv/b/files.bbs <==\nElse:A.ZIP,0\nElse:README,1\nElse:ZETA.ZIP,2\n");
    EXPECT_EQ(o.con.err, "quorvane: 2 lists: 1 sorted, 1 left unchanged, 0 skipped, 0 failed\n");
    EXPECT_EQ(o.con.dots, 0u);  // a pass shows its progress line instead

    fake_file_system ro;
    ro.add("files.bbs", unsorted);
    ro.read_only = true;
    o = run_on(ro, {"/cd/a/files.bbs", "/cd/b/files.bbs"});
    EXPECT_EQ(o.status, exit_success);
    EXPECT_EQ(o.con.err, "quorvane: skipped list: '/cd/a/files.bbs': it is on a read-only file system\n"
                         "quorvane: skipped list: '/cd/b/files.bbs': it is on a read-only file system\n"
                         "quorvane: 2 lists: 0 sorted, 0 left unchanged, 2 skipped, 0 failed\n");
    EXPECT_EQ(ro.files.at("files.bbs").contents, unsorted);
    // One list alone on a read-only file system fails as it always has.
    EXPECT_EQ(run_on(ro, {"/cd/a/files.bbs"}).status, exit_success);
}

TEST(Run, APassEndsWithTheMostSeriousStatusOfItsLists) {
    EXPECT_EQ(most_serious(exit_success, exit_try_again), exit_try_again);
    EXPECT_EQ(most_serious(exit_try_again, exit_sorted_with_errors), exit_sorted_with_errors);
    EXPECT_EQ(most_serious(exit_sorted_with_errors, exit_failure), exit_failure);
    EXPECT_EQ(most_serious(exit_failure, exit_try_again), exit_failure);
    EXPECT_EQ(most_serious(exit_failure, 130), 130);
    list_result result{3, list_outcome::sorted, "\nElse:A,0", "quorvane: kept\n"};
    list_result back;
    ASSERT_TRUE(decode_result(encode_result(result), back));
    EXPECT_EQ(back.status, 3);
    EXPECT_EQ(back.outcome, list_outcome::sorted);
    EXPECT_EQ(back.out, result.out);
    EXPECT_EQ(back.err, result.err);
    EXPECT_FALSE(decode_result("3 0 99\nshort", back));
    EXPECT_FALSE(decode_result("", back));
}

// The per-list options, each in either place and spelling; after "--" they
// are operands.
TEST(Run, ListOptions) {
    struct row {
        std::vector<std::string> args;
        list_options expected;
        std::vector<std::string> operands;
    } rows[] = {
        {{"-c", "f"}, {.check = true}, {"f"}},
        {{"f", "--check", "d"}, {.newest_first = true, .check = true}, {"f", "d"}},
        {{"-c", "f", "-d"}, {.newest_first = true, .check = true}, {"f", "d"}},
        {{"-q", "f"}, {.quiet = true}, {"f"}},
        {{"f", "--quiet", "d"}, {.newest_first = true, .quiet = true}, {"f", "d"}},
        {{"--missing", "f"}, {.missing = true}, {"f"}},
        {{"f", "--orphans"}, {.orphans = true}, {"f"}},
        {{"--missing", "--orphans", "f"}, {.missing = true, .orphans = true}, {"f"}},
        {{"f", "--", "-c"}, {}, {"f", "-c"}},
    };
    for (const row& r : rows) {
        std::string name;
        for (const std::string& a : r.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        command_line line = read_command_line(r.args);
        ASSERT_EQ(line.what, command_line::action::sort);
        EXPECT_EQ(line.operands, r.operands);
        EXPECT_EQ(line.newest_first, r.expected.newest_first);
        EXPECT_EQ(line.options.check, r.expected.check);
        EXPECT_EQ(line.options.quiet, r.expected.quiet);
        EXPECT_EQ(line.options.missing, r.expected.missing);
        EXPECT_EQ(line.options.orphans, r.expected.orphans);
    }
    for (const char* refused : {"-cq", "-C", "--chec", "--missing=x", "-Q"})
        EXPECT_EQ(read_command_line({"f", refused}).what, command_line::action::unknown_option) << refused;
}

// --help: the forms, one line for each option, the exit statuses, the man
// page; on standard output, status 0, nothing touched.
TEST(Run, HelpTellsTheFormsTheOptionsAndTheStatuses) {
    fake_file_system fs;
    outcome o = run_on(fs, {"--help"});
    EXPECT_EQ(o.status, exit_success);
    EXPECT_EQ(o.con.err, "");
    EXPECT_TRUE(fs.calls.empty());
    EXPECT_EQ(o.con.out, help_text());
    const std::string& help = o.con.out;
    EXPECT_EQ(help.rfind("Usage: quorvane ", 0), 0u);
    for (const char* option : {"  -d  ", "  -r TREE  ", "  --name NAME  ", "  -j N  ", "  -c, --check  ", "  -q, --quiet  ", "      --missing  ", "      --orphans  ",
                               "  -h  ", "      --help  ", "      --version  ", "  --  "})
        EXPECT_NE(help.find(std::string("\n") + option), std::string::npos) << option;
    for (int status = 0; status <= 4; ++status)
        EXPECT_NE(help.find("\n  " + std::to_string(status) + "  "), std::string::npos) << status;
    EXPECT_NE(help.find("man quorvane"), std::string::npos);
    std::size_t longest = 0;
    for (std::size_t at = 0, end; at < help.size(); at = end + 1) {
        end = help.find('\n', at);
        longest = std::max(longest, end - at);
    }
    EXPECT_LE(longest, 80u);
}

// A list the run would write as the bytes it holds keeps its file: no copy,
// no rename, no dots for the rewrite. Stale copies go by the usual rules,
// and newest first still names the files that have no time.
TEST(Run, ListInOrderIsLeftAsItIs) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string list;
        std::string out;
        std::size_t dots;
    } rows[] = {
        {"by name", {"/srv/bbs/files.bbs"}, sorted, "", 0},
        {"by name, quiet", {"-q", "/srv/bbs/files.bbs"}, sorted, "", 0},
        {"newest first: the row of the name order alone",
         {"/srv/bbs/files.bbs", "d"},
         " Area header\r\nNEW.ZIP n\r\nOLD.ZIP o\r\nGONE.ZIP g\r\n",
         "\nElse:GONE.ZIP,0",
         4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.add("files.bbs", r.list);
        fs.add("NEW.ZIP", "", 900'000'000);
        fs.add("OLD.ZIP", "", 800'000'000);
        fs.add("FLS.BBS", stale);
        fs.add("fls.bbs", "NEW.ZIP an entry the list lacks\r\n");
        const file_identity before = fs.files.at("files.bbs").identity;
        outcome o = run_on(fs, r.args);
        EXPECT_EQ(o.status, exit_sorted_with_errors);  // for the copy kept aside
        EXPECT_EQ(o.con.out, r.out);
        EXPECT_EQ(o.con.dots, r.dots);
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.list);
        EXPECT_TRUE(fs.files.at("files.bbs").identity.same_content_as(before));
        EXPECT_EQ(fs.files.count("FLS.BBS"), 0u);
        EXPECT_EQ(fs.files.count("fls-k001.bbs"), 1u);
        for (const char* call : {"create_exclusive", "rename_file", "write_file", "sync_directory"})
            EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), call), 0) << call;
        // The list was looked at as before a rename.
        EXPECT_EQ(fs.calls.back(), "query_file");
    }
}

// A writer that comes while an ordered list is looked at gets what it gets
// in any run: the run starts over, and sorts its upload into place.
TEST(Run, WriterDuringARunOverAnOrderedListIsSortedIn) {
    const std::string upload = "B.ZIP uploaded\r\n";
    for (bool leases : {true, false}) {
        for (const char* letter : {"a", "d"}) {
            SCOPED_TRACE(std::string(leases ? "watched, " : "size and times only, ") + letter);
            fake_file_system fs;
            fs.leases = leases;
            fs.add("files.bbs", sorted);
            int queries = 0;
            bool writing = false;
            fs.before_call = [&](const std::string& op) {
                // A watched writer has opened the list when it is looked at
                // before it is left alone, and writes once the run has let
                // go; an unwatched one has written by then.
                if (op == "read_file" && writing) {
                    fs.append("files.bbs", upload);
                    writing = false;
                }
                if (op != "query_file" || ++queries != (letter[0] == 'd' ? 4 : 1)) return;
                if (leases) {
                    fs.watch = list_watch::written;
                    writing = true;
                } else {
                    fs.append("files.bbs", upload);
                }
            };
            outcome o = run_on(fs, {"files.bbs", letter});
            EXPECT_EQ(o.status, exit_success) << o.con.err;
            EXPECT_EQ(fs.files.at("files.bbs").contents,
                      " Area header\r\nA.ZIP a\r\nB.ZIP uploaded\r\nREADME r\r\nZETA.ZIP z\r\n  more about zeta\r\n");
        }
    }
}

// -c and the reports read the list and write nothing at all: no lock, no
// copy, no stale copy removed; the lines name the list as given.
TEST(Run, ReadOnlyModesWriteNothing) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string list;
        int status;
        std::string out, err;
    } rows[] = {
        {"check, in order", {"-c", "/srv/bbs/files.bbs"}, sorted, exit_success, "", ""},
        {"check, out of order", {"/srv/bbs/files.bbs", "--check"}, unsorted, exit_check_found, "",
         "quorvane: /srv/bbs/files.bbs:4: disorder: A.ZIP\n"},
        {"check newest first", {"-c", "/srv/bbs/files.bbs", "d"}, sorted, exit_check_found, "",
         "quorvane: /srv/bbs/files.bbs:3: disorder: README\n"},
        {"check, a name that would break the line", {"-c", "/srv/bbs/files.bbs"}, "B b\r\nA\x1b[2J a\r\n",
         exit_check_found, "", "quorvane: /srv/bbs/files.bbs:2: disorder: A\\033[2J\n"},
        {"missing", {"--missing", "/srv/bbs/files.bbs"}, sorted + "\x1b" "x.zip y\r\n", exit_check_found,
         "/srv/bbs/files.bbs:2: missing: A.ZIP\n/srv/bbs/files.bbs:4: missing: ZETA.ZIP\n"
         "/srv/bbs/files.bbs:6: missing: \\033x.zip\n",
         ""},
        {"orphans", {"--orphans", "/srv/bbs/files.bbs"}, sorted, exit_check_found,
         "/srv/bbs/OTHER.ZIP\n/srv/bbs/readme.txt\n", ""},
        {"check and both reports", {"--orphans", "-c", "--missing", "/srv/bbs/files.bbs"}, sorted, exit_check_found,
         "/srv/bbs/files.bbs:2: missing: A.ZIP\n/srv/bbs/files.bbs:4: missing: ZETA.ZIP\n"
         "/srv/bbs/OTHER.ZIP\n/srv/bbs/readme.txt\n",
         ""},
        {"nothing to report", {"--missing", "/srv/bbs/files.bbs"}, " Header\r\nREADME r\r\n", exit_success, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.add("files.bbs", r.list);
        fs.add("README", "");
        fs.add("OTHER.ZIP", "");
        fs.add("readme.txt", "");
        fs.add("FLS.BBS", stale);
        fs.add("fls-k001.bbs", "kept");
        fs.add_directory("ZETA.ZIP");
        const auto before = fs.files;
        outcome o = run_on(fs, r.args);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.con.out, r.out);
        EXPECT_EQ(o.con.err, r.err);
        EXPECT_EQ(o.con.dots, 0u);
        EXPECT_EQ(fs.files.size(), before.size());
        for (const auto& [name, file] : before) EXPECT_EQ(fs.files.at(name).contents, file.contents) << name;
        for (const std::string& call : fs.calls)
            EXPECT_TRUE(call == "select_drive" || call == "open_directory" || call == "follow_link" ||
                        call == "read_file" || call == "query_file" || call == "list_directory" ||
                        call == "read_aside")
                << call;
    }
}

// A check of a list that cannot be read fails (status 1), never says "in
// order"; one that another program keeps writing is left, status 2.
TEST(Run, ReadOnlyModesOfAListThatCannotBeRead) {
    for (const char* option : {"-c", "--missing", "--orphans"}) {
        SCOPED_TRACE(option);
        fake_file_system none;
        outcome o = run_on(none, {option, "/srv/bbs/files.bbs"});
        EXPECT_EQ(o.status, exit_failure);
        EXPECT_EQ(o.con.err, "quorvane: cannot read list: '/srv/bbs/files.bbs': No such file or directory\n");
        fake_file_system busy;
        busy.add("files.bbs", sorted);
        busy.busy_reads = 1000;
        o = run_on(busy, {option, "/srv/bbs/files.bbs"});
        EXPECT_EQ(o.status, exit_try_again);
        EXPECT_EQ(o.con.err, "quorvane: list is being written by another program: '/srv/bbs/files.bbs': left as it is; run again\n");
        fake_file_system failing;
        failing.add("files.bbs", sorted);
        failing.fail("list_directory");
        failing.fail("query_file");
        o = run_on(failing, {option, "/srv/bbs/files.bbs"});
        EXPECT_EQ(o.status, exit_failure) << o.con.err;
    }
}

// In a pass each list gets its own check line or reports, under the pass's
// account; a list left as it is counts as left unchanged; -q drops the
// progress line too. A check's finding ranks just above success.
TEST(Run, APassChecksAndReportsEachList) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    outcome o = run_on(fs, {"-c", "/srv/a/files.bbs", "/srv/b/files.bbs"});
    EXPECT_EQ(o.status, exit_check_found);
    EXPECT_EQ(o.con.err, "quorvane: /srv/a/files.bbs:4: disorder: A.ZIP\nquorvane: /srv/b/files.bbs:4: disorder: A.ZIP\n"
                         "quorvane: 2 lists: 0 sorted, 2 left unchanged, 0 skipped, 0 failed\n");
    EXPECT_EQ(fs.files.at("files.bbs").contents, unsorted);

    o = run_on(fs, {"--missing", "/srv/a/files.bbs", "/srv/b/files.bbs"});
    EXPECT_EQ(o.status, exit_check_found);
    EXPECT_EQ(o.con.out, "==> /srv/a/files.bbs <==\n/srv/a/files.bbs:2: missing: ZETA.ZIP\n"
                         "/srv/a/files.bbs:4: missing: A.ZIP\n/srv/a/files.bbs:5: missing: README\n"
                         "==> /srv/b/files.bbs <==\n/srv/b/files.bbs:2: missing: ZETA.ZIP\n"
                         "/srv/b/files.bbs:4: missing: A.ZIP\n/srv/b/files.bbs:5: missing: README\n");

    // The first sorts the list; the second finds it in order and leaves it.
    o = run_on(fs, {"-q", "/srv/a/files.bbs", "/srv/b/files.bbs"});
    EXPECT_EQ(o.status, exit_success);
    EXPECT_EQ(o.con.err, "quorvane: 2 lists: 1 sorted, 1 left unchanged, 0 skipped, 0 failed\n");
    EXPECT_EQ(fs.files.at("files.bbs").contents, sorted);
    // A read-only area is checked, not skipped.
    fs.read_only = true;
    o = run_on(fs, {"-c", "/cd/a/files.bbs", "/cd/b/files.bbs"});
    EXPECT_EQ(o.status, exit_success);
    EXPECT_EQ(o.con.err, "quorvane: 2 lists: 0 sorted, 2 left unchanged, 0 skipped, 0 failed\n");

    EXPECT_EQ(most_serious(exit_success, exit_check_found), exit_check_found);
    EXPECT_EQ(most_serious(exit_check_found, exit_try_again), exit_try_again);
    EXPECT_EQ(most_serious(exit_failure, exit_check_found), exit_failure);
}

TEST(Run, UnknownOptionIsRefusedAndTheListIsNotTouched) {
    // The first element spells out its type because the element type of the braced range is
    // deduced from it; the nested braces alone would give nothing to deduce from. The three cases
    // put the option alone, after the path and before it.
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"files.bbs", "--bogus"},
                                          {"--bogus", "files.bbs", "d"}}) {
        SCOPED_TRACE(args.back());
        fake_file_system fs;
        fs.add("files.bbs", unsorted);
        outcome o = run_on(fs, args);
        EXPECT_EQ(o.status, exit_failure);
        EXPECT_EQ(o.con.err, "quorvane: unknown option: '--bogus'\nTry 'quorvane --help' for more information.\n");
        EXPECT_EQ(o.con.out, "");
        // The arguments are judged as a whole before the file system is used, so a good path in
        // front of the bad option does not start a sort.
        EXPECT_TRUE(fs.calls.empty());
        EXPECT_EQ(fs.files.at("files.bbs").contents, unsorted);
    }
}

// Each row prepares a file system, runs once and names the exact message. The fake keeps its files
// in one map by plain name, whatever the directory, so a link to /data/area/files.bbs finds the
// same entry that "files.bbs" names.
TEST(Run, FailuresLeaveTheListAndCreateNothing) {
    struct row {
        const char* name;
        // Called on a new file system before the run, to add files and links or to arm faults.
        // Rows that need nothing leave it empty, which stands for a list that does not exist.
        std::function<void(fake_file_system&)> setup;
        std::vector<std::string> args;
        int status;
        std::string message;
    } rows[] = {
        {"missing list", [](fake_file_system&) {}, {"/srv/bbs/files.bbs"}, exit_failure,
         "quorvane: cannot read list: '/srv/bbs/files.bbs': No such file or directory\n"},
        {"list is a directory", [](fake_file_system& fs) { fs.add_directory("files.bbs"); }, {"/srv/bbs/files.bbs"},
         exit_failure, "quorvane: cannot read list: '/srv/bbs/files.bbs': not a regular file\n"},
        {"directory cannot be entered", [](fake_file_system& fs) { fs.fail("open_directory"); },
         {"/srv/nowhere/files.bbs"}, exit_failure,
         "quorvane: cannot open_directory: '/srv/nowhere': injected fault\n"},
        {"list under the temporary copy's name", [](fake_file_system& fs) { fs.add("FLS.bbs", "A.ZIP a\n"); },
         {"/srv/bbs/FLS.bbs"}, exit_failure,
         "quorvane: cannot sort a list under the temporary copy's name: '/srv/bbs/FLS.bbs': rename the list first\n"},
        {"link refused by the link rule",
         [](fake_file_system& fs) {
             // The target exists and has content, so the refusal comes from the link rule and not
             // from a missing file.
             fs.add("shadow", "root:x:0:0\n");
             // The third member marks the link as one the rule refuses. The row asks for newest
             // first, so the refusal is seen with an order letter as well.
             fs.links["files.bbs"] = {"/etc", "shadow", true};
         },
         {"/srv/bbs/files.bbs", "d"}, exit_failure,
         "quorvane: will not follow link: '/srv/bbs/files.bbs': its owner is not the owner of its target\n"},
        {"a link's target swapped after the look: the message names the list as given",
         [](fake_file_system& fs) {
             fs.add("files.bbs", unsorted);
             fs.links["link.bbs"] = {"/data/area", "files.bbs"};
             // The link itself passes when it is followed, and only the later read of its target
             // is refused. The result must be the same message as for a link refused at once, with
             // the link's path in it.
             fs.refused_reads = {"files.bbs"};
         },
         {"/srv/bbs/link.bbs"}, exit_failure,
         "quorvane: will not follow link: '/srv/bbs/link.bbs': its owner is not the owner of its target\n"},
        {"the empty path keeps its file part", [](fake_file_system&) {}, {""}, exit_failure,
         "quorvane: cannot read list: '': No such file or directory\n"},
        {"control bytes of a path are escaped, the message stays one line", [](fake_file_system&) {},
         {"/srv/\x1b[2J\tx/a\nb\x7f.bbs"}, exit_failure,
         "quorvane: cannot read list: '/srv/\\033[2J\\011x/a\\012b\\177.bbs': No such file or directory\n"},
        {"a failed copy of ACL and attributes", [](fake_file_system& fs) {
             fs.add("files.bbs", unsorted);
             // By this time the temporary copy has been created, so this row also shows that the
             // run takes its copy away again: the number of files afterwards is the one from
             // before.
             fs.fail("copy_list_attributes");
         },
         {"/srv/bbs/files.bbs"}, exit_failure,
         "quorvane: cannot copy_list_attributes: '/srv/bbs/fls.bbs': injected fault\n"},
        // Not split at the last separator: the directory above is not touched.
        {"list name beginning with a control byte", [](fake_file_system& fs) { fs.add("FLS.BBS", "keep"); },
         {"/srv/bbs/\tlist.bbs"}, exit_failure,
         "quorvane: cannot sort list: '/srv/bbs/\\011list.bbs': "
         "its name after the last separator is empty or begins with a control byte\n"},
        {"path ending in a separator", [](fake_file_system& fs) { fs.add("FLS.BBS", "keep"); }, {"/srv/bbs/"},
         exit_failure,
         "quorvane: cannot sort list: '/srv/bbs/': its name after the last separator is empty or begins with a "
         "control byte\n"},
        // The platform hands over a link's target as a directory and a plain
        // name, so no target is left unsplit; a stale copy where the link led
        // is not taken for one before the list there is found.
        {"link to a list whose name begins with a control byte",
         [](fake_file_system& fs) {
             fs.add("FLS.BBS", "keep");
             // The target's name begins with byte 1, which for a path given by the caller would
             // end in the message about control bytes. Here directory and name come separately
             // from the link, so the run goes on to the read and fails there.
             fs.links["files.bbs"] = {"/data", "\x01list.bbs"};
         },
         {"/srv/bbs/files.bbs"}, exit_failure,
         "quorvane: cannot read list: '/data/\\001list.bbs': No such file or directory\n"},
        {"link to a list under the temporary copy's name",
         [](fake_file_system& fs) {
             // The name compared with the temporary copy's is the one the link leads to, not
             // link.bbs. Letter case does not matter: FLS.BBS is refused as FLS.bbs is above.
             // Sorting it would make the list and its own temporary copy clash.
             fs.add("FLS.BBS", "A.ZIP a\n");
             fs.links["link.bbs"] = {"/data/area", "FLS.BBS"};
         },
         {"/srv/bbs/link.bbs"}, exit_failure,
         "quorvane: cannot sort a list under the temporary copy's name: '/data/area/FLS.BBS': rename the list first\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        r.setup(fs);
        // Taken after the setup and before the run, by value, so that it stays the measure
        // whatever the run does to the files.
        auto before = fs.files;
        outcome o = run_on(fs, r.args);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.con.err, r.message);
        // The count catches a file that was added, and the loop below catches one that was changed
        // or removed, since at() throws for a missing name.
        EXPECT_EQ(fs.files.size(), before.size());
        for (auto& [name, f] : before) EXPECT_EQ(fs.files.at(name).contents, f.contents);
        // Dots are signs of progress, and none of these runs gets far enough to show one.
        EXPECT_EQ(o.con.dots, 0u);
    }
}

// Without a watch on the list (no leases there), the checks of size and
// times are all: a list that changes during every try is left as it is.
TEST(Run, ListChangedDuringTheSortIsLeftForTheNextRun) {
    // Both orders go through the same check before the rename, so both must notice the change.
    for (const char* letter : {"a", "d"}) {
        SCOPED_TRACE(letter);
        fake_file_system fs;
        fs.leases = false;
        fs.add("files.bbs", unsorted);
        // Grown in step with the list, because the number of tries is not fixed here. After n
        // tries both hold n uploaded lines, and a single lost append would show.
        std::string expected = unsorted;
        fs.before_call = [&](const std::string& op) {
            // The copy has been written in full at this point but has not replaced the list, so
            // the change falls between the read and the last look. Each try comes through here
            // again and meets a new change.
            if (op != "sync_file") return;
            fs.append("files.bbs", "NEW.ZIP uploaded\r\n");
            expected += "NEW.ZIP uploaded\r\n";
        };
        outcome o = run_on(fs, {"files.bbs", letter});
        // A status of its own, apart from failure: nothing is broken and the same command may
        // succeed later.
        EXPECT_EQ(o.status, exit_try_again);
        EXPECT_EQ(o.con.err,
                  "quorvane: list changed while it was being sorted: 'files.bbs': "
                  "left as it is; run again to sort the new content\n");
        EXPECT_EQ(fs.files.at("files.bbs").contents, expected);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
    }
}

// What the run does about other programs writing the list, over the fake:
// the watch (a lease on Linux) tripped at chosen moments, writers that hold
// the list when the run starts, and writers too late to be turned away.
TEST(Run, ListWrittenByAnotherProgram) {
    const std::string upload = "NEW.ZIP uploaded\r\n  its second line\r\n";
    // A file the run did not make takes the list's name after the rename
    // (a hard link to someone else's file, say): late bytes never go there.
    const std::string other_file = "OTHER.ZIP not the list\r\n";
    auto another_file_takes_the_lists_name = [&](fake_file_system& fs) {
        fs.add("other.bbs", other_file);
        fs.files["files.bbs"] = fs.files.at("other.bbs");
        fs.files.erase("other.bbs");
    };
    struct row {
        const char* name;
        std::function<void(fake_file_system&)> setup;
        int status;
        std::string message;
        std::string after;
        std::string before = unsorted;
        // The replaced file a late writer wrote to, kept aside in the end.
        const char* kept = nullptr;
    } rows[] = {
        {"a writer appends to the replaced list, and another file is renamed over the new one: it gets nothing",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs, &upload, &another_file_takes_the_lists_name](std::string& old) {
                 old += upload;
                 another_file_takes_the_lists_name(fs);
                 fs.late_write = nullptr;  // last: it ends this function's captures
             };
         },
         exit_sorted_with_errors,
         "quorvane: cannot carry a late write over to the new list: 'files.bbs': another file has taken the list's "
         "name; what it wrote is kept in fls-k001.bbs\n",
         other_file, unsorted, "fls-k001.bbs"},
        {"a writer rewrites the replaced list in place, and another file is renamed over the new one: it stays",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs, &another_file_takes_the_lists_name](std::string& old) {
                 old = "EDITED.ZIP the writer's own version\r\n";
                 another_file_takes_the_lists_name(fs);
                 fs.late_write = nullptr;  // last: it ends this function's captures
             };
         },
         exit_sorted_with_errors,
         "quorvane: cannot carry a late write over to the new list: 'files.bbs': another file has taken the list's "
         "name; what it wrote is kept in fls-k001.bbs\n",
         other_file, unsorted, "fls-k001.bbs"},
        {"a writer holds the list for three tries, then closes it",
         [](fake_file_system& fs) { fs.busy_reads = 3; }, exit_success, "", sorted},
        {"a writer holds the list for good",
         [](fake_file_system& fs) { fs.busy_reads = 1000; }, exit_try_again,
         "quorvane: list is being written by another program: 'files.bbs': left as it is; run again\n", unsorted},
        {"a writer opens the list while the copy is written",
         [&](fake_file_system& fs) {
             fs.before_call = [&fs, &upload, done = false](const std::string& op) mutable {
                 if (op != "write_file" || done) return;
                 done = true;
                 fs.watch = list_watch::written;
                 fs.append("files.bbs", upload);
             };
         },
         exit_success, "", " Area header\r\nA.ZIP a\r\nNEW.ZIP uploaded\r\n  its second line\r\n"
                           "README r\r\nZETA.ZIP z\r\n  more about zeta\r\n"},
        {"a writer opens the list on every try, just before the rename",
         [&](fake_file_system& fs) {
             fs.before_call = [&fs](const std::string& op) {
                 if (op == "query_file") fs.watch = list_watch::written;
             };
         },
         exit_try_again,
         "quorvane: list is being written by another program: 'files.bbs': left as it is; run again\n", unsorted},
        {"a writer appends to the replaced list in the last instant",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs, &upload](std::string& old) {
                 old += upload;
                 fs.late_write = nullptr;
             };
         },
         exit_success, "", sorted + upload},
        {"a description line for the list's last entry in the last instant: sorted in under it",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs](std::string& old) {
                 old += "  about readme\r\n";
                 fs.late_write = nullptr;
             };
         },
         exit_success, "", " Area header\r\nA.ZIP a\r\nREADME r\r\n  about readme\r\nZETA.ZIP z\r\n  more about zeta\r\n"},
        {"a writer rewrites the replaced list in place while another changes the new list in place: the new one stays",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs](std::string& old) {
                 old = "EDITED.ZIP the writer's own version\r\n";
                 fs.late_write = nullptr;
                 std::string& now = fs.files.at("files.bbs").contents;
                 now.replace(now.find("A.ZIP a"), 7, "A.ZIP b");
             };
         },
         exit_sorted_with_errors,
         "quorvane: cannot carry a late write over to the new list: 'files.bbs': another program changed the new "
         "list in place meanwhile; what it wrote is kept in fls-k001.bbs\n",
         " Area header\r\nA.ZIP b\r\nREADME r\r\nZETA.ZIP z\r\n  more about zeta\r\n", unsorted, "fls-k001.bbs"},
        {"a writer rewrites the replaced list in place in the last instant",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs](std::string& old) {
                 old = "EDITED.ZIP the writer's own version\r\n";
                 fs.late_write = nullptr;
             };
         },
         exit_success, "", "EDITED.ZIP the writer's own version\r\n"},
        {"a writer appends to the replaced list, then another to the new one, before it is carried over",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs, &upload](std::string& old) {
                 old += upload;
                 fs.late_write = nullptr;
                 fs.append("files.bbs", "LATER.ZIP after the rename\r\n");
                 fs.busy_reads = 2;
             };
         },
         exit_success, "", sorted + "LATER.ZIP after the rename\r\n" + upload},
        {"a last-instant entry line whose description line went to the new list: sorted in together",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs](std::string& old) {
                 old += "NEW.ZIP uploaded\r\n";
                 fs.late_write = nullptr;
                 fs.append("files.bbs", "  its second line\r\n");
             };
         },
         exit_success, "", " Area header\r\nA.ZIP a\r\nNEW.ZIP uploaded\r\n  its second line\r\nREADME r\r\nZETA.ZIP z\r\n"
                           "  more about zeta\r\n"},
        // The old list's last line had no line feed: what the writer added
        // goes on with it, and is not an entry of its own to add at the end,
        // though it begins as one.
        {"a last-instant write that goes on with a last line that had no line feed: the writer's version sorted",
         [&](fake_file_system& fs) {
             fs.late_write = [&fs](std::string& old) {
                 old += "X.ZIP more\r\nNEW.ZIP n\r\n";
                 fs.late_write = nullptr;
             };
         },
         exit_success, "", " Area header\r\nA.ZIP a\r\nNEW.ZIP n\r\nREADME rX.ZIP more\r\nZETA.ZIP z\r\n  more about zeta\r\n",
         " Area header\r\nZETA.ZIP z\r\n  more about zeta\r\nA.ZIP a\r\nREADME r"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.add("files.bbs", r.before);
        r.setup(fs);
        outcome o = run_on(fs, {"files.bbs"});
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.con.err, r.message);
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.after);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        // A replaced file kept aside goes once its bytes are in the list.
        for (const auto& [name, file] : fs.files) {
            if (name.rfind("fls-", 0) == 0) {
                EXPECT_TRUE(r.kept && name == r.kept) << name << " left beside the list";
            }
        }
        if (r.kept) {
            EXPECT_EQ(fs.files.count(r.kept), 1u);
        }
        EXPECT_EQ(fs.open_handles(), 0u);
        // The tries are bounded: growing pauses, a few seconds in all.
        unsigned paused = 0;
        for (std::size_t i = 0; i < fs.pauses.size(); ++i) {
            // A carry-over that sorts anew tries again from the shortest pause.
            if (i > 0 && fs.pauses[i] != fs.pauses.front()) {
                EXPECT_GE(fs.pauses[i], fs.pauses[i - 1]);
            }
            paused += fs.pauses[i];
        }
        EXPECT_LE(paused, 5000u);
        if (r.status == exit_try_again) {
            EXPECT_GE(paused, 3000u);
        }
    }
}

// The tries are bounded in time, not only in pauses: tries that each take a
// while (a large list read and sorted again and again) end the run after
// about four seconds as well. Counting the pauses alone, 300 ms tries would
// go on for some 45 tries, over 13 s. The times are the ones the tries
// really took, however long the machine made them: every try but the last
// ended within four seconds of the first one's start, and the whole ended
// past them.
TEST(Run, RetriesAreBoundedInTimeWithTheTriesIncluded) {
    using clock = std::chrono::steady_clock;
    fake_file_system fs;
    std::vector<clock::duration> ended;  // each try's end, from the first try's start
    clock::time_point first_started;
    const clock::time_point called = clock::now();
    std::optional<error> result = retry_while_written(fs, [&]() -> std::optional<error> {
        if (ended.empty()) first_started = clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ended.push_back(clock::now() - first_started);
        error busy{"list is being written by another program", "files.bbs", "left as it is; run again"};
        busy.try_again = busy.being_written = true;
        return busy;
    });
    const clock::duration took = clock::now() - called;
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->being_written);
    ASSERT_GE(ended.size(), 2u);
    EXPECT_LT(ended[ended.size() - 2], std::chrono::milliseconds(4000)) << ended.size() << " tries";
    EXPECT_GE(took, std::chrono::milliseconds(4000)) << ended.size() << " tries";
}

// A try turned back by a writer is tried again from the read on: the dots go
// on from where it got to, and the files with no time are named once.
TEST(Run, RetriedTryShowsNoDotOrNameTwice) {
    for (bool newest : {false, true}) {
        SCOPED_TRACE(newest ? "newest first" : "by name");
        std::vector<std::string> args = {"files.bbs"};
        if (newest) args.push_back("d");
        // A run that nobody disturbs, with the same files and arguments, gives the content, dots
        // and output that the disturbed run has to match.
        fake_file_system clean;
        clean.add("files.bbs", unsorted);
        // A.ZIP is the only entry with a file beside the list, so a newest-first run has README
        // and ZETA.ZIP to name as files without a time.
        clean.add("A.ZIP", "", 100);
        outcome once = run_on(clean, args);
        ASSERT_EQ(once.status, exit_success);

        fake_file_system fs;
        fs.add("files.bbs", unsorted);
        fs.add("A.ZIP", "", 100);
        // Tripped once, at the first write_file. The names have been written to standard output by
        // then, so the second try would repeat them if the run did not remember what it had shown.
        fs.before_call = [&fs, tripped = false](const std::string& op) mutable {
            if (op != "write_file" || tripped) return;
            tripped = true;
            fs.watch = list_watch::written;
        };
        outcome o = run_on(fs, args);
        EXPECT_EQ(o.status, exit_success);
        EXPECT_EQ(fs.pauses.size(), 1u);  // tried twice
        EXPECT_EQ(fs.files.at("files.bbs").contents, clean.files.at("files.bbs").contents);
        EXPECT_EQ(o.con.dots, once.con.dots);
        EXPECT_EQ(o.con.out, once.con.out);
        if (newest) {
            // Equal outputs prove nothing if both are empty, so a newest-first run must have
            // written some names.
            EXPECT_NE(o.con.out, "");
        }
    }
}

// An editor that keeps the size and puts the last-write time back is seen by
// the change time.
TEST(Run, SameSizeEditWithTheOldTimeIsSeen) {
    fake_file_system fs;
    // Without leases the watch cannot tell of the writer, which leaves the comparison before the
    // rename as the only way to see the edit.
    fs.leases = false;
    fs.add("files.bbs", unsorted);
    std::string edited = unsorted;
    // The first "z" before a line end is the description of ZETA.ZIP, so one letter turns into "Z"
    // and the length stays 64 bytes.
    edited[edited.find("z\r\n")] = 'Z';
    fs.before_call = [&](const std::string& op) {
        // On the second try the list already reads as edited, and the same bytes are written
        // again. That counts as a change too, so the run ends with the status for trying again and
        // the list stays unsorted.
        if (op == "sync_file") fs.edit_keeping_time("files.bbs", edited);
    };
    outcome o = run_on(fs, {"files.bbs"});
    EXPECT_EQ(o.status, exit_try_again);
    EXPECT_EQ(fs.files.at("files.bbs").contents, edited);
}

// The lock stands for another run at work in the directory, whose fls.bbs is in use and not stale.
// It must be neither judged nor removed before the lock is held, and the list is left alone as
// well.
TEST(Run, BusyDirectoryIsTouchedNot) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    fs.add("fls.bbs", "another run's copy");
    fs.fail("lock_directory");
    outcome o = run_on(fs, {"/srv/bbs/files.bbs"});
    EXPECT_NE(o.status, exit_success);
    EXPECT_EQ(fs.files.at("fls.bbs").contents, "another run's copy");
    EXPECT_EQ(fs.files.at("files.bbs").contents, unsorted);
}

TEST(Run, ListReachedThroughALinkIsRewrittenWhereItLies) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    fs.links["link.bbs"] = {"/data/area", "files.bbs"};
    outcome o = run_on(fs, {"/srv/bbs/link.bbs"});
    EXPECT_EQ(o.status, exit_success);
    // The link's own directory is opened first, then the one it leads to. The copy must be made in
    // the second, since a rename puts the new list in place only within one directory.
    EXPECT_EQ(fs.directories_opened, (std::vector<std::string>{"/srv/bbs", "/data/area"}));
    EXPECT_EQ(fs.files.at("files.bbs").contents, sorted);
}

TEST(Run, ListSwappedJustAfterItWasReadIsNotReplaced) {
    // The same bytes, size and time under the name, but another file: only
    // its identity tells, and the list in place is kept. The list is swapped
    // after every read, as the run tries again after one swap.
    for (const char* letter : {"a", "d"}) {
        SCOPED_TRACE(letter);
        fake_file_system fs;
        fs.add("files.bbs", unsorted);
        fs.after_call = [&](const std::string& op) {
            // Adding the name again makes a new file with a new identity. The hook runs after the
            // read, so what the run holds is the content of a file that no longer has the name.
            if (op == "read_file") fs.add("files.bbs", unsorted);
        };
        outcome o = run_on(fs, {"files.bbs", letter});
        EXPECT_EQ(o.status, exit_try_again);
        EXPECT_EQ(o.con.err,
                  "quorvane: list changed while it was being sorted: 'files.bbs': "
                  "left as it is; run again to sort the new content\n");
        EXPECT_EQ(fs.files.at("files.bbs").contents, unsorted);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
    }
}

// Only a copy an earlier run could have left (the list's owner's, or the
// unprivileged runner's) is weighed against the list. Another user's file of
// the copy's name is never read: in the caller's directory it is kept aside
// unread, where a link led it stays, so what becomes of it says nothing of
// the list.
TEST(Run, OnlyCopiesAnEarlierRunCouldHaveLeftAreWeighedAgainstTheList) {
    const std::string unread = "quorvane: kept another user's file of the temporary copy's name aside unread: ";
    struct row {
        const char* name;
        bool through_link;
        std::uint32_t user, list_owner, copy_owner;
        bool regular;
        const char* copy;
        bool removed;
        int status;
        std::string err;
    } rows[] = {
        {"the caller's directory: the list's owner's copy goes", false, 0, 1000, 1000, true, "FLS.BBS", true,
         exit_success, ""},
        {"the caller's directory, a user's run: the user's own copy goes", false, 1000, 0, 1000, true, "FLS.BBS", true,
         exit_success, ""},
        {"the caller's directory: a third user's copy is kept aside unread", false, 0, 1000, 1234, true, "FLS.BBS",
         true, exit_sorted_with_errors, unread + "'/srv/bbs/FLS.BBS': moved to fls-k001.bbs; look at it\n"},
        {"the caller's directory: a third user's fls.bbs is kept aside unread", false, 0, 1000, 1234, true, "fls.bbs",
         true, exit_sorted_with_errors, unread + "'/srv/bbs/fls.bbs': moved to fls-k001.bbs; look at it\n"},
        {"the caller's directory, root's run: root's own file on another's list", false, 0, 1000, 0, true, "Fls.bbs",
         true, exit_sorted_with_errors, unread + "'/srv/bbs/Fls.bbs': moved to fls-k001.bbs; look at it\n"},
        {"through a link, root's run: the list's owner's copy", true, 0, 1000, 1000, true, "FLS.BBS", true,
         exit_success, ""},
        {"through a link, root's run: root's own file", true, 0, 1000, 0, true, "FLS.BBS", false, exit_success, ""},
        {"through a link, root's run: a third user's file", true, 0, 1000, 1234, true, "FLS.BBS", false, exit_success,
         ""},
        {"through a link, a user's run on another's list: the user's own copy", true, 1000, 0, 1000, true,
         "FLS.BBS", true, exit_success, ""},
        {"through a link, a user's run: a third user's file", true, 1000, 0, 1234, true, "FLS.BBS", false,
         exit_success, ""},
        {"through a link: a directory of the copy's name", true, 0, 1000, 1000, false, "FLS.BBS", false, exit_success,
         ""},
        {"the caller's directory: a directory of the copy's name stays", false, 0, 1000, 1000, false, "FLS.BBS",
         false, exit_success, ""},
        {"the caller's directory: a directory named like the copy stops the run", false, 0, 1000, 1000, false,
         "fls.bbs", false, exit_failure,
         "quorvane: cannot remove stale temporary copy: '/srv/bbs/fls.bbs': it is not a regular file; remove it "
         "to sort this list\n"},
        {"through a link: another's fls.bbs stops the run", true, 0, 1000, 1234, true, "fls.bbs", false, exit_failure,
         "quorvane: cannot remove stale temporary copy: '/data/area/fls.bbs': it belongs to another user; "
         "remove it to sort this list\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.user = r.user;
        fs.add("files.bbs", unsorted);
        fs.files["files.bbs"].identity.owner = r.list_owner;
        if (r.through_link) fs.links["link.bbs"] = {"/data/area", "files.bbs"};
        fs.add(r.copy, stale);
        fs.files[r.copy].identity.owner = r.copy_owner;
        fs.files[r.copy].identity.regular = r.regular;
        outcome o = run_on(fs, {r.through_link ? "/srv/bbs/link.bbs" : "/srv/bbs/files.bbs"});
        EXPECT_EQ(o.con.err, r.err);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(fs.files.count(r.copy), r.removed ? 0u : 1u);
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.status == exit_failure ? unsorted : sorted);
        if (r.status == exit_sorted_with_errors) {
            EXPECT_EQ(fs.files.at("fls-k001.bbs").contents, stale);
        }
    }
}

// The owner is looked at once more on the file read: another user's file
// renamed over the copy's name after the look is not weighed either, and
// the list weighed against is the one looked at.
TEST(Run, FilesSwappedAfterTheLookAreNotWeighed) {
    struct row {
        const char* name;
        const char* swapped;  // the name whose file is swapped at its read
        int status;
        std::string err;
    } rows[] = {
        {"another user's file in the copy's place", "FLS.BBS", exit_sorted_with_errors,
         "quorvane: kept another user's file of the temporary copy's name aside unread: '/srv/bbs/FLS.BBS': moved to "
         "fls-k001.bbs; look at it\n"},
        // The look is made again after a pause: the list is now another
        // user's file, and the copy not of its owner.
        {"another user's file in the list's place", "files.bbs", exit_sorted_with_errors,
         "quorvane: kept another user's file of the temporary copy's name aside unread: '/srv/bbs/FLS.BBS': moved to "
         "fls-k001.bbs; look at it\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.add("files.bbs", unsorted);
        fs.files["files.bbs"].identity.owner = 1000;
        fs.add("FLS.BBS", stale);
        fs.files["FLS.BBS"].identity.owner = 1000;
        fs.before_call = [&fs, &r, swapped = false](const std::string& op) mutable {
            if (op != "read_aside" || swapped) return;
            // The list is read first: the copy's swap waits for the second read.
            if (std::string(r.swapped) == "FLS.BBS" && fs.calls.back() != "read_aside") return;
            swapped = true;
            const std::string contents = fs.files.at(r.swapped).contents;
            fs.add(r.swapped, contents);  // a new file, of the same bytes
            fs.files[r.swapped].identity.owner = 1234;
        };
        outcome o = run_on(fs, {"/srv/bbs/files.bbs"});
        EXPECT_EQ(o.con.err, r.err);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(fs.files.at("fls-k001.bbs").contents, stale);
        EXPECT_EQ(fs.pauses.size(), std::string(r.swapped) == "files.bbs" ? 1u : 0u);
    }
}

// A stale copy goes only when every entry of it is in the list; one that
// holds an entry the list lacks may be the only place that entry is: it is
// kept under a name of its own, the run says so and sorts the list, and
// ends with status 3.
TEST(Run, StaleCopyGoesOnlyWhenTheListHoldsEveryEntryOfIt) {
    // Only the beginning of what standard error holds, as a run without a list goes on to report
    // that too.
    const std::string kept = "quorvane: kept a stale temporary copy that holds entries the list does not: "
                             "'/srv/bbs/fls.bbs': moved to fls-k001.bbs; look at it\n";
    // Line ends and an end mark do not count as differences. A cut last line passes if a line of
    // the list begins with it: "REA" begins README, "NEW.Z" begins nothing. A description counts
    // together with its entry, so zeta's line under A.ZIP is something the list lacks, though the
    // same bytes are in it.
    struct row {
        const char* name;
        std::string copy;
        bool list_there;
        bool removed;
    } rows[] = {
        {"a whole sorted copy", sorted, true, true},
        {"a copy cut short in a line", stale, true, true},
        {"a copy cut short after an entry line, before its description", sorted.substr(0, sorted.find("  more")), true,
         true},
        {"an empty copy", "", true, true},
        {"the old list with LF lines and an end mark", unsorted + "\x1a", true, true},
        {"fewer entries: an upload came since", " Area header\r\nA.ZIP a\r\n", true, true},
        {"an entry twice, which the sort merged", unsorted + "A.ZIP a\r\n", true, true},
        {"an editor's version with an entry of its own", unsorted + "NEW.ZIP the editor's\r\n", true, false},
        {"a changed description", sorted.substr(0, sorted.find("a\r\n")) + "b\r\n", true, false},
        {"a description line the list has, but under another entry", " Area header\r\nA.ZIP a\r\n  more about zeta\r\n",
         true, false},
        {"another header", " Other header\r\nA.ZIP a\r\n", true, false},
        {"a last entry cut short that begins no entry of the list", sorted + "NEW.Z", true, false},
        {"no list beside it", sorted, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        if (r.list_there) fs.add("files.bbs", unsorted);
        fs.add("fls.bbs", r.copy);
        outcome o = run_on(fs, {"/srv/bbs/files.bbs"});
        // In both cases the name is free afterwards: the copy was either removed or moved, and the
        // run needs fls.bbs for its own copy.
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        if (r.removed) {
            EXPECT_EQ(o.status, exit_success) << o.con.err;
            EXPECT_EQ(fs.files.count("fls-k001.bbs"), 0u);
        } else {
            // Stops the test here if the copy was not moved, since the next line reads it.
            ASSERT_EQ(fs.files.count("fls-k001.bbs"), 1u);
            EXPECT_EQ(fs.files.at("fls-k001.bbs").contents, r.copy);
            EXPECT_EQ(o.con.err.substr(0, kept.size()), kept);
            // Without a list there is nothing to sort and the run fails, but the copy, perhaps the
            // last trace of the list, is still put aside first.
            EXPECT_EQ(o.status, r.list_there ? exit_sorted_with_errors : exit_failure);
        }
        if (r.list_there) {
            EXPECT_EQ(fs.files.at("files.bbs").contents, sorted);
        }
    }
}

// A name taken already is never replaced; a copy far larger than the list
// cannot hold only its entries, and is kept aside unread.
TEST(Run, StaleCopyKeptAsideTakesAFreeNameAndALargeOneIsNotRead) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    fs.add("fls-k001.bbs", "a copy kept before");
    // unsorted has 64 bytes, so this comes to 2 * (64 + 65536) + 2 = 131202 zero bytes, where a
    // copy of the list would be 64 bytes as well.
    fs.add("FLS.BBS", std::string(2 * (unsorted.size() + (64 << 10)) + 2, '\0'));
    outcome o = run_on(fs, {"/srv/bbs/files.bbs"});
    EXPECT_EQ(o.status, exit_sorted_with_errors);
    EXPECT_EQ(o.con.err, "quorvane: kept a stale temporary copy that holds entries the list does not: "
                         "'/srv/bbs/FLS.BBS': moved to fls-k002.bbs; look at it\n");
    // The number goes up until a free name is found: k001 is taken, so the copy becomes k002 and
    // the earlier one keeps its content.
    EXPECT_EQ(fs.files.at("fls-k001.bbs").contents, "a copy kept before");
    EXPECT_EQ(fs.files.count("fls-k002.bbs"), 1u);
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "read_aside"), 1);  // the list's only
    EXPECT_EQ(fs.files.at("files.bbs").contents, sorted);

    // Another user may take every numbered name ahead: then one no one can.
    fake_file_system full;
    full.add("files.bbs", unsorted);
    // Fills the names k001 to k999, so the search by number finds no free one and the run has to
    // use another form of name.
    for (int k = 1; k <= 999; ++k) full.add(kept_copy_name(k, 0), "taken");
    // X.ZIP is not in the list, so this copy must be kept and cannot be removed to get out of the
    // difficulty.
    full.add("FLS.BBS", "X.ZIP planted\r\n");
    outcome taken = run_on(full, {"/srv/bbs/files.bbs"});
    EXPECT_EQ(taken.status, exit_sorted_with_errors) << taken.con.err;
    EXPECT_EQ(full.files.count("FLS.BBS"), 0u);
    // The list, the 999 taken names and the copy under its new name: 1001 files, so nothing was
    // overwritten or dropped.
    EXPECT_EQ(full.files.size(), 1u + 999u + 1u);
    EXPECT_EQ(full.files.at("files.bbs").contents, sorted);
}

TEST(Run, AclAndAttributesGoWithTheList) {
    fake_file_system fs;
    fs.add("files.bbs", unsorted);
    // The list is replaced by a new file, not rewritten, so these would be lost if the copy did
    // not receive them before the rename.
    fs.files["files.bbs"].attributes = {{"system.posix_acl_access", "user:nobody:r--"}, {"user.origin", "ftp"}};
    outcome o = run_on(fs, {"files.bbs", "d"});
    EXPECT_EQ(o.status, exit_success);
    // No entry has a file here, so a newest-first run has no times to go by and the result is the
    // order by name.
    EXPECT_EQ(fs.files.at("files.bbs").contents, sorted);
    EXPECT_EQ(fs.files.at("files.bbs").attributes, (std::map<std::string, std::string>{
                                                        {"system.posix_acl_access", "user:nobody:r--"},
                                                        {"user.origin", "ftp"}}));
}

TEST(Run, MessagesShowControlBytesEscaped) {
    // Control bytes become a backslash and three octal digits: 0x1b is 033, 0x7f is 177. The
    // two-byte UTF-8 forms c2 80 to c2 9f are escaped whole, while a lone 0x9b stays. The text
    // with a null byte is given with its length, as it would otherwise end at once, and "\x9b" is
    // cut from "2J" so that the 2 is not read as a hex digit.
    struct row {
        std::string text, shown;
    } rows[] = {
        {"plain /srv/bbs/files.bbs", "plain /srv/bbs/files.bbs"},
        {"\x1b[2J", "\\033[2J"},
        {"a\nb\rc\td", "a\\012b\\015c\\011d"},
        {std::string("\0\x1f\x7f", 3), "\\000\\037\\177"},
        {"c:\\bbs\\files.bbs", "c:\\bbs\\files.bbs"},  // a backslash stays
        {" \x80\xff\xc3\xa9~", " \x80\xff\xc3\xa9~"},  // space, bytes above 127 and ~ stay
        {"\xc2\x9b" "2J \xc2\x80\xc2\x9f", "\\302\\233" "2J \\302\\200\\302\\237"},  // C1 in UTF-8
        {"\xc2\xa0\xc2\x7f\xc2", "\xc2\xa0\xc2\\177\xc2"},  // no C1: they stay
        {"\x9b\x80\x9f", "\x9b\x80\x9f"},  // code page 437 letters stay
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        EXPECT_EQ(shown_safely(r.text), r.shown);
    }
    // All three parts of an error are escaped, so the newline at the end is the only real one and
    // a file name cannot fake a second message.
    EXPECT_EQ(message_line({"cannot\nread", "a\x1b", "why\n"}), "quorvane: cannot\\012read: 'a\\033': why\\012\n");
}

// Every call the run makes, failed in turn: each failure is reported with a
// non-zero status, no temporary copy stays, and the list is either as it was
// or, once a rewrite has replaced it, the complete rewritten list.
TEST(Run, EveryFailedCallIsReportedAndLosesNothing) {
    // The expected lists for the two orders. By time B.ZIP (300) comes before C.ZIP (200) and
    // A.ZIP (100), so the orders differ and a run that took the wrong one would show.
    const std::string alphabetical = "A.ZIP a\r\nB.ZIP b\r\n  more\r\nC.ZIP c\r\n";
    const std::string newest = "B.ZIP b\r\n  more\r\nC.ZIP c\r\nA.ZIP a\r\n";
    auto setup = [](fake_file_system& fs) {
        fs.add("files.bbs", "C.ZIP c\nB.ZIP b\n  more\nA.ZIP a\n");
        // A stale copy with no entry the list lacks: its last line "  mo" begins B.ZIP's
        // description. It is there so that the calls for judging and removing it are made, and
        // failed, too.
        fs.add("fls.bbs", "B.ZIP b\r\n  mo");
        fs.add("A.ZIP", "", 100);
        fs.add("B.ZIP", "", 300);
        fs.add("C.ZIP", "", 200);
    };
    int failures = 0;
    for (const char* letter : {"a", "d"}) {
        fake_file_system clean;
        setup(clean);
        outcome ok = run_on(clean, {"/bbs/files.bbs", letter});
        ASSERT_EQ(ok.status, exit_success);
        std::map<std::string, int> counts;
        // A run without faults tells which calls there are and how often each is made, so the
        // loops below follow the code when its calls change.
        for (const std::string& op : clean.calls) ++counts[op];

        for (auto& [op, count] : counts) {
            for (int nth = 1; nth <= count; ++nth) {
                SCOPED_TRACE(std::string(letter) + " " + op + " #" + std::to_string(nth));
                fake_file_system fs;
                setup(fs);
                // The number counts calls of this one kind from 1, so #2 of query_file is failed
                // whatever other calls lie between.
                fs.fail(op, nth);
                outcome o = run_on(fs, {"/bbs/files.bbs", letter});
                const std::string& list = fs.files.at("files.bbs").contents;
                // A failed query stops the run too, of a named file (which may
                // well be there) as of the list itself before the rename.
                ++failures;
                EXPECT_NE(o.status, exit_success);
                EXPECT_EQ(o.con.err.rfind("quorvane: ", 0), 0u) << o.con.err;
                // One newline means one message: the cleaning up after a failure must not add a
                // second.
                EXPECT_EQ(std::count(o.con.err.begin(), o.con.err.end(), '\n'), 1);
                EXPECT_EQ(fs.open_handles(), 0u);
                // A failure before the stale copy was removed leaves it as it was.
                if (fs.files.count("fls.bbs")) {
                    EXPECT_EQ(fs.files.at("fls.bbs").contents, "B.ZIP b\r\n  mo");
                }
                // The status tells which list is on disk.
                if (o.status == exit_sorted_with_errors)
                    EXPECT_EQ(list, std::string(letter) == "d" ? newest : alphabetical);
                else
                    EXPECT_EQ(list, "C.ZIP c\nB.ZIP b\n  more\nA.ZIP a\n");
            }
        }
    }
    std::printf("%d injected failures, each reported with the list kept\n", failures);
    // Guards against an empty record of calls, with which the loops would pass without having
    // tested anything.
    EXPECT_GT(failures, 20);
}

// A newest-first run replaces the list once: each of its calls failed in
// turn, and standard output failed, leave the old list or the finished one,
// and the status says which.
TEST(Run, NewestFirstStatusTellsWhichListIsOnDisk) {
    const std::string old_list = "C.ZIP c\nB.ZIP b\n  more\nA.ZIP a\nD.ZIP d\n";
    const std::string newest = "B.ZIP b\r\n  more\r\nC.ZIP c\r\nA.ZIP a\r\nD.ZIP d\r\n";
    const std::string else_d = "\nElse:D.ZIP,3";
    auto injected = [](std::string what, std::string file) {
        return "quorvane: " + what + ": '" + file + "': injected fault\n";
    };
    struct row {
        std::string call;  // in the order the run makes them; "standard output" fails the console
        int nth;
        int status;
        std::string list;
        std::string out;
        std::string err;
        bool stale_copy_kept = false;
    } rows[] = {
        {"open_directory", 1, exit_failure, old_list, "", injected("cannot open_directory", "/bbs"), true},
        {"follow_link", 1, exit_failure, old_list, "", injected("cannot follow_link", "/bbs/files.bbs"), true},
        {"lock_directory", 1, exit_failure, old_list, "", injected("cannot lock_directory", "/bbs"), true},
        {"list_directory", 1, exit_failure, old_list, "", injected("cannot list_directory", "/bbs"), true},
        // The list's owner tells whose copies may be weighed against it.
        {"query_file", 1, exit_failure, old_list, "", injected("cannot query_file", "/bbs/files.bbs"), true},
        // Only a regular file is taken for a stale copy: it is looked at first.
        {"query_file", 2, exit_failure, old_list, "", injected("cannot query_file", "/bbs/fls.bbs"), true},
        // It goes only when the list holds every line of it.
        {"read_aside", 1, exit_failure, old_list, "", injected("cannot read_aside", "/bbs/files.bbs"), true},
        {"read_aside", 2, exit_failure, old_list, "", injected("cannot remove stale temporary copy", "/bbs/fls.bbs"),
         true},
        {"remove_file", 1, exit_failure, old_list, "", injected("cannot remove stale temporary copy", "/bbs/fls.bbs"),
         true},
        {"read_file", 1, exit_failure, old_list, "", injected("cannot read_file", "/bbs/files.bbs")},
        // A file whose time the system cannot tell may well be there: the
        // order cannot be made.
        {"query_file", 3, exit_failure, old_list, "", injected("cannot query_file", "/bbs/A.ZIP")},
        {"query_file", 4, exit_failure, old_list, "", injected("cannot query_file", "/bbs/B.ZIP")},
        {"query_file", 5, exit_failure, old_list, "", injected("cannot query_file", "/bbs/C.ZIP")},
        {"query_file", 6, exit_failure, old_list, "", injected("cannot query_file", "/bbs/D.ZIP")},
        {"list_directory", 2, exit_failure, old_list, "", injected("cannot list_directory", "/bbs")},
        {"create_exclusive", 1, exit_failure, old_list, else_d, injected("cannot create_exclusive", "/bbs/fls.bbs")},
        {"identify_file", 1, exit_failure, old_list, else_d, injected("cannot identify_file", "/bbs/fls.bbs")},
        {"copy_list_attributes", 1, exit_failure, old_list, else_d,
         injected("cannot copy_list_attributes", "/bbs/fls.bbs")},
        {"write_file", 1, exit_failure, old_list, else_d, injected("cannot write_file", "/bbs/fls.bbs")},
        {"sync_file", 1, exit_failure, old_list, else_d, injected("cannot sync_file", "/bbs/fls.bbs")},
        {"close_file", 1, exit_failure, old_list, else_d, injected("cannot close_file", "/bbs/fls.bbs")},
        {"query_file", 7, exit_failure, old_list, else_d, injected("cannot query_file", "/bbs/files.bbs")},
        {"rename_file", 1, exit_failure, old_list, else_d, injected("cannot rename_file", "/bbs/files.bbs")},
        {"sync_directory", 1, exit_sorted_with_errors, newest, else_d, injected("cannot sync_directory", "/bbs")},
        {"standard output", 1, exit_sorted_with_errors, newest, "",
         "quorvane: cannot write: 'standard output': No space left on device\n"},
    };
    auto setup = [&](fake_file_system& fs) {
        fs.add("files.bbs", old_list);
        fs.add("fls.bbs", "A.ZIP a\r\nB.ZIP b\r\n  mo");
        fs.add("A.ZIP", "", 100);
        fs.add("B.ZIP", "", 300);
        fs.add("C.ZIP", "", 200);
    };

    // The table holds every call the run makes, in order.
    fake_file_system clean;
    setup(clean);
    ASSERT_EQ(run_on(clean, {"/bbs/files.bbs", "d"}).status, exit_success);
    std::vector<std::string> listed;
    for (const row& r : rows)
        if (r.call != "standard output") listed.push_back(r.call);
    EXPECT_EQ(clean.calls, listed);

    for (const row& r : rows) {
        SCOPED_TRACE(r.call + " #" + std::to_string(r.nth));
        fake_file_system fs;
        setup(fs);
        outcome o{0, {}};
        if (r.call == "standard output") o.con.fail_output = true;
        else fs.fail(r.call, r.nth);
        o.status = run({"/bbs/files.bbs", "d"}, fs, o.con);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.list);
        EXPECT_EQ(o.con.out, r.out);
        EXPECT_EQ(o.con.err, r.err);
        if (r.stale_copy_kept) EXPECT_EQ(fs.files.at("fls.bbs").contents, "A.ZIP a\r\nB.ZIP b\r\n  mo");
        else EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        EXPECT_EQ(fs.open_handles(), 0u);
        // A rerun recovers: it sorts the list, whatever the failed run left.
        outcome second = run_on(fs, {"/bbs/files.bbs", "d"});
        EXPECT_EQ(second.status, exit_success);
        EXPECT_EQ(fs.files.at("files.bbs").contents, newest);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
    }
}

// Memory running out at any call of a run, in either order: the list stays as
// it was, no copy is left, and the message says so; once the list has been
// replaced, it is the finished list, with status 3.
TEST(Run, MemoryRunningOutAtAnyCallLeavesTheOldOrTheFinishedList) {
    const std::string old_list = "C.ZIP c\nB.ZIP b\n  more\nA.ZIP a\n";
    auto setup = [&](fake_file_system& fs) {
        fs.add("files.bbs", old_list);
        fs.add("A.ZIP", "", 100);
        fs.add("B.ZIP", "", 300);
    };
    int failures = 0;
    for (const char* letter : {"a", "d"}) {
        fake_file_system clean;
        setup(clean);
        ASSERT_EQ(run_on(clean, {"/bbs/files.bbs", letter}).status, exit_success);
        const std::string finished = clean.files.at("files.bbs").contents;
        // Counts all calls of a run from 0 in the order they are made, unlike fail(), which counts
        // each kind from 1.
        for (std::size_t nth = 0; nth < clean.calls.size(); ++nth) {
            SCOPED_TRACE(std::string(letter) + " " + clean.calls[nth] + ", call " + std::to_string(nth));
            fake_file_system fs;
            setup(fs);
            std::size_t seen = 0;
            fs.before_call = [&](const std::string&) {
                // Throws once only. The calls that follow, closing and removing the copy, go
                // through, which is what the checks for open handles and a leftover copy depend
                // on.
                if (seen++ == nth) throw std::bad_alloc();
            };
            outcome o = run_on(fs, {"/bbs/files.bbs", letter});
            EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
            EXPECT_EQ(fs.open_handles(), 0u);
            // The only call after the rename here. The finished list is in place, so the status
            // must not claim that the old one is still there.
            if (clean.calls[nth] == "sync_directory") {
                EXPECT_EQ(o.status, exit_sorted_with_errors);
                EXPECT_EQ(o.con.err, "quorvane: cannot flush directory: '/bbs': not enough memory\n");
                EXPECT_EQ(fs.files.at("files.bbs").contents, finished);
                continue;
            }
            ++failures;
            EXPECT_EQ(o.status, exit_failure);
            EXPECT_EQ(fs.files.at("files.bbs").contents, old_list);
            // With a copy in existence the message names it; before that, it names the list. The
            // second condition leaves out the create_exclusive that threw, which made no copy.
            const bool copy_made = std::count(fs.calls.begin(), fs.calls.end(), "create_exclusive") == 1 &&
                                   clean.calls[nth] != "create_exclusive";
            EXPECT_EQ(o.con.err, copy_made ? "quorvane: cannot write temporary copy: '/bbs/fls.bbs': not enough memory\n"
                                           : "quorvane: cannot sort list: '/bbs/files.bbs': not enough memory\n");
        }
    }
    EXPECT_GT(failures, 20);
}

// Any other exception, at any call, ends the run the same way: a message,
// the status of the list on disk, no copy left.
TEST(Run, AnyExceptionAtAnyCallLeavesTheOldOrTheFinishedList) {
    const std::string old_list = "C.ZIP c\nB.ZIP b\n  more\nA.ZIP a\n";
    fake_file_system clean;
    clean.add("files.bbs", old_list);
    clean.add("A.ZIP", "", 100);
    ASSERT_EQ(run_on(clean, {"/bbs/files.bbs", "d"}).status, exit_success);
    for (std::size_t nth = 0; nth < clean.calls.size(); ++nth) {
        SCOPED_TRACE(clean.calls[nth] + ", call " + std::to_string(nth));
        fake_file_system fs;
        fs.add("files.bbs", old_list);
        fs.add("A.ZIP", "", 100);
        std::size_t seen = 0;
        // Thrown in place of an error returned in the normal way, so it passes through whatever
        // the run was doing at that call.
        fs.before_call = [&](const std::string&) {
            if (seen++ == nth) throw std::runtime_error("unexpected");
        };
        outcome o = run_on(fs, {"/bbs/files.bbs", "d"});
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        EXPECT_EQ(fs.open_handles(), 0u);
        // Before the rename the message names the list at whatever call the exception came, also
        // while the copy was being written, where a lack of memory is reported for the copy
        // instead.
        const bool replaced = clean.calls[nth] == "sync_directory";
        EXPECT_EQ(o.status, replaced ? exit_sorted_with_errors : exit_failure);
        EXPECT_EQ(o.con.err, replaced ? "quorvane: cannot flush directory: '/bbs': unexpected\n"
                                      : "quorvane: cannot sort list: '/bbs/files.bbs': unexpected\n");
        EXPECT_EQ(fs.files.at("files.bbs").contents, replaced ? clean.files.at("files.bbs").contents : old_list);
    }
}

// Memory running out in reporting a failure after the list was replaced
// still gives the status of a replaced list.
TEST(Run, MemoryRunningOutAfterTheListWasReplacedKeepsStatus3) {
    // Standard error throws for the first message and works afterwards. The failed sync_directory
    // causes that first message, so the exception comes while an error is being reported, when the
    // new list is already in place.
    class console_short_of_memory final : public console {
    public:
        std::string err;
        int throws = 1;
        void write_dots(std::size_t) override {}
        std::optional<error> write_standard_output(std::string_view) override { return std::nullopt; }
        std::optional<error> write_standard_error(std::string_view text) override {
            // With throws at 1 the first call throws and leaves 0, and the next call writes its
            // text.
            if (throws-- > 0) throw std::bad_alloc();
            err += text;
            return std::nullopt;
        }
    };
    fake_file_system fs;
    fs.add("files.bbs", "B.ZIP b\nA.ZIP a\n");
    fs.fail("sync_directory");
    console_short_of_memory con;
    // run has to catch the exception itself and still know that the list was replaced. The first
    // message is lost, and the check below expects a second one in its place.
    EXPECT_EQ(run({"/bbs/files.bbs"}, fs, con), exit_sorted_with_errors);
    EXPECT_EQ(con.err, "quorvane: cannot finish: '/bbs/files.bbs': not enough memory\n");
    EXPECT_EQ(fs.files.at("files.bbs").contents, "A.ZIP a\r\nB.ZIP b\r\n");
}

// On a list large enough to be written by a thread of its own, memory running
// out in a write on that thread is reported like any other lack of memory.
TEST(Run, MemoryRunningOutOnTheWriterThreadIsReported) {
    std::string list;
    // 12 << 20 is 12,582,912 bytes, and a line is 64 bytes with a six-digit number, which makes
    // 196,608 lines. The numbers count down from 1000000 to 803393, so the names are distinct and
    // the list is far from sorted.
    for (int i = 0; list.size() < (12u << 20); ++i) {
        list += 'F';
        list += std::to_string(1000000 - i) + ".ZIP  a description long enough to fill the list faster\r\n";
    }
    // The first write, the second and a later one, so the failure is met at the start and while
    // the writing is under way.
    for (int nth : {1, 2, 5}) {
        SCOPED_TRACE(nth);
        fake_file_system fs;
        fs.add("files.bbs", list);
        int writes = 0;
        fs.before_call = [&](const std::string& op) {
            // The count goes up only for write_file, as && stops before it for other calls. The
            // exception starts on the writing thread and has to be brought over to the one that
            // runs the sort, since an exception that leaves a thread's function ends the program.
            if (op == "write_file" && ++writes == nth) throw std::bad_alloc();
        };
        outcome o = run_on(fs, {"/bbs/files.bbs"});
        EXPECT_EQ(o.status, exit_failure);
        EXPECT_EQ(o.con.err, "quorvane: cannot write temporary copy: '/bbs/fls.bbs': not enough memory\n");
        // Compared inside EXPECT_TRUE, so that a difference does not print two texts of 12 MiB.
        EXPECT_TRUE(fs.files.at("files.bbs").contents == list);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        EXPECT_EQ(fs.open_handles(), 0u);
    }
}

// B.ZIP has no file, so its name has to go to standard output, and that fails. The list is sorted
// nevertheless, with A.ZIP first as the one with a time, and status 3 tells that the new list is
// there but the report is not.
TEST(Run, StandardOutputFailureInNewestFirstStillSortsTheList) {
    fake_file_system fs;
    fs.add("files.bbs", "B.ZIP b\nA.ZIP a\n");
    fs.add("A.ZIP", "", 100);
    outcome o{0, {}};
    o.con.fail_output = true;
    o.status = run({"files.bbs", "d"}, fs, o.con);
    EXPECT_EQ(o.status, exit_sorted_with_errors);
    EXPECT_EQ(o.con.err, "quorvane: cannot write: 'standard output': No space left on device\n");
    EXPECT_EQ(fs.files.at("files.bbs").contents, "A.ZIP a\r\nB.ZIP b\r\n");
}

}  // namespace
}  // namespace quorvane
