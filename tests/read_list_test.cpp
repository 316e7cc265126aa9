#include <gtest/gtest.h>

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
        {"a blank CR LF line continues the entry", "A.ZIP x\r\n\r\n  more\r\nB.ZIP y\r\n", "",
         {"A.ZIP x\n\n  more\n", "B.ZIP y\n"}},
        {"a line of carriage returns continues the entry", "A.ZIP x\n\r\r\nB.ZIP y\n", "",
         {"A.ZIP x\n\n", "B.ZIP y\n"}},
        {"Ctrl-Z ends the file", "A.ZIP x\r\n\x1a" "B.ZIP y\r\n", "", {"A.ZIP x\n"}},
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

TEST(ParseList, EntryNamesEndAtTheFirstSpace) {
    entry_table table;
    parse_list("FILE.ZIP  Text\nNAMEONLY\nLAST", table);
    ASSERT_EQ(table.entries.size(), 3u);
    EXPECT_EQ(entry_name(table, table.entries[0]), "FILE.ZIP");
    EXPECT_EQ(entry_name(table, table.entries[1]), "NAMEONLY");
    EXPECT_EQ(entry_name(table, table.entries[2]), "LAST");
}

// A name ends at the first space or the line's end, carriage returns left
// out. A name in double quotes is the name between them when the closing
// quote has at least one byte before it and a space or the line's end after
// it; any other line that begins with a quote keeps the name up to the first
// space.
TEST(ParseList, EntryNamesAndTheirKeys) {
    struct row {
        const char* name;
        std::string line;
        std::string entry_name;
        std::string key;
    } rows[] = {
        {"a bare name on a CR LF line", "README\r\n", "README", "README   "},
        {"a carriage return inside a name", "A.Z\rIP x\r\n", "A.ZIP", "A       .ZIP"},
        {"a tab does not end a name", "A\tB.ZIP x\n", "A\tB.ZIP", "A\tB     .ZIP"},
        {"closed quote, then a space", "\"MY FILE.ZIP\" A toolkit\n", "MY FILE.ZIP", "MY FILE .ZIP"},
        {"closed quote at the end of the line", "\"LONG NAME.TXT\"\n", "LONG NAME.TXT", "LONG NAME.TX"},
        {"closed quote at the end of a CR LF line", "\"A B.ZIP\"\r\n", "A B.ZIP", "A B     .ZIP"},
        {"closed quote at the end of the list", "\"A B.ZIP\"", "A B.ZIP", "A B     .ZIP"},
        {"unclosed quote", "\"OPEN.ZIP no close\n", "\"OPEN.ZIP", "\"OPEN   .ZIP"},
        {"empty quotes", "\"\" x\n", "\"\"", "\"\"   "},
        {"a byte right after the closing quote", "\"x\"y z\n", "\"x\"y", "\"x\"y   "},
        {"a tab right after the closing quote", "\"A.ZIP\"\tx\n", "\"A.ZIP\"\tx", "\"A      .ZIP"},
        {"the first closing quote counts", "\"A\" B\" x\n", "A", "A   "},
        {"carriage returns do not count", "\r\"Q R\r.ZIP\" x\r\n", "Q R.ZIP", "Q R     .ZIP"},
        {"a quote past the first byte", "A\"B C\" x\n", "A\"B", "A\"B   "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        entry_table table;
        parse_list(r.line, table);
        ASSERT_EQ(table.entries.size(), 1u);
        EXPECT_EQ(entry_name(table, table.entries[0]), r.entry_name);
        EXPECT_EQ(make_key(r.entry_name), r.key);
        EXPECT_EQ(table.entries[0].key, pack_key(r.key));
    }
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
        {"quoted names: an identical pair merges", "\"A B\" a\n\"A B\" a\n", {"\"A B\" a\n"}},
        {"quoted names: same name, other text: both stay", "\"A B\" a\n\"A B\" b\n",
         {"\"A B\" a\n", "\"A B\" b\n"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse(r.bytes).entries, r.entries);
    }
}

}  // namespace
}  // namespace quorvane
