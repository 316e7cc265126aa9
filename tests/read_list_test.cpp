#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "fake_platform.h"
#include "listsort/entry_table.h"

namespace quorvane {
namespace {

struct parsed {
    std::string header;
    std::vector<std::string> entries;  // each entry's text, continuation lines included
};

parsed parse(std::string bytes) {
    entry_table table;
    parse_list(std::move(bytes), table);
    parsed p{header_text(table), {}};
    for (const entry& e : table.entries) p.entries.emplace_back(entry_text(table, e));
    return p;
}

TEST(ParseList, EntriesHeaderAndContinuationLines) {
    struct row {
        const char* name;
        std::string bytes;
        std::string header;
        std::vector<std::string> entries;
    } rows[] = {
        {"empty file", "", "", {}},
        {"one line, no line feed", "A.ZIP x", "", {"A.ZIP x"}},
        {"carriage returns dropped", "A.ZIP x\r\nB.ZIP y\r\n", "", {"A.ZIP x\n", "B.ZIP y\n"}},
        {"lone carriage return dropped", "A.Z\rIP x\n", "", {"A.ZIP x\n"}},
        {"Ctrl-Z beginning a line is dropped", "A.ZIP x\r\n\x1a" "B.ZIP y\r\n", "", {"A.ZIP x\n", "B.ZIP y\n"}},
        {"header above the first entry", " CD title\n ----\nA.ZIP x\n", " CD title\n ----\n", {"A.ZIP x\n"}},
        {"continuation marks", "A.ZIP x\n  more\n\tmore\n|more\n+more\n\nB.ZIP y\n", "",
         {"A.ZIP x\n  more\n\tmore\n|more\n+more\n\n", "B.ZIP y\n"}},
        {"only continuation lines", "  a\n  b\n", "  a\n  b\n", {}},
        {"a tab inside a name", "A\tB.ZIP x\n", "", {"A\tB.ZIP x\n"}},
        {"high and zero bytes", std::string("\xc0\x00Z x\n\xff\n", 8), "", {std::string("\xc0\x00Z x\n", 6), "\xff\n"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        parsed p = parse(r.bytes);
        EXPECT_EQ(p.header, r.header);
        EXPECT_EQ(p.entries, r.entries);
    }
}

// The byte rules of reading, seen in the list as the alphabetical order
// writes it back.
TEST(ParseList, CtrlZAndCarriageReturnRules) {
    struct row {
        const char* name;
        std::string bytes;
        std::string written;
    } rows[] = {
        // Ctrl-Z inside a line is one of its bytes.
        {"in a description (a cp437 arrow)", "B.ZIP up \x1a here\r\nA.ZIP a\r\n", "A.ZIP a\r\nB.ZIP up \x1a here\r\n"},
        {"in a continuation line (ANSI art)", "B.ZIP b\r\n  \x1b[1m\x1a\x1a\x1b[0m\r\nA.ZIP a\r\n",
         "A.ZIP a\r\nB.ZIP b\r\n  \x1b[1m\x1a\x1a\x1b[0m\r\n"},
        {"in a name", "B\x1a.ZIP b\r\nA.ZIP a\r\n", "A.ZIP a\r\nB\x1a.ZIP b\r\n"},
        {"at the end of a line in the middle", "B.ZIP b\x1a\r\nA.ZIP a\r\n", "A.ZIP a\r\nB.ZIP b\x1a\r\n"},
        // Ctrl-Z beginning a line is dropped, and a line of nothing else.
        {"an upload after an old end mark", "B.ZIP b\r\n\x1a" "A.ZIP new\r\n", "A.ZIP new\r\nB.ZIP b\r\n"},
        {"an end-mark line followed by more lines", "B.ZIP b\r\n\x1a\r\nA.ZIP a\r\n  more\r\n",
         "A.ZIP a\r\n  more\r\nB.ZIP b\r\n"},
        {"several marks and carriage returns", "B.ZIP b\r\n\x1a\r\x1a\r\n\r\x1a\x1a" "A.ZIP a\r\n", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"before a continuation line", "A.ZIP a\r\n\x1a  more\r\n", "A.ZIP a\r\n  more\r\n"},
        {"before the first line", "\x1a" "B.ZIP b\r\nA.ZIP a\r\n", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"an empty line without marks stays", "A.ZIP a\r\n\r\n\x1a\r\nB.ZIP b\r\n", "A.ZIP a\r\n\r\nB.ZIP b\r\n"},
        // A run of Ctrl-Z, CR and LF at the very end is the end mark.
        {"end mark after the last line", "B.ZIP b\r\nA.ZIP a\r\n\x1a", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"end mark padded to a record", "B.ZIP b\r\nA.ZIP a\r\n\x1a\x1a\r\n\x1a\n\x1a\x1a", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"end mark right after the text", "B.ZIP b\r\nA.ZIP a\x1a", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"empty lines before the end mark stay", "A.ZIP a\r\n\r\n\x1a", "A.ZIP a\r\n\r\n"},
        {"a mark inside the last line stays", "A.ZIP x\x1ay\x1a\r\n", "A.ZIP x\x1ay\r\n"},
        {"nothing but marks", "\x1a\x1a\r\n\x1a", ""},
        {"no end mark: nothing appended", "A.ZIP a", "A.ZIP a\r\n"},
        // Carriage returns.
        {"a list without line feeds: each CR ends a line", "B.ZIP b\r  more\rA.ZIP a\r",
         "A.ZIP a\r\nB.ZIP b\r\n  more\r\n"},
        {"two CRs there make an empty line", "B.ZIP b\r\rA.ZIP a", "A.ZIP a\r\nB.ZIP b\r\n\r\n"},
        {"its end mark goes first", "B.ZIP b\rA.ZIP a\r\x1a\n\x1a", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"its marks at line starts", "B.ZIP b\r\x1a\rA.ZIP a\r", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"a list with a line feed drops its CRs", "B.ZIP b\rA.ZIP a\r\nC.ZIP c\n", "B.ZIP bA.ZIP a\r\nC.ZIP c\r\n"},
        {"CRs after the last line feed", "B.ZIP b\nA.ZIP a\n\r\r", "A.ZIP a\r\nB.ZIP b\r\n"},
        {"a single CR", "\r", "\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        testing::fake_file_system fs;
        testing::fake_console con;
        fs.add("files.bbs", r.bytes);
        EXPECT_EQ(run({"files.bbs"}, fs, con), 0) << con.err;
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.written);
    }
}

TEST(ParseList, EntryNamesEndAtTheFirstSpace) {
    entry_table table;
    parse_list("FILE.ZIP  Text\nNAMEONLY\nLAST", table);
    ASSERT_EQ(table.entries.size(), 3u);
    EXPECT_EQ(entry_name(table, table.entries[0]), "FILE.ZIP");
    EXPECT_EQ(entry_name(table, table.entries[1]), "NAMEONLY");
    EXPECT_EQ(entry_name(table, table.entries[2]), "LAST");
}

TEST(CollapseDuplicates, OnlyAdjacentIdenticalEntriesMerge) {
    struct row {
        const char* name;
        std::string bytes;
        std::vector<std::string> entries;
    } rows[] = {
        {"adjacent identical pair merges", "B.ZIP b\nA.ZIP a\nA.ZIP a\nC.ZIP c\n", {"B.ZIP b\n", "A.ZIP a\n", "C.ZIP c\n"}},
        {"a run of three merges", "A.ZIP a\nA.ZIP a\nA.ZIP a\n", {"A.ZIP a\n"}},
        {"same name, other text: both stay", "A.ZIP a\nA.ZIP new\n", {"A.ZIP a\n", "A.ZIP new\n"}},
        {"same line, other continuation: both stay", "A.ZIP a\n  one\nA.ZIP a\n  two\n",
         {"A.ZIP a\n  one\n", "A.ZIP a\n  two\n"}},
        {"not adjacent: both stay", "A.ZIP a\nB.ZIP b\nA.ZIP a\n", {"A.ZIP a\n", "B.ZIP b\n", "A.ZIP a\n"}},
        {"last line without line feed still matches", "A.ZIP a\nA.ZIP a", {"A.ZIP a\n"}},
        {"CR LF and LF lines are the same line", "A.ZIP a\r\nA.ZIP a\n", {"A.ZIP a\n"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse(r.bytes).entries, r.entries);
    }
}

}  // namespace
}  // namespace quorvane
