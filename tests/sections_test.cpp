// Lists as sysops keep them: tabs after names, rulers, headers above a
// ruler, and sections between rulers, in both orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "driver/command_line.h"
#include "driver/exit_status.h"
#include "fake_platform.h"
#include "listsort/entry_table.h"

namespace quorvane {
namespace {

using testing::fake_console;
using testing::fake_file_system;

// Expected texts are written with bare line feeds and turned here into the CR LF ends the program
// writes. A carriage return already in the text is kept, so "A\r\n" would come out as "A\r\r\n":
// pass only text with plain line feeds.
std::string crlf(std::string_view lf) {
    std::string out;
    for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The rows pin the edges of the rule. Three ruler bytes are enough even with blanks between them
// ("- - -"), two are not ("- -"). A title may follow a run of three after a blank or a tab ("===
// New files"), but a run that goes straight on into other bytes is a name ("---.ZIP",
// "-README-.TXT"). Mixed bytes pass when nothing else is on the line ("=-=-=-=-="), yet "=-=
// Games" fails.
TEST(Rulers, WhichLinesAreRulers) {
    struct row {
        const char* line;
        bool ruler;
    } rows[] = {
        {"---", true},
        {"--------------------------------------", true},
        {"=====", true},
        {"___", true},
        {"***", true},
        {"~~~~~~", true},
        {"###", true},
        {"- - -", true},
        {"=-=-=-=-=", true},
        {"------------     ----    ----    -----", true},
        {"-----\t", true},
        {"--- Games ---", true},
        {"=== New files", true},
        {"###\tIndex", true},
        {"*** FREEWARE ***", true},
        {"--", false},
        {"- -", false},
        {"-README-.TXT readme", false},
        {"___.ZIP underscores", false},
        {"~OLD.ARC old", false},
        {"---.ZIP dashes", false},
        {"--Games--", false},
        {"-- Games --", false},
        {"#1.ZIP first", false},
        {"=-= Games", false},
        {"A---", false},
    };
    for (const row& r : rows) {
        // A failing row is reported with its line, as the expectation itself sits in a loop and
        // would not tell which row it was.
        SCOPED_TRACE(r.line);
        EXPECT_EQ(is_ruler(r.line), r.ruler);
    }
}

// A ruler of one run has to be as long as the line above it, blanks at its end not counted: 5
// bytes under "GAMES" match, 4 or 6 do not. With several runs the columns decide: the runs start
// at 0, 17, 25 and 33, and so do Name, Size, Date and Description, though the last word is longer
// than its dashes. One blank fewer puts Size at 16 and the match is lost. A ruler with a title
// underlines nothing, even at equal length (13 bytes in the row here).
TEST(Rulers, WhatARulerUnderlines) {
    struct row {
        const char* ruler;
        const char* line;
        bool underlined;
    } rows[] = {
        {"=====", "GAMES", true},
        {"=====  ", "GAMES", true},
        {"======", "GAMES", false},
        {"====", "GAMES", false},
        {"------------     ----    ----    -----", "Name             Size    Date    Description", true},
        {"------------     ----    ----    -----", "Name            Size    Date    Description", false},
        {"----   ----", "Name Size", false},
        {"--- Games ---", "Something ---", false},
        {"----------------------------------------", "ADOM.ZIP  A roguelike", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.ruler) + " under " + r.line);
        EXPECT_EQ(underlines(r.ruler, r.line), r.underlined);
    }
}

// A shape of list, sorted by name and newest first. The files named are on
// the disk with the times given (seconds, two apart at least); a name not
// among them is missing.
struct shape {
    const char* name;
    // Goes to the fake disk byte for byte, so its line ends may be LF or CR LF; the second sort in
    // the test below hands in CR LF.
    std::string list;
    std::string by_name;
    // Keyed by the name the parse takes out of the line, without quotes: "A\tB.ZIP" holds a real
    // tab. Seconds are counted from the base that sort_shape adds.
    std::map<std::string, std::int64_t> files;
    // Within a section the newest file comes first, and names not on the disk go after those that
    // are.
    std::string newest_first;
    // What the console shows in date order: one "Else:" line for each entry whose name is not
    // found. It stays empty for shapes whose names are all on the disk.
    std::string newest_first_out = "";
};

// All that one run leaves behind, copied out because the fake disk and console end with
// sort_shape.
struct sorted_run {
    std::string list;
    std::string out;
    std::size_t dots;
};

// Runs the whole program on a fresh fake disk and console, so no run sees the files or dots of
// another. The checks inside are EXPECT and not ASSERT, since a function that returns a value
// cannot use ASSERT.
sorted_run sort_shape(const shape& s, bool newest_first) {
    fake_file_system fs;
    fake_console con;
    // The files are empty, as only their names and times matter to the order.
    for (const auto& [name, time] : s.files) fs.add(name, "", 1'000'000'000 + time);
    fs.add("files.bbs", s.list);
    std::vector<std::string> args = {"files.bbs"};
    // The bare argument "d" after the list asks for newest first; without it the order is by name.
    if (newest_first) args.push_back("d");
    EXPECT_EQ(run(args, fs, con), exit_success);
    EXPECT_EQ(con.err, "");
    return {fs.files.at("files.bbs").contents, con.out, con.dots};
}

// No entry crosses a ruler. In the shape with titled rulers, ABC.ZIP (time 10) stays above
// ADOM.ZIP (30), since the two are in different sections, while ADOM.ZIP passes DOOM.ZIP (20) in
// its own. In the quotes shape the tab right after the closing quote makes the name "C with its
// opening quote, which sorts before A and is not found on the disk. A new shape needs both
// expected lists with the same number of lines, as the dots of both orders are checked against one
// count.
std::vector<shape> shapes() {
    return {
        {"a tab ends a name, and is written back",
         "ZETA.ZIP\tz\nA.ZIP\ta\nB.ZIP b\n",
         "A.ZIP\ta\nB.ZIP b\nZETA.ZIP\tz\n",
         {{"A.ZIP", 10}, {"ZETA.ZIP", 20}},
         "ZETA.ZIP\tz\nA.ZIP\ta\nB.ZIP b\n",
         "\nElse:B.ZIP,1"},
        {"a tab list with continuation lines",
         "C.ZIP\tc\n\tmore about c\nA.ZIP\t\ta\nB.ZIP\n",
         "A.ZIP\t\ta\nB.ZIP\nC.ZIP\tc\n\tmore about c\n",
         {{"A.ZIP", 10}, {"B.ZIP", 30}, {"C.ZIP", 20}},
         "B.ZIP\nC.ZIP\tc\n\tmore about c\nA.ZIP\t\ta\n"},
        {"entries of one name, a tab after it, keep their order",
         "BETA\tzzz\nBETA\taaa\nALPHA\tfirst\n",
         "ALPHA\tfirst\nBETA\tzzz\nBETA\taaa\n",
         {{"BETA", 20}, {"ALPHA", 10}},
         "BETA\tzzz\nBETA\taaa\nALPHA\tfirst\n"},
        {"a name in quotes keeps its tab, a tab after the quote ends no quoted name",
         "\"A\tB.ZIP\" x\n\"C D.ZIP\"\ty\nA.ZIP z\n",
         "\"C D.ZIP\"\ty\n\"A\tB.ZIP\" x\nA.ZIP z\n",
         {{"A\tB.ZIP", 10}, {"A.ZIP", 20}},
         "A.ZIP z\n\"A\tB.ZIP\" x\n\"C D.ZIP\"\ty\n",
         "\nElse:\"C,0"},
        {"a CD-ROM header in column 1 stays on top",
         "DEMO DISC.  Jan. 1995.  Example Press.\n"
         "--------------------------------------\n"
         "Demo Uploads\n"
         "path: \\demo\\up\n"
         "Name             Size    Date    Description\n"
         "------------     ----    ----    -----\n"
         "ZIP.LBR          1024  01-02-95  Zip tools\n"
         "  for the demo.\n"
         "PATH.LBR         2048  01-03-95  Path tools\n"
         "BAR.LBR          2048  01-03-95  Bar tools\n",
         "DEMO DISC.  Jan. 1995.  Example Press.\n"
         "--------------------------------------\n"
         "Demo Uploads\n"
         "path: \\demo\\up\n"
         "Name             Size    Date    Description\n"
         "------------     ----    ----    -----\n"
         "BAR.LBR          2048  01-03-95  Bar tools\n"
         "PATH.LBR         2048  01-03-95  Path tools\n"
         "ZIP.LBR          1024  01-02-95  Zip tools\n"
         "  for the demo.\n",
         {{"BAR.LBR", 10}, {"ZIP.LBR", 20}, {"PATH.LBR", 30}},
         "DEMO DISC.  Jan. 1995.  Example Press.\n"
         "--------------------------------------\n"
         "Demo Uploads\n"
         "path: \\demo\\up\n"
         "Name             Size    Date    Description\n"
         "------------     ----    ----    -----\n"
         "PATH.LBR         2048  01-03-95  Path tools\n"
         "ZIP.LBR          1024  01-02-95  Zip tools\n"
         "  for the demo.\n"
         "BAR.LBR          2048  01-03-95  Bar tools\n"},
        {"rulers with titles keep their places, each section sorted on its own",
         "ZORK.ZIP z\nABC.ZIP a\n--- Games ---\nDOOM.ZIP d\nADOM.ZIP a\nUTILITIES\n=========\nPKZIP.EXE p\nARJ.EXE a\n",
         "ABC.ZIP a\nZORK.ZIP z\n--- Games ---\nADOM.ZIP a\nDOOM.ZIP d\nUTILITIES\n=========\nARJ.EXE a\nPKZIP.EXE p\n",
         {{"ZORK.ZIP", 50}, {"ABC.ZIP", 10}, {"DOOM.ZIP", 20}, {"ADOM.ZIP", 30}, {"PKZIP.EXE", 40}},
         "ZORK.ZIP z\nABC.ZIP a\n--- Games ---\nADOM.ZIP a\nDOOM.ZIP d\nUTILITIES\n=========\nPKZIP.EXE p\nARJ.EXE a\n",
         "\nElse:ARJ.EXE,4"},
        {"boxed titles, a box's top ruler underlines nothing",
         "=====\nGAMES\n=====\nDOOM.ZIP\nADOM.ZIP\n========\nUTILS\n========\nZIP.EXE\nARJ.EXE\n",
         "=====\nGAMES\n=====\nADOM.ZIP\nDOOM.ZIP\n========\nUTILS\n========\nARJ.EXE\nZIP.EXE\n",
         {{"DOOM.ZIP", 10}, {"ADOM.ZIP", 20}, {"ZIP.EXE", 30}, {"ARJ.EXE", 40}},
         "=====\nGAMES\n=====\nADOM.ZIP\nDOOM.ZIP\n========\nUTILS\n========\nARJ.EXE\nZIP.EXE\n"},
        {"a ruler with lines of its own below it",
         "B.ZIP b\n-----------------\n  Games\n  (DOS only)\nD.ZIP d\nC.ZIP c\n",
         "B.ZIP b\n-----------------\n  Games\n  (DOS only)\nC.ZIP c\nD.ZIP d\n",
         {{"B.ZIP", 10}, {"C.ZIP", 20}, {"D.ZIP", 30}},
         "B.ZIP b\n-----------------\n  Games\n  (DOS only)\nD.ZIP d\nC.ZIP c\n"},
        {"a ruler at the very top and at the very bottom",
         "=====================\nB.ZIP b\nA.ZIP a\n=====================\n",
         "=====================\nA.ZIP a\nB.ZIP b\n=====================\n",
         {{"A.ZIP", 10}, {"B.ZIP", 20}},
         "=====================\nB.ZIP b\nA.ZIP a\n=====================\n"},
        {"two rulers in a row stay two",
         "B.ZIP b\nA.ZIP a\n-------------------\n-------------------\nD.ZIP d\nC.ZIP c\n",
         "A.ZIP a\nB.ZIP b\n-------------------\n-------------------\nC.ZIP c\nD.ZIP d\n",
         {{"A.ZIP", 10}, {"B.ZIP", 20}, {"C.ZIP", 30}, {"D.ZIP", 40}},
         "B.ZIP b\nA.ZIP a\n-------------------\n-------------------\nD.ZIP d\nC.ZIP c\n"},
        {"a list of nothing but rulers",
         "=====\n-----\n-----\n*** ***\n",
         "=====\n-----\n-----\n*** ***\n",
         {},
         "=====\n-----\n-----\n*** ***\n"},
        {"names that begin with -, _, ~ or # are entries",
         "~OLD.ARC o\n___.ZIP u\n-README-.TXT r\n#1.ZIP h\n",
         "#1.ZIP h\n-README-.TXT r\n___.ZIP u\n~OLD.ARC o\n",
         {{"~OLD.ARC", 40}, {"___.ZIP", 10}, {"-README-.TXT", 30}},
         "~OLD.ARC o\n-README-.TXT r\n___.ZIP u\n#1.ZIP h\n",
         "\nElse:#1.ZIP,0"},
        {"names that begin with -, _ or ~ are entries among rulers",
         "-----------------\n~OLD.ARC o\n___.ZIP u\n-README-.TXT r\n-----------------\n",
         "-----------------\n-README-.TXT r\n___.ZIP u\n~OLD.ARC o\n-----------------\n",
         {{"~OLD.ARC", 40}, {"___.ZIP", 10}, {"-README-.TXT", 30}},
         "-----------------\n~OLD.ARC o\n-README-.TXT r\n___.ZIP u\n-----------------\n"},
        {"entries above the first ruler are sorted",
         "ZORK.ZIP z\nABC.ZIP a\n------------------------------\nC.ZIP c\nB.ZIP b\n",
         "ABC.ZIP a\nZORK.ZIP z\n------------------------------\nB.ZIP b\nC.ZIP c\n",
         {{"ZORK.ZIP", 10}, {"ABC.ZIP", 20}, {"B.ZIP", 30}, {"C.ZIP", 40}},
         "ABC.ZIP a\nZORK.ZIP z\n------------------------------\nC.ZIP c\nB.ZIP b\n"},
        {"a title above the first ruler, below entries, stays with it",
         "ZORK.ZIP z\nABC.ZIP a\nNEW FILES\n---------\nC.ZIP c\nB.ZIP b\n",
         "ABC.ZIP a\nZORK.ZIP z\nNEW FILES\n---------\nB.ZIP b\nC.ZIP c\n",
         {{"ZORK.ZIP", 10}, {"ABC.ZIP", 20}, {"B.ZIP", 30}, {"C.ZIP", 40}},
         "ABC.ZIP a\nZORK.ZIP z\nNEW FILES\n---------\nC.ZIP c\nB.ZIP b\n"},
        {"identical entries still merge within a section, never across a ruler",
         "B.ZIP b\nB.ZIP b\nA.ZIP a\n-------------------\n-------------------\nB.ZIP b\n",
         "A.ZIP a\nB.ZIP b\n-------------------\n-------------------\nB.ZIP b\n",
         {{"A.ZIP", 10}},
         "A.ZIP a\nB.ZIP b\n-------------------\n-------------------\nB.ZIP b\n",
         "\nElse:B.ZIP,1\nElse:B.ZIP,2"},
    };
}

TEST(Shapes, EachShapeInBothOrders) {
    for (const shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        // Counted in the expected output, not in the input, because identical entries merge: the
        // last shape goes in with 6 lines and comes out with 5.
        const std::size_t lines = static_cast<std::size_t>(std::count(s.by_name.begin(), s.by_name.end(), '\n'));
        sorted_run by_name = sort_shape(s, false);
        EXPECT_EQ(by_name.list, crlf(s.by_name));
        // Sorting by name reports no missing files, so this holds even for shapes that have
        // "Else:" lines in date order.
        EXPECT_EQ(by_name.out, "");
        // One dot for each line of the sorted list.
        EXPECT_EQ(by_name.dots, lines);
        sorted_run newest = sort_shape(s, true);
        EXPECT_EQ(newest.list, crlf(s.newest_first));
        EXPECT_EQ(newest.out, s.newest_first_out);
        // Date order gives two dots a line: 3 lines make 3 dots by name and 6 newest first.
        EXPECT_EQ(newest.dots, 2 * lines);
        // The name order is one a second sort keeps.
        shape again = s;
        // Besides checking that the order is stable, this feeds CR LF lines back in: a carriage
        // return taken as part of a line would be doubled or would upset the match of a ruler with
        // its title.
        again.list = crlf(s.by_name);
        EXPECT_EQ(sort_shape(again, false).list, crlf(s.by_name));
    }
}

// The header and the fixed entries as the parse finds them.
TEST(Shapes, HeaderAndFixedEntries) {
    // Where the header ends depends on the gap between rulers: with four title lines between two
    // rulers it runs on through the second, with five entry lines it stops at the first. A title
    // is fixed together with the bare ruler right below it, but not with a ruler that has a title
    // of its own, nor if a continuation line comes between. A box's top ruler claims nothing above
    // it, so B.ZIP over "=====" stays an entry to be sorted although both are 5 bytes long.
    struct row {
        const char* name;
        std::string list;
        std::string header;
        std::vector<std::string> fixed;  // the fixed entries' lines
    } rows[] = {
        {"no ruler: the header as before", " Area\nB.ZIP b\n-A.ZIP a\n", " Area\n", {}},
        {"the opening block ends at the ruler above the entries",
         "TITLE LINE\n----------\nArea name\npath: x/yz\n----------\nA.ZIP a\n--- B ---\nB.ZIP b\n",
         "TITLE LINE\n----------\nArea name\npath: x/yz\n----------\n", {"--- B ---\n"}},
        {"one or two dashes are no ruler", "T\n-\nA\n--\n", "", {}},
        {"rulers with blanks between their bytes", "A.ZIP\n- - - - -\nB.ZIP\nD.ZIP\n=\t=\t=\nC.ZIP\n", "",
         {"- - - - -\n", "=\t=\t=\n"}},
        {"entries above the first ruler are no header, the title right above it is",
         "ZORK.ZIP z\nTITLE\n=====\nA.ZIP\n", "", {"TITLE\n", "=====\n"}},
        {"a gap of five entry lines ends it",
         "TITLE\n=====\nA.ZIP\nB.ZIP\nC.ZIP\nD.ZIP\nLAST!\n=====\nE.ZIP\n",
         "TITLE\n=====\n", {"LAST!\n", "=====\n"}},
        {"four title lines in a gap do not",
         "TITLE\n=====\nArea\npath: x\nfiles\nLAST!\n=====\nE.ZIP\n",
         "TITLE\n=====\nArea\npath: x\nfiles\nLAST!\n=====\n", {}},
        {"nor a boxed title", "=====\nTITLE\n=====\nE.ZIP\n", "=====\nTITLE\n=====\n", {}},
        {"a title underlined above a boxed line", "TITLE\n-----\nName  Size\n----  ----\nE.ZIP\n",
         "TITLE\n-----\nName  Size\n----  ----\n", {}},
        {"an entry above a box is no title", "B.ZIP\n=====\nTITLE\n=====\nE.ZIP\n", "", {"=====\n", "TITLE\n", "=====\n"}},
        {"a title above a titled ruler is an entry", "GAMES\n--- 1994 ---\nA.ZIP\n", "", {"--- 1994 ---\n"}},
        {"a title with a continuation line is an entry", "GAMES\n  (DOS)\n=====\nA.ZIP\n", "", {"=====\n"}},
        {"carriage returns do not count", "GAMES\r\n=====\r\nB\r\nC\r\n\r----\r\n", "GAMES\r\n=====\r\n",
         {"\r----\r\n"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        entry_table table;
        parse_list(r.list, table);
        // The header is a prefix of the text: header_end is a byte offset, and it is 0 when the
        // list has no header. Carriage returns are still in the text, as the last row shows.
        EXPECT_EQ(std::string(std::string_view(table.text).substr(0, table.header_end)), r.header);
        std::vector<std::string> fixed;
        // The fixed list holds indexes into the entries, not offsets. No sort has run here, so
        // they still point at the entries the parse made.
        for (std::size_t i : table.fixed) {
            const entry& e = table.entries[i];
            // Cuts the whole entry out of the text, so a continuation line wrongly joined to a
            // ruler or title would show up in the comparison.
            fixed.emplace_back(std::string_view(table.text).substr(e.begin, entry_end(table, e) - e.begin));
        }
        EXPECT_EQ(fixed, r.fixed);
    }
}

// Lists of rulers, titles, names that begin with ruler bytes and
// continuation lines, made at random: whatever their shape, the sorted list
// holds every line of the list and nothing else, in both orders, and each
// fixed line keeps its place.
TEST(Shapes, OutputIsAPermutationOfTheInput) {
    // Near misses are mixed in on purpose: "--" and "-" are too short for rulers, "  ---------" is
    // indented, and "Name  Size" may or may not land above a ruler that fits it.
    const char* const pieces[] = {
        "-----", "=====", "--- Games ---", "*** New ***", "------------     ----", "GAMES", "Name  Size",
        "~OLD.ARC o", "___.ZIP u", "-README-.TXT r", "  more", "\tmore", "A.ZIP\ta", "B.ZIP b", "C", "--",
        "#1.ZIP", "=== ", "ZZ.ZIP z", "Q.ZIP", "  ---------", "", "|bar", "+plus", "-",
    };
    // A fixed seed makes the same 400 lists in each run, so a failure can be repeated.
    std::mt19937 random(28);
    for (int round = 0; round < 400; ++round) {
        std::string list;
        std::vector<std::string> lines;
        // From 0 to 15 lines, so the empty list is tried too.
        const int count = static_cast<int>(random() % 16);
        for (int i = 0; i < count; ++i) {
            // A number keeps entries apart, so none merges with its twin.
            std::string line = pieces[random() % std::size(pieces)];
            // Only a repeated line that is no ruler gets a number: a second "C" at place 7 becomes
            // "C 7". Rulers do not merge and may repeat; a number would turn "-----" into a ruler
            // with a title, which underlines nothing.
            if (std::find(lines.begin(), lines.end(), line) != lines.end() && !is_ruler(line))
            {
                line += ' ';
                line += std::to_string(i);
            }
            lines.push_back(line);
            // About one line in four ends in CR LF. The wanted lines are kept without their ends,
            // so the output can be compared whatever the mix was.
            list += line + (random() % 4 == 0 ? "\r\n" : "\n");
        }
        SCOPED_TRACE(list);
        entry_table table;
        // Parsed apart from the runs below, which read the list themselves; this table only tells
        // which lines are fixed and where they stood in the input.
        parse_list(list, table);
        std::vector<std::size_t> fixed_at;
        for (std::size_t i : table.fixed) fixed_at.push_back(table.entries[i].begin);
        for (bool newest_first : {false, true}) {
            // Only the list and the files are read by sort_shape, so the expected texts stay
            // empty. Three names have times and the rest are missing, which puts both kinds into
            // the date order.
            shape s{"random", list, "", {{"A.ZIP", 2}, {"Q.ZIP", 4}, {"___.ZIP", 6}}, ""};
            sorted_run sorted = sort_shape(s, newest_first);
            std::string out = sorted.list;
            // None of the pieces holds a carriage return, so this takes away nothing but line
            // ends.
            out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
            std::vector<std::string> got;
            for (std::size_t at = 0; at < out.size();) {
                // The split counts on a line feed after every line, the last one too. An empty
                // output gives no lines at all.
                std::size_t end = out.find('\n', at);
                got.push_back(out.substr(at, end - at));
                at = end + 1;
            }
            // A copy, since the second order needs the lines again. Comparing both sides sorted
            // checks how often each line occurs as well, so a lost or doubled ruler or blank line
            // is caught.
            std::vector<std::string> want = lines;
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
            // Each fixed line stands where it stood, in bytes.
            std::string in = list;
            in.erase(std::remove(in.begin(), in.end(), '\r'), in.end());
            for (std::size_t i : table.fixed) {
                const entry& e = table.entries[i];
                // Only the entry's first line is taken: that is the ruler or title whose place is
                // checked, whatever continuation lines follow it.
                const std::string line = std::string(std::string_view(table.text).substr(e.begin, line_end(table, e.begin) - e.begin));
                std::string no_cr = line;
                no_cr.erase(std::remove(no_cr.begin(), no_cr.end(), '\r'), no_cr.end());
                // The place is counted in lines, as byte offsets shift where LF became CR LF. The
                // count carries over to the output because sections keep their places and nothing
                // merges.
                const std::size_t lines_before = static_cast<std::size_t>(
                    std::count(table.text.data(), table.text.data() + std::size_t{e.begin}, '\n'));
                std::size_t at = 0;
                // Each step moves past one line feed: with 3 lines before the fixed one, three
                // steps end at the first byte of the fourth line.
                for (std::size_t n = 0; n < lines_before; ++n) at = out.find('\n', at) + 1;
                EXPECT_EQ(out.compare(at, no_cr.size(), no_cr), 0) << "fixed line " << no_cr;
            }
        }
    }
}

// Rulers and titles name no files: newest first looks up as many names in a
// list with them as in the same list without them, and reads the directory
// for none of them.
TEST(Shapes, RulersAndTitlesAreNotLookedUp) {
    // Counts the calls in one date-ordered run, to be compared between two lists. That way the
    // test does not depend on how many calls a single name costs.
    auto look_ups = [](const std::string& list) {
        fake_file_system fs;
        fake_console con;
        fs.add("A.ZIP", "", 1'000'000'010);
        fs.add("B.ZIP", "", 1'000'000'020);
        fs.add("files.bbs", list);
        EXPECT_EQ(run({"files.bbs", "d"}, fs, con), exit_success);
        // Both files are on the disk, so an "Else:" line here would mean that a ruler or title was
        // looked up as a name.
        EXPECT_EQ(con.out, "");
        return std::pair(std::count(fs.calls.begin(), fs.calls.end(), "query_file"),
                         std::count(fs.calls.begin(), fs.calls.end(), "list_directory"));
    };
    // Both lists have the entries B.ZIP, A.ZIP and B.ZIP. "GAMES" is as long as the ruler below it
    // and so counts as a title; the two B.ZIP lines differ in their text, which keeps them from
    // merging in the list without rulers.
    EXPECT_EQ(look_ups("B.ZIP b\n--- Utils ---\nA.ZIP a\nGAMES\n=====\nB.ZIP c\n"),
              look_ups("B.ZIP b\nA.ZIP a\nB.ZIP c\n"));
}

}  // namespace
}  // namespace quorvane
