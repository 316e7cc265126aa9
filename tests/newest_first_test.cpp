// The newest-first order over the in-memory file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "driver/command_line.h"
#include "fake_platform.h"
#include "listsort/entry_table.h"

namespace quorvane {
namespace {

using testing::fake_console;
using testing::fake_file_system;

constexpr std::int64_t march_1_1995_10h = 794052000;  // 1995-03-01 10:00:00 UTC
constexpr std::int64_t january_1_1996 = 820454400;    // 1996-01-01 00:00:00 UTC

struct file_row {
    std::string name;
    std::int64_t modified;  // seconds since 1970
};

struct row {
    const char* name;
    std::string list;
    std::vector<file_row> disk;
    std::string after;
    std::string out;
};

TEST(SortNewestFirst, OrdersByTimeThenKeyAndPutsUntimedEntriesLast) {
    const row rows[] = {
        {"newest first, equal times by descending key",
         "A.ZIP a\nB.ZIP b\nC.ZIP c\n",
         {{"A.ZIP", march_1_1995_10h}, {"B.ZIP", january_1_1996}, {"C.ZIP", march_1_1995_10h}},
         "B.ZIP b\r\nC.ZIP c\r\nA.ZIP a\r\n", ""},
        {"seconds within one two-second period are equal",
         "A.ZIP a\nB.ZIP b\n",
         {{"A.ZIP", march_1_1995_10h + 1}, {"B.ZIP", march_1_1995_10h}},
         "B.ZIP b\r\nA.ZIP a\r\n", ""},
        {"the next period is newer",
         "A.ZIP a\nB.ZIP b\n",
         {{"A.ZIP", march_1_1995_10h + 2}, {"B.ZIP", march_1_1995_10h + 1}},
         "A.ZIP a\r\nB.ZIP b\r\n", ""},
        {"a cut extension is timed from its own file",
         "A.ZIP a\nA.ZIPX ax\n",
         {{"A.ZIP", march_1_1995_10h}, {"A.ZIPX", january_1_1996}},
         "A.ZIPX ax\r\nA.ZIP a\r\n", ""},
        {"same period and key: descending full name",
         "A.ZIP a\nA.ZIPX ax\n",
         {{"A.ZIP", march_1_1995_10h}, {"A.ZIPX", march_1_1995_10h}},
         "A.ZIPX ax\r\nA.ZIP a\r\n", ""},
        {"times before 1970 order by value",
         "A.ZIP a\nB.ZIP b\nC.ZIP c\n",
         {{"A.ZIP", -3}, {"B.ZIP", -1}, {"C.ZIP", 0}},
         "C.ZIP c\r\nB.ZIP b\r\nA.ZIP a\r\n", ""},
        {"names that differ in case from the disk",
         "BIG.ZIP b\nSMALL.ZIP s\n",
         {{"big.zip", march_1_1995_10h}, {"Small.Zip", january_1_1996}, {"small.zip", 0}},
         "SMALL.ZIP s\r\nBIG.ZIP b\r\n", ""},
        {"files without a time go last, in alphabetical order, with a message",
         "GONE.ZIP g\nHERE.ZIP h\nADIR d\n",
         {{"HERE.ZIP", march_1_1995_10h}},
         "HERE.ZIP h\r\nADIR d\r\nGONE.ZIP g\r\n", "\nElse:ADIR,0\nElse:GONE.ZIP,1"},
        {"continuation lines and header move as in the alphabetical order",
         " Header\nOLD.ZIP o\n  old, more\nNEW.ZIP n\n | new, more\n",
         {{"OLD.ZIP", march_1_1995_10h}, {"NEW.ZIP", january_1_1996}},
         " Header\r\nNEW.ZIP n\r\n | new, more\r\nOLD.ZIP o\r\n  old, more\r\n", ""},
        {"a name with a zero byte names no file, not the file before it",
         std::string("A\0B.ZIP z\nC.ZIP c\n", 17), {{"A", january_1_1996}, {"C.ZIP", march_1_1995_10h}},
         std::string("C.ZIP c\r\nA\0B.ZIP z\r\n", 20), std::string("\nElse:A\0B.ZIP,0", 15)},
        {"a bare name on a CR LF line is timed by that name",
         "OLD.ZIP o\r\nNEW.ZIP\r\n",
         {{"OLD.ZIP", march_1_1995_10h}, {"NEW.ZIP", january_1_1996}},
         "NEW.ZIP\r\nOLD.ZIP o\r\n", ""},
        {"a tab does not end a name",
         "A\tB.ZIP x\nMID.ZIP m\n",
         {{"MID.ZIP", march_1_1995_10h}, {"A\tB.ZIP", january_1_1996}, {"A", 0}},
         "A\tB.ZIP x\r\nMID.ZIP m\r\n", ""},
        {"one second before 1970 is in the period before the one of 1970",
         "A.ZIP a\nB.ZIP b\nC.ZIP c\n",
         {{"A.ZIP", 0}, {"B.ZIP", -1}, {"C.ZIP", -2}},
         "A.ZIP a\r\nC.ZIP c\r\nB.ZIP b\r\n", ""},
        // Each quoted form beside MID.ZIP: the file it names is newer than
        // MID.ZIP, the file the other reading of the line would name older.
        {"quoted name, closed, then a space",
         "MID.ZIP m\n\"NEW FILE.ZIP\" n\n",
         {{"MID.ZIP", march_1_1995_10h}, {"NEW FILE.ZIP", january_1_1996}, {"\"NEW", 0}},
         "\"NEW FILE.ZIP\" n\r\nMID.ZIP m\r\n", ""},
        {"quoted name at the end of the line, in another case on disk",
         "MID.ZIP m\n\"LONG NAME.TXT\"\n",
         {{"MID.ZIP", march_1_1995_10h}, {"long name.txt", january_1_1996}, {"\"LONG", 0}},
         "\"LONG NAME.TXT\"\r\nMID.ZIP m\r\n", ""},
        {"unclosed quote: the name runs to the first space",
         "MID.ZIP m\n\"OPEN.ZIP o\n",
         {{"MID.ZIP", march_1_1995_10h}, {"\"OPEN.ZIP", january_1_1996}, {"OPEN.ZIP", 0}},
         "\"OPEN.ZIP o\r\nMID.ZIP m\r\n", ""},
        {"empty quotes: the name runs to the first space",
         "MID.ZIP m\n\"\" e\n",
         {{"MID.ZIP", march_1_1995_10h}, {"\"\"", january_1_1996}},
         "\"\" e\r\nMID.ZIP m\r\n", ""},
        {"a byte right after the closing quote: the name runs to the first space",
         "MID.ZIP m\n\"x\"y z\n",
         {{"MID.ZIP", march_1_1995_10h}, {"\"x\"y", january_1_1996}, {"x", 0}},
         "\"x\"y z\r\nMID.ZIP m\r\n", ""},
        {"a missing quoted name is shown without its quotes",
         "\"GONE AWAY.ZIP\" g\nMID.ZIP m\n",
         {{"MID.ZIP", march_1_1995_10h}},
         "MID.ZIP m\r\n\"GONE AWAY.ZIP\" g\r\n", "\nElse:GONE AWAY.ZIP,0"},
        {"empty list", "", {}, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.add("files.bbs", r.list);
        fs.add_directory("ADIR");
        for (const file_row& f : r.disk) fs.add(f.name, "", f.modified);
        fake_console con;
        EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.after);
        EXPECT_EQ(con.out, r.out);
        EXPECT_EQ(con.err, "");
        // Once for stale copies, at most once more for names in another case.
        EXPECT_LE(std::count(fs.calls.begin(), fs.calls.end(), "list_directory"), 2);
    }
}

// A long list is looked up on several threads, first as written, then in
// another case: every file still gets its own time, and the files without one
// are named in the order of the list.
TEST(SortNewestFirst, LongListLookedUpSideBySide) {
    fake_file_system fs;
    std::string list;
    std::string expected_out;
    std::vector<std::pair<std::int64_t, std::string>> timed;  // newest first once sorted
    std::vector<std::string> untimed;
    const int count = 40000;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%06d.ZIP", i);
        std::string line = std::string(name) + " " + std::to_string(i) + "\r\n";
        list += line;
        std::string on_disk = name;
        if (i % 2) std::transform(on_disk.begin(), on_disk.end(), on_disk.begin(), [](char c) { return std::tolower(c); });
        if (i % 10 == 3) {
            untimed.push_back(line);
            expected_out += "\nElse:" + std::string(name) + "," + std::to_string(i);
            continue;
        }
        std::int64_t modified = march_1_1995_10h + 2 * ((i * 7919) % count);
        fs.add(on_disk, "", modified);
        timed.emplace_back(modified, line);
    }
    fs.add("files.bbs", list);
    std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string expected;
    for (const auto& t : timed) expected += t.second;
    for (const std::string& u : untimed) expected += u;

    fake_console con;
    EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
    EXPECT_TRUE(fs.files.at("files.bbs").contents == expected);
    EXPECT_TRUE(con.out == expected_out);
    EXPECT_LE(std::count(fs.calls.begin(), fs.calls.end(), "list_directory"), 2);
}

TEST(SortNewestFirst, TwoRewritesTwoRowsOfDots) {
    fake_file_system fs;
    fs.add("files.bbs", "B.ZIP b\n  more\nA.ZIP a\n");
    fs.add("A.ZIP", "", 2);
    fs.add("B.ZIP", "", 1);
    fake_console con;
    EXPECT_EQ(run({"files.bbs", "D"}, fs, con), 0);
    EXPECT_EQ(con.dots, 6u);
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "rename_file"), 2);
    EXPECT_EQ(fs.files.at("files.bbs").contents, "A.ZIP a\r\nB.ZIP b\r\n  more\r\n");
}

}  // namespace
}  // namespace quorvane
