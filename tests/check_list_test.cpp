// Whether a run would change a list: check_list, the order test the sort is
// skipped on, and the comparison of the written list with the list read,
// each held against what a run really writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "driver/command_line.h"
#include "fake_platform.h"
#include "listsort/entry_table.h"

namespace quorvane {
namespace {

using testing::fake_console;
using testing::fake_file_system;

constexpr std::int64_t old_time = 794052000, new_time = 820454400;

TEST(CheckList, SaysWhatARunWouldChangeFirst) {
    struct row {
        const char* name;
        std::string list;
        bool newest_first;
        bool changes;
        std::size_t line;
        std::string what;
        std::string entry;
    } rows[] = {
        {"in order", " Header\r\nA.ZIP a\r\n  more\r\nB.ZIP b\r\n", false, false, 0, "", ""},
        {"empty", "", false, false, 0, "", ""},
        {"header only", " Header\r\n\r\n", false, false, 0, "", ""},
        {"out of order: the first entry that would move up", "A.ZIP a\r\nC.ZIP c\r\n  more\r\nB.ZIP b\r\nD d\r\n", false,
         true, 4, "disorder", "B.ZIP"},
        {"equal keys ordered by name", "A.ZIPX x\r\nA.ZIP a\r\n", false, true, 2, "disorder", "A.ZIP"},
        {"same name twice, different lines: in order", "A.ZIP a\r\nA.ZIP other\r\n", false, false, 0, "", ""},
        {"8.3 order, not byte order", "A-B.ZIP ab\r\nA.ZIP a\r\n", false, true, 2, "disorder", "A.ZIP"},
        {"lower case after upper case", "a.zip a\r\nB.ZIP b\r\n", false, true, 2, "disorder", "B.ZIP"},
        {"quoted name ordered by what is between the quotes", "\"Zeta v2.zip\" z\r\nALPHA.ZIP a\r\n", false, true, 2,
         "disorder", "ALPHA.ZIP"},
        {"line feeds without carriage returns", "A.ZIP a\nB.ZIP b\n", false, true, 1, "line endings", ""},
        {"one line feed alone, further down", "A.ZIP a\r\nB.ZIP b\nC c\r\n", false, true, 2, "line endings", ""},
        {"carriage returns alone", "A.ZIP a\rB.ZIP b\r", false, true, 1, "line endings", ""},
        {"a carriage return inside a line", "A.ZIP a\r\nB.ZIP b\rc\r\n", false, true, 2, "line endings", ""},
        {"a last line without a line ending", "A.ZIP a\r\nB.ZIP b", false, true, 2, "line endings", ""},
        {"carriage returns after the last line", "A.ZIP a\r\nB.ZIP b\r\n\r", false, true, 3, "line endings", ""},
        {"identical entries", "A.ZIP a\r\n  more\r\nA.ZIP a\r\n  more\r\nB.ZIP b\r\n", false, true, 3,
         "duplicate entry", "A.ZIP"},
        {"identical entries at the end", "A.ZIP a\r\nB.ZIP b\r\nB.ZIP b\r\n", false, true, 3, "duplicate entry", "B.ZIP"},
        {"end mark", "A.ZIP a\r\nB.ZIP b\r\n\x1a", false, true, 3, "end mark", ""},
        {"end mark padded to a record", "A.ZIP a\r\n\x1a\x1a\x1a\x1a", false, true, 2, "end mark", ""},
        {"an old end mark before an upload", "A.ZIP a\r\n\x1a" "B.ZIP b\r\n", false, true, 2, "end mark", ""},
        {"Ctrl-Z inside lines is text", "A.ZIP \x1a arrow\r\nB.ZIP b\x1a more\r\n", false, false, 0, "", ""},
        {"a Ctrl-Z that ends the last line is an end mark", "A.ZIP a\r\nB.ZIP b\x1a\r\n", false, true, 2, "end mark", ""},
        {"disorder comes before any other change", "B.ZIP b\nA.ZIP a\n\x1a", false, true, 2, "disorder", "A.ZIP"},
        // B.ZIP is newer than A.ZIP; C.ZIP has no file and goes last.
        {"newest first, in order", "B.ZIP b\r\nA.ZIP a\r\nC.ZIP c\r\n", true, false, 0, "", ""},
        {"newest first, in name order", "A.ZIP a\r\nB.ZIP b\r\nC.ZIP c\r\n", true, true, 2, "disorder", "B.ZIP"},
        {"newest first, a missing file not last", "C.ZIP c\r\nB.ZIP b\r\nA.ZIP a\r\n", true, true, 2, "disorder",
         "B.ZIP"},
        {"newest first, line endings", "B.ZIP b\nA.ZIP a\n", true, true, 1, "line endings", ""},
        {"newest first, end mark", "B.ZIP b\r\nA.ZIP a\r\n\x1a", true, true, 3, "end mark", ""},
        // Identical entries the name order brings together are merged there.
        {"newest first, identical entries apart", "B.ZIP b\r\nC.ZIP c\r\nE.ZIP e\r\nC.ZIP c\r\n", true, true, 4,
         "duplicate entry", "C.ZIP"},
        {"newest first, identical entries together", "B.ZIP b\r\nB.ZIP b\r\nA.ZIP a\r\n", true, true, 2,
         "duplicate entry", "B.ZIP"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_file_system fs;
        fs.add("files.bbs", r.list);
        fs.add("A.ZIP", "", old_time);
        fs.add("B.ZIP", "", new_time);
        fs.add("D.ZIP", "", old_time - 10);
        list_check got;
        ASSERT_EQ(check_list(fs, {"files.bbs", ""}, r.newest_first, got), std::nullopt);
        EXPECT_EQ(got.changes, r.changes);
        EXPECT_EQ(got.line, r.line);
        EXPECT_EQ(got.what, r.what);
        EXPECT_EQ(got.name, r.entry);
        // Nothing is written, created, renamed or removed.
        for (const std::string& call : fs.calls)
            EXPECT_TRUE(call == "read_file" || call == "query_file" || call == "list_directory" || call == "read_aside")
                << call;
        EXPECT_EQ(fs.files.at("files.bbs").contents, r.list);
    }
}

// A list written or changed while it is looked at: the answer would be of a
// list that is no more, so the check fails as a rewrite would, to be tried
// again; one that cannot be read is a failure, never "in order".
TEST(CheckList, ListChangedWhileLookedAtOrUnreadable) {
    const std::string in_order = "A.ZIP a\r\nB.ZIP b\r\n";
    for (bool leases : {true, false}) {
        SCOPED_TRACE(leases ? "watched" : "not watched");
        fake_file_system fs;
        fs.leases = leases;
        fs.add("files.bbs", in_order);
        fs.before_call = [&](const std::string& op) {
            if (op != "query_file") return;
            fs.watch = leases ? list_watch::written : list_watch::none;
            if (!leases) fs.append("files.bbs", "NEW.ZIP n\r\n");
        };
        list_check got;
        std::optional<error> err = check_list(fs, {"files.bbs", ""}, false, got);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->being_written);
    }
    fake_file_system fs;
    list_check got;
    std::optional<error> err = check_list(fs, {"files.bbs", ""}, false, got);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->being_written);
    EXPECT_EQ(to_message(*err), "cannot read list: 'files.bbs': No such file or directory");
}

// Lists made to bring out every way a run's bytes can differ from the
// list's: names out of order and equal on their key, identical entries,
// line endings of every kind, Ctrl-Z bytes anywhere, continuation lines, a
// header, quoted names.
std::string random_list(std::mt19937& random) {
    static const char* const names[] = {"A.ZIP", "a.zip", "B.ZIP", "A.ZIPX", "A-B.ZIP", "\"Q z.zip\"", "C.ZIP", "E"};
    static const char* const texts[] = {" one", " two", " \x1a arrow"};
    static const char* const continuations[] = {"  more", "|bar", "\x1a"};
    static const char* const ends[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\n", "\r"};
    auto pick = [&](auto& pool) { return std::string(pool[random() % std::size(pool)]); };
    // Mostly in order, so that the in-order lists are many.
    std::vector<std::string> entries;
    const int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
        std::string e = pick(names) + pick(texts) + "\r\n";
        if (random() % 4 == 0) e += pick(continuations) + "\r\n";
        entries.push_back(e);
    }
    if (random() % 3 != 0) std::sort(entries.begin(), entries.end());
    if (random() % 5 == 0 && !entries.empty()) entries.push_back(entries.back());
    std::string list = random() % 5 == 0 ? " Header\r\n" : "";
    for (const std::string& e : entries) list += e;
    // Now and then one line ending of another kind, or an end mark.
    if (random() % 4 == 0 && !list.empty()) {
        const std::size_t at = list.find("\r\n", random() % list.size());
        if (at != std::string::npos) list.replace(at, 2, pick(ends));
    }
    if (random() % 6 == 0) list += "\x1a";
    if (random() % 8 == 0 && list.size() > 2) list.resize(list.size() - 2);
    return list;
}

// The check says "no change" for exactly the lists a run leaves alone, and
// those keep their file: no copy is made, nothing renamed. In both orders.
TEST(CheckList, AgreesWithWhatARunWrites) {
    std::mt19937 random(27);
    int left_alone = 0, rewritten = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string list = random_list(random);
        for (bool newest_first : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(list) + (newest_first ? " d" : ""));
            fake_file_system fs;
            fs.add("files.bbs", list);
            fs.add("A.ZIP", "", old_time);
            fs.add("B.ZIP", "", new_time);
            fs.add("E", "", new_time);
            list_check check;
            ASSERT_EQ(check_list(fs, {"files.bbs", ""}, newest_first, check), std::nullopt);
            fake_console con;
            std::vector<std::string> args = {"files.bbs"};
            if (newest_first) args.push_back("d");
            ASSERT_EQ(run(args, fs, con), 0) << con.err;
            const bool same = fs.files.at("files.bbs").contents == list;
            const bool copied = std::find(fs.calls.begin(), fs.calls.end(), "create_exclusive") != fs.calls.end();
            ASSERT_EQ(check.changes, !same) << check.what;
            ASSERT_EQ(copied, !same);
            ++(same ? left_alone : rewritten);
        }
    }
    EXPECT_GT(left_alone, 1000);
    EXPECT_GT(rewritten, 1000);
}

