// The newest-first order over the in-memory file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cctype>
#include <random>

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
        {"a tab ends a name",
         "MID.ZIP m\nA\tB.ZIP x\n",
         {{"MID.ZIP", march_1_1995_10h}, {"A\tB.ZIP", 0}, {"A", january_1_1996}},
         "A\tB.ZIP x\r\nMID.ZIP m\r\n", ""},
        {"a tab ends the name a missing file is shown by",
         "GONE.ZIP\tg\nMID.ZIP m\n",
         {{"MID.ZIP", march_1_1995_10h}},
         "MID.ZIP m\r\nGONE.ZIP\tg\r\n", "\nElse:GONE.ZIP,0"},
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

TEST(SortNewestFirst, OneRewriteTwoRowsOfDots) {
    fake_file_system fs;
    fs.add("files.bbs", "B.ZIP b\n  more\nA.ZIP a\n");
    fs.add("A.ZIP", "", 2);
    fs.add("B.ZIP", "", 1);
    fake_console con;
    EXPECT_EQ(run({"files.bbs", "D"}, fs, con), 0);
    EXPECT_EQ(con.dots, 6u);
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "read_file"), 1);
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "create_exclusive"), 1);
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "rename_file"), 1);
    EXPECT_EQ(fs.files.at("files.bbs").contents, "A.ZIP a\r\nB.ZIP b\r\n  more\r\n");
}

// What a user sees of a newest-first run.
struct seen {
    std::string list;
    std::string out;
    std::size_t dots;       // a row for each rewrite, as the two rewrites wrote every line
    std::size_t first_row;  // the row of the name order
};

// The run as it was made of two rewrites, composed from the library: the
// name order written, read back and written newest first.
seen two_rewrites(fake_file_system& fs) {
    fake_console con;
    const list_location where{"files.bbs", ""};
    entry_table table;
    EXPECT_FALSE(read_list(fs, where, table));
    sort_alphabetical(table);
    // Each of the two wrote every line, even of a list already in order
    // (which the library now leaves alone).
    const std::size_t first_row = count_lines(table);
    EXPECT_FALSE(rewrite_list(fs, con, where, table));
    EXPECT_FALSE(read_list(fs, where, table));
    std::string out;
    untimed_entries untimed;
    EXPECT_FALSE(sort_newest_first(fs, table, untimed));
    for (const untimed_entry& u : untimed) out += "\nElse:" + shown_safely(u.name) + "," + std::to_string(u.index);
    const std::size_t second_row = count_lines(table);
    EXPECT_FALSE(rewrite_list(fs, con, where, table));
    return {fs.files.at("files.bbs").contents, out, first_row + second_row, first_row};
}

// A list made to bring out what reading back could change: identical entries
// that only the name order makes adjacent, carriage returns anywhere, names
// equal on their key, Ctrl-Z bytes, continuation and empty lines, a header,
// a last line without a line feed, lines ended by a carriage return alone.
std::string random_list(std::mt19937& random) {
    static const char* const names[] = {"A.ZIP", "a.zip", "B.ZIP", "A.ZIPX", "LONGNAME.ZIP.1", "LONGNAME.ZIP.2",
                                        "GONE.ZIP", "ADIR", "C.ZIP", "c\x1a.zip", "D.ZIP", "E", "FILES.BBS",
                                        "files.bbs"};
    static const char* const texts[] = {"", " one", " two", "  one", " \x1a arrow", " end\x1a"};
    static const char* const continuations[] = {"  more", "|bar", "+plus", "\tindented", "", "  \x1a"};
    auto pick = [&](auto& pool) { return std::string(pool[random() % std::size(pool)]); };
    std::vector<std::string> lines;
    if (random() % 4 == 0) lines.push_back(" Header");
    const int entries = static_cast<int>(random() % 12);
    for (int i = 0; i < entries; ++i) {
        lines.push_back(pick(names) + pick(texts));
        for (int c = static_cast<int>(random() % 4); c > 2; --c) lines.push_back(pick(continuations));
        // The same entry again, so that duplicates meet in name order.
        if (random() % 3 == 0) lines.push_back(lines[random() % lines.size()]);
    }
    std::shuffle(lines.begin(), lines.end(), random);
    const bool cr_only = random() % 8 == 0;
    std::string list;
    for (std::string& line : lines) {
        if (random() % 8 == 0) line.insert(random() % (line.size() + 1), 1, '\r');
        if (random() % 12 == 0) line.insert(0, 1, '\x1a');
        list += line;
        list += cr_only ? "\r" : random() % 2 ? "\r\n" : "\n";
    }
    switch (random() % 6) {
        case 0: if (!list.empty()) list.pop_back(); break;  // a last line without its line end
        case 1: list += "\x1a"; break;
        case 2: list += "\x1a\x1a\r\n\x1a"; break;
        default: break;
    }
    return list;
}

