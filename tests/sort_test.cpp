#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fake_platform.h"
#include "listsort/entry_table.h"

namespace quorvane {
namespace {

std::vector<std::string> sorted_names(const std::string& list) {
    entry_table table;
    parse_list(list, table);
    sort_alphabetical(table);
    std::vector<std::string> names;
    for (const entry& e : table.entries) names.emplace_back(entry_name(table, e));
    return names;
}

TEST(SortAlphabetical, OrdersByKeyThenNameThenFileOrder) {
    struct row {
        const char* name;
        std::string list;
        std::vector<std::string> expected;
    } rows[] = {
        {"worked example", "ZETA.ZIP z\nALPHA.ARJ a\nA.ZIP a\nA-B.ZIP ab\nREADME r\nREADME.TXT rt\n",
         {"A.ZIP", "A-B.ZIP", "ALPHA.ARJ", "README", "README.TXT", "ZETA.ZIP"}},
        {"lower case after upper case", "a.zip x\nZETA.ZIP z\n", {"ZETA.ZIP", "a.zip"}},
        {"cut extension ties on key, then name", "A.ZIPX x\nA.ZIP y\nA.ZIQ z\n", {"A.ZIP", "A.ZIPX", "A.ZIQ"}},
        {"long names tie on 12 bytes, then name", "LONGNAME.ZIP.2 x\nLONGNAME.ZIP.1 y\n",
         {"LONGNAME.ZIP.1", "LONGNAME.ZIP.2"}},
        {"high bytes after ASCII", "\x80.ZIP x\nZ.ZIP z\n", {"Z.ZIP", "\x80.ZIP"}},
        {"quoted names by the key of the name between the quotes",
         "\"ZETA TOOLS.ZIP\" z\nAB.ZIP a\n\"A B.ZIP\" ab\nB.ZIP b\n\"OPEN x\n",
         {"\"OPEN", "A B.ZIP", "AB.ZIP", "B.ZIP", "ZETA TOOLS.ZIP"}},
        {"quoted long names tie on 12 bytes, then name", "\"LONG NAME 2.TXT\"\n\"LONG NAME 1.TXT\"\n",
         {"LONG NAME 1.TXT", "LONG NAME 2.TXT"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sorted_names(r.list), r.expected);
    }
}

TEST(SortAlphabetical, EqualNamesKeepFileOrder) {
    entry_table table;
    parse_list("B.ZIP b\nA.ZIP second\nC.ZIP c\nA.ZIP first\n", table);
    sort_alphabetical(table);
    ASSERT_EQ(table.entries.size(), 4u);
    EXPECT_EQ(entry_text(table, table.entries[0]), "A.ZIP second\n");
    EXPECT_EQ(entry_text(table, table.entries[1]), "A.ZIP first\n");

    // Runs long enough that an unstable sort would reorder them: 40 equal
    // names alone, and 40 among other names of the same key.
    struct row {
        const char* name;
        std::string list;
        std::vector<std::string> expected;
    };
    std::vector<row> rows = {{"40 equal names", "", {}}, {"40 equal names among names of the same key", "", {}}};
    for (int i = 0; i < 40; ++i) {
        std::string line = "A.ZIP upload " + std::to_string(i) + "\n";
        rows[0].list += line;
        rows[0].expected.push_back(line);
        rows[1].list += line;
        if (i % 4 == 0) rows[1].list += "A.ZIPX other " + std::to_string(i) + "\n";
    }
    rows[1].expected = rows[0].expected;
    for (int i = 0; i < 40; i += 4) rows[1].expected.push_back("A.ZIPX other " + std::to_string(i) + "\n");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        entry_table t;
        parse_list(r.list, t);
        sort_alphabetical(t);
        std::vector<std::string> texts;
        for (const entry& e : t.entries) texts.push_back(entry_text(t, e));
        EXPECT_EQ(texts, r.expected);
    }
}

// Random lists from a small alphabet, so keys collide, names repeat and
// continuation lines are common: the sorted list holds the same lines, in
// order.
TEST(SortAlphabetical, PermutesLinesIntoKeyOrderIdempotently) {
    std::mt19937 random(20261222);
    const std::string alphabet = "AaB.-Z \t|\n\x80";
    for (int round = 0; round < 300; ++round) {
        std::string list;
        std::size_t length = random() % 200;
        for (std::size_t i = 0; i < length; ++i) list += alphabet[random() % alphabet.size()];

        entry_table table;
        parse_list(list, table);
        std::size_t before = table.entries.size();
        std::string all_before;
        for (const entry& e : table.entries) all_before += entry_text(table, e);
        sort_alphabetical(table);
        ASSERT_EQ(table.entries.size(), before);

        std::string all_after;
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            all_after += entry_text(table, table.entries[i]);
            if (i > 0) {
                const entry& a = table.entries[i - 1];
                const entry& b = table.entries[i];
                ASSERT_TRUE(a.key < b.key || (a.key == b.key && compare_names(entry_name(table, a), entry_name(table, b)) <= 0));
            }
        }
        std::sort(all_before.begin(), all_before.end());
        std::sort(all_after.begin(), all_after.end());
        ASSERT_EQ(all_before, all_after);

        // Sorting the written list again changes nothing but merging identical
        // entries that the first sort brought together.
        std::string rewritten = header_text(table);
        for (const entry& e : table.entries) {
            rewritten += entry_text(table, e);
            if (rewritten.empty() || rewritten.back() != '\n') rewritten += '\n';
        }
        entry_table again;
        parse_list(rewritten, again);
        std::vector<entry> read_back = again.entries;
        sort_alphabetical(again);
        ASSERT_EQ(again.entries.size(), read_back.size());
        for (std::size_t i = 0; i < read_back.size(); ++i) ASSERT_EQ(std::size_t{again.entries[i].begin}, std::size_t{read_back[i].begin});
    }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A list large enough to be read, sorted and written on several cores comes
// out exactly as a plain stable sort and a plain concatenation give it.
TEST(SortAlphabetical, LargeListMatchesAPlainStableSort) {
    // Every name starting with F puts the first split at the second byte; a
    // few names with rare first bytes put it at the first, and leave buckets
    // there of one, two and three entries.
    const char* rows[] = {"every name starts with F", "a few names with rare first bytes"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        const bool rare = row == rows[1];
        std::mt19937 random(4);
        std::string list = " header\r\n";
        const char* extensions[] = {".ZIP", ".ARJ", ".ZIPX", "", ".Z"};
        const std::string rare_first_bytes = "!#$%&'()-012345_z~\x80\xff";  // one for each of 20 places
        for (int i = 0; i < 400000; ++i) {
            // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "F" + std::string.
            list += 'F';
            list += std::to_string(random() % 50000) + extensions[random() % 5] + " entry " + std::to_string(i) + "\r\n";
            if (random() % 7 == 0) list += "   | more about " + std::to_string(i) + "\r\n";
            if (rare && i % 20000 == 0) {
                // Each byte's names come in descending order, one to three of them.
                char first = rare_first_bytes[i / 20000];
                for (int n = 1 + (i / 20000) % 3; n > 0; --n)
                    list += std::string(1, first) + std::to_string(n) + ".ZIP rare " + std::to_string(i) + "\r\n";
            }
        }
        ASSERT_GT(list.size(), 8u << 20);  // two parts or more, on a machine with the cores

        testing::fake_file_system fs;
        testing::fake_console con;
        fs.add("files.bbs", list);
        list_location where{"files.bbs", ""};
        entry_table table;
        ASSERT_FALSE(read_list(fs, where, table));
        std::vector<entry> expected = table.entries;
        std::stable_sort(expected.begin(), expected.end(), [&](const entry& a, const entry& b) {
            if (a.key != b.key) return a.key < b.key;
            return compare_names(entry_name(table, a), entry_name(table, b)) < 0;
        });
        sort_alphabetical(table);
        ASSERT_EQ(table.entries.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(std::size_t{table.entries[i].begin}, std::size_t{expected[i].begin}) << i;

        std::string written = header_text(table);
        for (const entry& e : expected) written += entry_text(table, e);
        std::string crlf;
        for (char c : written) c == '\n' ? crlf += "\r\n" : crlf += c;

        ASSERT_FALSE(rewrite_list(fs, con, where, table));
        EXPECT_TRUE(fs.files.at("files.bbs").contents == crlf);
        EXPECT_EQ(con.dots, static_cast<std::size_t>(std::count(crlf.begin(), crlf.end(), '\n')));
    }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A write that fails while slices are being written by their own thread
// stops the rewrite like any other: the list stays, the copy goes.
TEST(SortAlphabetical, FailedWriteOfALargeListLeavesItAlone) {
    std::string list;
    for (int i = 0; i < 300000; ++i) {
        list += 'F';
        list += std::to_string(299999 - i) + ".ZIP entry number " + std::to_string(i) + "\r\n";
    }
    for (int nth : {1, 2, 5}) {
        SCOPED_TRACE(nth);
        testing::fake_file_system fs;
        testing::fake_console con;
        fs.add("files.bbs", list);
        list_location where{"files.bbs", ""};
        entry_table table;
        ASSERT_FALSE(read_list(fs, where, table));
        sort_alphabetical(table);
        fs.fail("write_file", nth);
        auto err = rewrite_list(fs, con, where, table);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->file, "fls.bbs");
        EXPECT_TRUE(fs.files.at("files.bbs").contents == list);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        EXPECT_EQ(fs.open_handles(), 0u);
    }
}

}  // namespace
}  // namespace quorvane