// The order test the sort is skipped on says "in order" exactly when the
// sort would leave the entries where they are; the quick test of a list
// written as read says what a comparison with the bytes written says.
TEST(CheckList, NameOrderTestAgreesWithTheSort) {
    std::mt19937 random(5);
    int in_order = 0;
    for (int i = 0; i < 3000; ++i) {
        entry_table table;
        const std::string list = random_list(random);
        parse_list(list, table);
        ASSERT_EQ(written_as_read(table), first_written_difference(table, list).offset == std::string_view::npos)
            << ::testing::PrintToString(list);
        const std::vector<entry> before = table.entries;
        const bool said = first_out_of_name_order(table) == table.entries.size();
        sort_alphabetical(table);
        bool kept = true;
        for (std::size_t k = 0; k < before.size(); ++k) kept = kept && table.entries[k].begin == before[k].begin;
        ASSERT_EQ(said, kept);
        in_order += said;
    }
    EXPECT_GT(in_order, 1000);
}

// Side by side, the comparison of a large list says what the one-part
// comparison says, also when a single byte or an entry's place differs.
TEST(CheckList, LargeListComparedSideBySide) {
    std::string list;
    for (int i = 0; i < 200000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07d.ZIP", i);
        list += std::string(name) + " entry " + std::to_string(i) + "\r\n";
        if (i % 7 == 0) list += "   | more\r\n";
    }
    struct row {
        const char* name;
        std::function<void(std::string&)> change;
        bool as_read;
    } rows[] = {
        {"as it is", [](std::string&) {}, true},
        {"a bare line feed in the middle", [](std::string& l) { l.erase(l.find("\r\n", l.size() / 2), 1); }, false},
        {"identical entries at a part's edge",
         [](std::string& l) {
             const std::size_t a = l.find("F0100000"), b = l.find("F0100001");
             l.insert(b, l.substr(a, b - a));
         },
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string bytes = list;
        r.change(bytes);
        entry_table table;
        parse_list(bytes, table);
        EXPECT_EQ(written_as_read(table), r.as_read);
        EXPECT_EQ(first_written_difference(table, bytes).offset == std::string_view::npos, r.as_read);
    }
    // Out of name order at one place, wherever the parts meet: that place.
    entry_table table;
    parse_list(list, table);
    EXPECT_EQ(first_out_of_name_order(table), table.entries.size());
    for (std::size_t at : {std::size_t{1}, table.entries.size() / 3, table.entries.size() / 2, table.entries.size() - 1}) {
        SCOPED_TRACE(at);
        std::swap(table.entries[at - 1], table.entries[at]);
        EXPECT_EQ(first_out_of_name_order(table), at);
        std::swap(table.entries[at - 1], table.entries[at]);
    }
}

}  // namespace
}  // namespace quorvane