void add_disk(fake_file_system& fs, std::mt19937& random) {
    const char* const files[] = {"A.ZIP", "a.zip", "b.zip", "A.ZIPX", "LONGNAME.ZIP.1", "LONGNAME.ZIP.2", "C.ZIP",
                                 "c\x1a.zip", "E"};
    for (const char* f : files)
        if (random() % 5 != 0) fs.add(f, "", march_1_1995_10h + static_cast<std::int64_t>(random() % 6));
    fs.add_directory("ADIR");
    // The list, which the list may name, is written within seconds of these.
    fs.now = march_1_1995_10h + static_cast<std::int64_t>(random() % 6);
}

// The one rewrite shows the user exactly what the two rewrites did: the same
// list, the same "Else:" lines with the same numbers, as many dots.
TEST(SortNewestFirst, OneRewriteShowsWhatTwoRewritesShowed) {
    std::mt19937 random(12);
    int compared = 0, skipped = 0, merged = 0, numbered = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string list = random_list(random);
        fake_file_system disk;
        add_disk(disk, random);
        disk.add("files.bbs", list);
        fake_file_system old_fs = disk, new_fs = disk;

        seen old_run = two_rewrites(old_fs);
        // The reading back of the two rewrites took a Ctrl-Z at the end of the
        // name order's last line for an end mark, and lost it; the one
        // rewrite keeps it. Those lists are left out here.
        {
            fake_file_system once = disk;
            fake_console con;
            if (run({"files.bbs"}, once, con) != 0) ADD_FAILURE();
            const std::string& named = once.files.at("files.bbs").contents;
            std::size_t tail = named.find_last_not_of("\x1a\r\n");
            if (named.find('\x1a', tail == std::string::npos ? 0 : tail + 1) != std::string::npos) {
                ++skipped;
                continue;
            }
            std::size_t lines = static_cast<std::size_t>(std::count(named.begin(), named.end(), '\n'));
            if (lines > static_cast<std::size_t>(std::count(old_run.list.begin(), old_run.list.end(), '\n'))) ++merged;
        }
        fake_console con;
        ASSERT_EQ(run({"files.bbs", "d"}, new_fs, con), 0) << con.err;
        SCOPED_TRACE(::testing::PrintToString(list));
        ASSERT_EQ(new_fs.files.at("files.bbs").contents, old_run.list);
        ASSERT_EQ(con.out, old_run.out);
        // A list the run leaves as it is gets the name order's row alone.
        const bool left_alone = new_fs.files.at("files.bbs").contents == list;
        ASSERT_EQ(con.dots, left_alone ? old_run.first_row : old_run.dots);
        ASSERT_EQ(new_fs.files.count("fls.bbs"), 0u);
        ++compared;
        numbered += !old_run.out.empty();
    }
    std::printf("%d lists compared (%d with entries merged in name order, %d with Else lines), %d left out\n",
                compared, merged, numbered, skipped);
    EXPECT_GT(merged, 200);
    EXPECT_GT(numbered, 1000);
    EXPECT_LT(skipped, compared / 5);
}

// A list that names itself, in any case, has it timed as it will be once
// replaced: now, the newest.
TEST(SortNewestFirst, TheListItselfCountsAsWrittenNow) {
    for (const char* self : {"files.bbs", "FILES.BBS"}) {
        SCOPED_TRACE(self);
        fake_file_system fs;
        fs.add("files.bbs", "A.ZIP a\r\n" + std::string(self) + " this list\r\nB.ZIP b\r\n", march_1_1995_10h);
        fs.add("A.ZIP", "", january_1_1996);
        fs.add("B.ZIP", "", january_1_1996 + 10);
        fs.now = january_1_1996 + 5;
        fake_console con;
        EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
        EXPECT_EQ(fs.files.at("files.bbs").contents,
                  "B.ZIP b\r\n" + std::string(self) + " this list\r\nA.ZIP a\r\n");
    }
}

// A symbolic link to the list is the list as replaced; a hard link keeps the
// old file, and its time.
TEST(SortNewestFirst, ALinkToTheListIsTheListAHardLinkTheOldFile) {
    fake_file_system fs;
    fs.add("files.bbs", "A.ZIP a\r\nHARD.BBS h\r\nLINK.BBS l\r\n", march_1_1995_10h);
    fs.files["HARD.BBS"] = fs.files.at("files.bbs");  // the same file under another name
    fs.files["LINK.BBS"] = fs.files.at("files.bbs");  // what the link leads to
    fs.links["LINK.BBS"] = {"/bbs", "files.bbs"};
    fs.add("A.ZIP", "", january_1_1996);
    fs.now = january_1_1996 + 5;
    fake_console con;
    EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
    EXPECT_EQ(fs.files.at("files.bbs").contents, "LINK.BBS l\r\nA.ZIP a\r\nHARD.BBS h\r\n");
}

