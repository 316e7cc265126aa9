// The newest-first order over the in-memory file system.
#include <gtest/gtest.h>

#include <algorithm>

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
    bool directory = false;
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
         std::string("C.ZIP c\r\nA\0B.ZIP z\r\n", 20), "\nElse:A\\000B.ZIP,0"},
        {"a name with a separator is not looked up, even where a file of that name answers",
         "IN.ZIP i\n../outside.zip o\n/etc/shadow s\nsub/a.zip a\n",
         {{"IN.ZIP", march_1_1995_10h}, {"../outside.zip", january_1_1996}, {"/etc/shadow", january_1_1996},
          {"sub/a.zip", january_1_1996}},
         "IN.ZIP i\r\n../outside.zip o\r\n/etc/shadow s\r\nsub/a.zip a\r\n",
         "\nElse:../outside.zip,0\nElse:/etc/shadow,1\nElse:sub/a.zip,3"},
        {". and .. name no regular file",
         "A.ZIP a\n. dot\n.. dots\n",
         {{"A.ZIP", march_1_1995_10h}, {".", january_1_1996}, {"..", january_1_1996}},
         "A.ZIP a\r\n. dot\r\n.. dots\r\n", "\nElse:.,0\nElse:..,1"},
        {"a directory of the exact name gives way to a regular file in another case",
         "A.ZIP a\nB.ZIP b\n",
         {{"A.ZIP", january_1_1996, true}, {"a.zip", march_1_1995_10h}, {"B.ZIP", march_1_1995_10h + 10}},
         "B.ZIP b\r\nA.ZIP a\r\n", ""},
        {"a directory that sorts first among the case matches is passed over",
         "A.ZIP a\nB.ZIP b\n",
         {{"A.Zip", january_1_1996, true}, {"a.zip", march_1_1995_10h}, {"B.ZIP", march_1_1995_10h + 10}},
         "B.ZIP b\r\nA.ZIP a\r\n", ""},
        {"only directories match: no time",
         "A.ZIP a\nB.ZIP b\n",
         {{"A.Zip", january_1_1996, true}, {"a.zip", january_1_1996, true}, {"B.ZIP", march_1_1995_10h}},
         "B.ZIP b\r\nA.ZIP a\r\n", "\nElse:A.ZIP,0"},
        {"control bytes of an untimed name are shown escaped",
         "\x1b[2J.ZIP e\nA.ZIP a\n", {{"A.ZIP", march_1_1995_10h}},
         "A.ZIP a\r\n\x1b[2J.ZIP e\r\n", "\nElse:\\033[2J.ZIP,0"},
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
        for (const file_row& f : r.disk) {
            fs.add(f.name, "", f.modified);
            fs.files[f.name].identity.regular = !f.directory;
        }
        fake_console con;
        EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.after);
        EXPECT_EQ(con.out, r.out);
        EXPECT_EQ(con.err, "");
        // Once for stale copies, at most once more for names in another case.
        EXPECT_LE(std::count(fs.calls.begin(), fs.calls.end(), "list_directory"), 2);
    }
}

// An area's user controls both the list and the files: many entries naming
// a file that has many case variants, none of them a regular file, cost one
// look at each variant, not one per entry.
TEST(SortNewestFirst, CaseVariantsAreLookedAtOncePerName) {
    fake_file_system fs;
    std::string list;
    for (int i = 0; i < 200; ++i) list += (i % 2 ? "ABCD e" : "abcd e") + std::to_string(i) + "\n";
    fs.add("files.bbs", list);
    const std::string word = "abcd";
    for (int mask = 0; mask < 16; ++mask) {
        std::string variant = word;
        for (int b = 0; b < 4; ++b)
            if (mask >> b & 1) variant[b] = static_cast<char>(variant[b] - 'a' + 'A');
        fs.add_directory(variant);
    }
    fake_console con;
    EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
    // One exact look per entry, and the 16 variants once.
    EXPECT_LE(std::count(fs.calls.begin(), fs.calls.end(), "query_file"), 200 + 16 + 10);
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
