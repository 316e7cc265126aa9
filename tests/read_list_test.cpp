#include <algorithm>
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
        {"a blank CR LF line continues the entry", "A.ZIP x\r\n\r\n  more\r\nB.ZIP y\r\n", "",
         {"A.ZIP x\n\n  more\n", "B.ZIP y\n"}},
        {"a line of carriage returns continues the entry", "A.ZIP x\n\r\r\nB.ZIP y\n", "",
         {"A.ZIP x\n\n", "B.ZIP y\n"}},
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

// How the lines end decides how the rewrite copies entries out: whole, line
// by line, or searching each line for carriage returns. Every way must write
// what the slow one writes.
TEST(ParseList, LineEndsChooseTheCopyAndAllCopiesAgree) {
    struct row {
        const char* name;
        std::string bytes;
        line_ends ends;
    } rows[] = {
        {"empty file", "", line_ends::lf},
        {"CR LF lines", "B x\r\nA y\r\n  more\r\n\r\n", line_ends::crlf},
        {"CR LF lines, the last without a line feed", "B x\r\nA y", line_ends::crlf},
        {"CR LF lines, carriage returns after the last", "B x\r\nA y\r\n\r\r", line_ends::crlf},
        {"CR LF lines, a Ctrl-Z beginning a line and an end mark", "B x\r\nA y\r\n\x1a  z\r\n\x1a\r\n", line_ends::crlf},
        {"empty lines of a carriage return", "\r\nB x\r\n\r\nA y\r\n", line_ends::crlf},
        {"LF lines", "B x\nA y\n\t more\nC", line_ends::lf},
        {"CR LF and LF lines", "B x\r\nA y\n", line_ends::mixed},
        {"a carriage return inside a line", "B\r x\r\nA y\r\n", line_ends::mixed},
        {"two carriage returns before a line feed", "B x\r\r\nA y\r\n", line_ends::mixed},
        {"a carriage return in the last line", "B x\r\nA\ry", line_ends::mixed},
        {"a line of carriage returns before an entry", "B x\r\n\r\rA y\r\n", line_ends::mixed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string written[2];
        for (int slow = 0; slow < 2; ++slow) {
            testing::fake_file_system fs;
            testing::fake_console con;
            fs.add("files.bbs", r.bytes);
            const list_location where{"files.bbs", ""};
            entry_table table;
            ASSERT_FALSE(read_list(fs, where, table));
            EXPECT_EQ(table.ends, r.ends);
            if (slow) table.ends = line_ends::mixed;
            sort_alphabetical(table);
            ASSERT_FALSE(rewrite_list(fs, con, where, table));
            written[slow] = fs.files.at("files.bbs").contents;
        }
        EXPECT_EQ(written[0], written[1]);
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

// A name ends at the first space or tab or the line's end, carriage returns
// left out. A name in double quotes is the name between them when the closing
// quote has at least one byte before it and a space or the line's end after
// it; any other line that begins with a quote keeps the name up to the first
// space or tab.
TEST(ParseList, EntryNamesAndTheirKeys) {
    struct row {
        const char* name;
        std::string line;
        std::string entry_name;
        std::string key;
    } rows[] = {
        {"a bare name on a CR LF line", "README\r\n", "README", "README   "},
        {"a carriage return inside a name", "A.Z\rIP x\r\n", "A.ZIP", "A       .ZIP"},
        {"a tab ends a name", "A\tB.ZIP x\n", "A", "A   "},
        {"a tab after a name", "B.ZIP\tx\n", "B.ZIP", "B       .ZIP"},
        {"a tab after a name past 16 bytes", "ABCDEFGHIJKLMNOPQRST.ZIP\tx y\n", "ABCDEFGHIJKLMNOPQRST.ZIP", "ABCDEFGHIJKL"},
        {"closed quote, then a space", "\"MY FILE.ZIP\" A toolkit\n", "MY FILE.ZIP", "MY FILE .ZIP"},
        {"closed quote at the end of the line", "\"LONG NAME.TXT\"\n", "LONG NAME.TXT", "LONG NAME.TX"},
        {"closed quote at the end of a CR LF line", "\"A B.ZIP\"\r\n", "A B.ZIP", "A B     .ZIP"},
        {"closed quote at the end of the list", "\"A B.ZIP\"", "A B.ZIP", "A B     .ZIP"},
        {"unclosed quote", "\"OPEN.ZIP no close\n", "\"OPEN.ZIP", "\"OPEN   .ZIP"},
        {"empty quotes", "\"\" x\n", "\"\"", "\"\"   "},
        {"a byte right after the closing quote", "\"x\"y z\n", "\"x\"y", "\"x\"y   "},
        {"a tab right after the closing quote: up to the tab", "\"A.ZIP\"\tx\n", "\"A.ZIP\"", "\"A      .ZIP"},
        {"a tab between quotes", "\"A\tB.ZIP\" x\n", "A\tB.ZIP", "A\tB     .ZIP"},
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

// A large table is searched for its first two neighbours of one key in parts
// side by side; merging goes on from there. The first pair across the
// bound of the two parts, and the others in the second, all merge.
TEST(CollapseDuplicates, PairsAllOverALargeListMerge) {
    const std::size_t entries = 600000;  // more than one part's worth of entries
    // Three pairs: 600,003 entries, in two parts that meet at 300,001, where
    // the first pair sits.
    const std::vector<std::size_t> doubled = {300000, 450000, entries - 1};
    auto name = [](std::size_t i) { return std::to_string(1000000 + i).append(".ZIP"); };
    std::string bytes;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string line = name(i).append(" x\n");
        bytes += line;
        if (std::find(doubled.begin(), doubled.end(), i) != doubled.end()) bytes += line;
    }
    entry_table table;
    parse_list(bytes, table);
    ASSERT_EQ(table.entries.size(), entries);
    for (std::size_t i = 0; i < entries; i += 99999) EXPECT_EQ(entry_name(table, table.entries[i]), name(i));
}

// The first look at a list counts its entries and carriage returns byte by
// byte, in blocks and in parts side by side: the count must be the one a
// look at each line gives, wherever a line falls against a block or a part.
// The second makes the keys, most of them without a look at the whole name:
// each must be the key of the name as entry_name gives it.
TEST(ParseList, EntryCountAndLineEndsAgreeWithALookAtEachLine) {
    const std::vector<std::string> kinds = {
        "N", "  more", "\tmore", "|more", "+more", "", "\r", "\rN", "\r\r  more", "\r|x", "\"Q U\" x",
        "AB.C x", "A\rB.ZIP y", "NAME.ZIP\r x",
    };
    struct row {
        const char* name;
        std::size_t lines;
        const char* end;  // of every line
    } rows[] = {
        {"LF lines across blocks", 3000, "\n"},
        {"CR LF lines across blocks", 3000, "\r\n"},
        {"LF lines in several parts", 400000, "\n"},
        {"CR LF lines in several parts", 400000, "\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string bytes;
        std::size_t entries = 0;
        bool crlf = true, any_cr = false;
        for (std::size_t i = 0; i < r.lines; ++i) {
            // Lengths that drift against the blocks of the first pass.
            std::string line = kinds[i % kinds.size()];
            if (!line.empty() && line.back() != '\r') line += std::string(i % 97, 'x');
            if (line.find('\r') != std::string::npos) crlf = false;
            any_cr |= line.find('\r') != std::string::npos;
            entries += starts_entry(line);
            bytes += line + r.end;
        }
        any_cr |= std::string_view(r.end) == "\r\n";
        entry_table table;
        parse_list(std::move(bytes), table);
        std::size_t counted = table.entries.size();
        // Identical neighbours merge; none are made here.
        EXPECT_EQ(counted, entries);
        // Each key is the one of the entry's name, however the parse found it.
        for (const entry& e : table.entries) ASSERT_EQ(e.key, key_of(entry_name(table, e))) << entry_name(table, e);
        EXPECT_EQ(table.ends, !any_cr ? line_ends::lf : crlf && std::string_view(r.end) == "\r\n" ? line_ends::crlf : line_ends::mixed);
    }
}

// The hash the rewrite knows the list as read by, later, in a file a late
// writer appended to: a large block's, put together from pieces, is the same
// for the same bytes and tells a change in any piece.
TEST(HashOfBytes, SameBytesSameHashAnyChangeAnother) {
    std::string bytes(5'000'000, 'a');
    for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>('a' + i % 26);
    const std::size_t hash = hash_of_bytes(bytes);
    EXPECT_EQ(hash_of_bytes(std::string(bytes)), hash);
    for (std::size_t at : {std::size_t{0}, std::size_t{1} << 20, bytes.size() / 2, bytes.size() - 1}) {
        SCOPED_TRACE(at);
        std::string changed = bytes;
        changed[at] ^= 1;
        EXPECT_NE(hash_of_bytes(changed), hash);
    }
    EXPECT_NE(hash_of_bytes(std::string_view(bytes).substr(0, bytes.size() - 1)), hash);
    EXPECT_EQ(hash_of_bytes(std::string_view(bytes + "more").substr(0, bytes.size())), hash);
}

// The hash of a block (a slice of the copy, a piece of the list) by every
// length the rounds of 48 and 16 bytes and the last bytes come to: a change
// of any one byte changes it, and so do zeros added at the end.
TEST(HashOfBytes, AnyByteOfASmallBlockCounts) {
    std::string bytes(150, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    for (std::size_t size = 0; size <= 130; ++size) {
        SCOPED_TRACE(size);
        const std::string_view block = std::string_view(bytes).substr(0, size);
        const std::size_t hash = hash_of_block(block);
        for (std::size_t at = 0; at < size; ++at) {
            std::string changed(block);
            changed[at] ^= 0x40;
            ASSERT_NE(hash_of_block(changed), hash) << at;
        }
        ASSERT_NE(hash_of_block(std::string(block) + '\0'), hash);
    }
}

// A late writer's version of the replaced list is taken for an append when
// it begins with the bytes read, whatever reading made of them: the text as
// it stands, the bytes cut off its end, or a list whose text was changed.
TEST(BeginsWithBytesRead, KnowsTheBytesAsReadAndNothingElse) {
    struct row {
        const char* name;
        std::string raw;
    } rows[] = {
        {"plain lines", "B b\r\nA a\r\n"},
        {"an end mark and trailing carriage returns cut off", "B b\r\nA a\r\n\x1a\x1a\r\n\x1a"},
        {"carriage returns after the last line feed", "B b\nA a\n\r\r"},
        {"a Ctrl-Z beginning a line, dropped from the text", "B b\r\n\x1a" "A a\r\n"},
        {"no line feed: carriage returns made line feeds", "B b\rA a\r"},
        {"a long end mark", "B b\r\nA a\r\n" + std::string(100000, '\x1a')},
        {"empty", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        entry_table table;
        parse_list(r.raw, table);
        EXPECT_TRUE(begins_with_bytes_read(table, r.raw));
        EXPECT_TRUE(begins_with_bytes_read(table, r.raw + "C c\r\n"));
        if (r.raw.empty()) continue;
        EXPECT_FALSE(begins_with_bytes_read(table, r.raw.substr(0, r.raw.size() - 1)));
        for (std::size_t at : {std::size_t{0}, r.raw.size() - 1}) {
            std::string changed = r.raw;
            changed[at] ^= 0x40;
            EXPECT_FALSE(begins_with_bytes_read(table, changed)) << "byte " << at << " changed";
        }
    }
}

}  // namespace
}  // namespace quorvane