// Only a file that is not there has no time. When the system cannot tell
// (a disk error, no memory), the run ends and leaves the list.
TEST(SortNewestFirst, AFileWhoseTimeCannotBeToldEndsTheRun) {
    struct row {
        const char* name;
        std::function<void(fake_file_system&)> setup;
        std::string err;
    } rows[] = {
        {"a named file", [](fake_file_system& fs) { fs.fail("query_file", 2); },
         "quorvane: cannot query_file: 'B.ZIP': injected fault\n"},
        {"the directory, read for a name in another case", [](fake_file_system& fs) { fs.fail("list_directory", 2); },
         "quorvane: cannot list_directory: '.': injected fault\n"},
        {"a name in another case", [](fake_file_system& fs) { fs.fail("query_file", 4); },
         "quorvane: cannot query_file: 'c.zip': injected fault\n"},
    };
    const std::string list = "C.ZIP c\nB.ZIP b\nA.ZIP a\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.add("files.bbs", list);
        fs.add("A.ZIP", "", 1);
        fs.add("B.ZIP", "", 2);
        fs.add("c.zip", "", 3);
        r.setup(fs);
        fake_console con;
        EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 1);
        EXPECT_EQ(con.err, r.err);
        EXPECT_EQ(con.out, "");
        EXPECT_EQ(fs.files.at("files.bbs").contents, list);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
    }
}

// The one case where the two rewrites lost a byte: a Ctrl-Z ending the line
// that the name order put last.
TEST(SortNewestFirst, CtrlZEndingTheLastNamedLineIsKept) {
    fake_file_system fs;
    fs.add("files.bbs", "B.ZIP up\x1a\r\nA.ZIP a\r\n");
    fs.add("A.ZIP", "", 1);
    fs.add("B.ZIP", "", 3);
    fake_console con;
    EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
    EXPECT_EQ(fs.files.at("files.bbs").contents, "B.ZIP up\x1a\r\nA.ZIP a\r\n");
}

// A long list, half of it named in another case than on disk: every file
// gets its own time, and the files without one are named in the order of
// the list.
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

// A long list, ordered in pieces side by side, with many entries that tie
// on everything the order looks at: entries for one file, and files that
// fold alike or share a time, stay in the order the name order gave them.
TEST(SortNewestFirst, LongListWithTiesKeepsTheirOrder) {
    fake_file_system fs;
    const char* const files[] = {"A.ZIP", "a.zip", "B.ZIP", "C.ZIP", "D.ZIP", "LONGNAME.ZIP", "LONGNAME.ZIX"};
    const std::int64_t times[] = {march_1_1995_10h, march_1_1995_10h + 1, january_1_1996, march_1_1995_10h,
                                  january_1_1996 + 1, january_1_1996, march_1_1995_10h};
    for (std::size_t f = 0; f < std::size(files); ++f) fs.add(files[f], "", times[f]);
    const char* const named[] = {"A.ZIP", "a.zip", "B.ZIP", "b.zip", "C.ZIP", "D.ZIP", "LONGNAME.ZIP",
                                 "LONGNAME.ZIX", "GONE.ZIP", "longname.zip"};
    struct line {
        std::string text;
        std::size_t at;  // in the list
        bool has_time;
        std::int64_t period;
        std::string name;
    };
    std::vector<line> lines;
    std::string list;
    const int count = 30000;
    std::mt19937 random(7);
    for (int i = 0; i < count; ++i) {
        const std::string name = named[random() % std::size(named)];
        lines.push_back({name + " entry " + std::to_string(i) + "\r\n", static_cast<std::size_t>(i), false, 0, name});
        list += lines.back().text;
    }
    fs.add("files.bbs", list);
    // The disk's file for each name: as written, else the first in byte
    // order that folds alike.
    for (line& l : lines) {
        std::string found;
        if (fs.files.count(l.name)) {
            found = l.name;
        } else {
            for (const auto& [file, _] : fs.files) {
                std::string a = file, b = l.name;
                for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                for (char& c : b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (a == b) {
                    found = file;
                    break;
                }
            }
        }
        if (found.empty()) continue;
        const std::int64_t t = fs.files.at(found).identity.modified_seconds;
        l.has_time = true;
        l.period = t / 2;
    }
    // Names first (the name order, stable), then newest first, ties kept.
    std::vector<line> expected = lines;
    std::stable_sort(expected.begin(), expected.end(), [](const line& a, const line& b) {
        if (key_of(a.name) != key_of(b.name)) return key_of(a.name) < key_of(b.name);
        return compare_names(a.name, b.name) < 0;
    });
    std::stable_sort(expected.begin(), expected.end(), [](const line& a, const line& b) {
        if (a.has_time != b.has_time) return a.has_time;
        if (!a.has_time) return false;
        if (a.period != b.period) return a.period > b.period;
        if (key_of(a.name) != key_of(b.name)) return key_of(a.name) > key_of(b.name);
        return compare_names(a.name, b.name) > 0;
    });
    std::string after;
    for (const line& l : expected) after += l.text;

    fake_console con;
    EXPECT_EQ(run({"files.bbs", "d"}, fs, con), 0);
    EXPECT_TRUE(fs.files.at("files.bbs").contents == after);
}

}  // namespace
}  // namespace quorvane
