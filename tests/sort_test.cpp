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
                for (int n = 1 + (i / 20000) % 3; n > 0; --n) {
                    list += first;
                    list += std::to_string(n) + ".ZIP rare " + std::to_string(i) + "\r\n";
                }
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

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "listsort/parallel.h"
#include "parallel_threads.h"

namespace quorvane {
namespace {

// Lists for the sort that goes on beside the writes, made from a seed.
enum class names { first_byte_f, equal_twelve_bytes, long_names, short_entries };
enum class ends { crlf, lf, mixed };

std::string generated_list(names kind, ends form, int count) {
    std::mt19937 random(15);
    auto line_end = [&] {
        if (form == ends::crlf || (form == ends::mixed && random() % 2)) return "\r\n";
        return "\n";
    };
    std::string list = "  a header line";
    list += line_end();
    const char* extensions[] = {".ZIP", ".ARJ", ".ZIPX", "", ".Z"};
    for (int i = 0; i < count; ++i) {
        std::string name;
        switch (kind) {
        case names::first_byte_f:
            name = "F" + std::to_string(random() % 50000) + extensions[random() % 5];
            break;
        case names::equal_twelve_bytes:
            // Names that agree in the 12 bytes the key holds, by first byte,
            // beside a few short ones of the same first bytes.
            name = std::string(1, static_cast<char>('A' + random() % 26)) +
                   (random() % 4 ? "ONGNAME.ZIP" + std::to_string(random() % 1000) : std::to_string(random() % 100) + ".Z");
            break;
        case names::long_names:
            for (std::size_t n = 20 + random() % 180; n > 0; --n) name += static_cast<char>('A' + random() % 40);
            break;
        case names::short_entries:
            name = std::string(1, static_cast<char>('0' + random() % 60)) + std::to_string(random() % 9000);
            break;
        }
        list += name;
        if (kind != names::short_entries) list += " entry " + std::to_string(i);
        list += line_end();
        if (kind != names::short_entries && random() % 5 == 0) {
            list += "   | more about " + std::to_string(i);
            list += line_end();
        }
    }
    return list;
}

// The copy written while the sort goes on beside it holds the bytes of the
// copy written after a whole sort, whatever the list and the order in which
// the pieces are sorted.
TEST(SortAlphabetical, CopyWrittenBesideTheSortIsTheSameAsAfterIt) {
    const testing::threads_for_this_test four(4);
    struct row {
        const char* name;
        names kind;
        ends form;
        int count;
        bool first_piece_last;  // its sort held until the others are sorted
    } rows[] = {
        {"every name starts with F, CR LF", names::first_byte_f, ends::crlf, 300000, false},
        {"keys equal in all 12 bytes, LF", names::equal_twelve_bytes, ends::lf, 300000, false},
        {"long names, mixed line ends", names::long_names, ends::mixed, 100000, false},
        {"a short list of many entries, written on one thread", names::short_entries, ends::lf, 200000, false},
        {"first piece sorted last", names::equal_twelve_bytes, ends::crlf, 300000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string list = generated_list(r.kind, r.form, r.count);
        list_location where{"files.bbs", ""};
        testing::fake_file_system plain_fs, beside_fs;
        testing::fake_console plain_con, beside_con;
        plain_fs.add("files.bbs", list);
        beside_fs.add("files.bbs", list);
        entry_table plain, beside;
        ASSERT_FALSE(read_list(plain_fs, where, plain));
        ASSERT_FALSE(read_list(beside_fs, where, beside));
        sort_alphabetical(plain);
        ASSERT_FALSE(rewrite_list(plain_fs, plain_con, where, plain));

        sort_progress sorting;
        begin_sort_alphabetical(beside, sorting);
        if (parallel_parts(beside.entries.size() * 64) > 1) {
            ASSERT_GT(sorting.pieces.size(), 1u);
        }
        // The moves tell of entries placed as they go, the first of them
        // well before the end.
        std::vector<std::size_t> placed;
        if (sorting.move) {
            sorting.move = [&, move = sorting.move](const std::function<void(std::size_t)>& tell) {
                move([&](std::size_t n) {
                    placed.push_back(n);
                    tell(n);
                });
            };
        }
        std::atomic<std::size_t> others{0};
        if (r.first_piece_last && !sorting.pieces.empty()) {
            // Should the rewrite get only one thread, that thread takes the
            // first piece first and nothing else sorts the others: it waits
            // for them only a while.
            sorting.sort_piece = [&, sort = sorting.sort_piece](const sort_progress::piece& p) {
                if (p.first == sorting.pieces[0].first) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                    while (others < sorting.pieces.size() - 1 && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                sort(p);
                if (p.first != sorting.pieces[0].first) ++others;
            };
        }
        ASSERT_FALSE(rewrite_list(beside_fs, beside_con, where, beside, sorting));
        EXPECT_EQ(final_entries(sorting), beside.entries.size());
        if (!sorting.pieces.empty()) {
            ASSERT_FALSE(placed.empty());
            EXPECT_LT(placed.front(), beside.entries.size() / 2);
            EXPECT_TRUE(std::is_sorted(placed.begin(), placed.end()));
            EXPECT_EQ(placed.back(), beside.entries.size());
        }
        EXPECT_TRUE(beside_fs.files.at("files.bbs").contents == plain_fs.files.at("files.bbs").contents);
        EXPECT_EQ(beside_con.dots, plain_con.dots);
        ASSERT_EQ(beside.entries.size(), plain.entries.size());
        for (std::size_t i = 0; i < plain.entries.size(); ++i)
            ASSERT_EQ(std::size_t{beside.entries[i].begin}, std::size_t{plain.entries[i].begin}) << i;
    }
}

// A sort of 30 entries left with three pieces to sort: [2, 5), [5, 9) and
// [12, 20); the entries between and after them need no sort.
void three_pieces_of_thirty(sort_progress& progress) {
    progress.entries = 30;
    progress.pieces = {{2, 5}, {5, 9}, {12, 20}};
    progress.sorted.assign(3, 0);
}

// Entries become final only as far as every piece from the first is sorted.
TEST(SortAlphabetical, EntriesAreFinalUpToTheFirstPieceNotSorted) {
    sort_progress progress;
    three_pieces_of_thirty(progress);
    std::vector<std::size_t> sorted_pieces;
    progress.sort_piece = [&](const sort_progress::piece& p) { sorted_pieces.push_back(p.first); };
    EXPECT_EQ(final_entries(progress), 2u);
    ASSERT_EQ(sort_next_piece(progress), sort_step::did_one);
    EXPECT_EQ(final_entries(progress), 5u);
    ASSERT_EQ(sort_next_piece(progress), sort_step::did_one);
    EXPECT_EQ(final_entries(progress), 12u);
    ASSERT_EQ(sort_next_piece(progress), sort_step::did_one);
    EXPECT_EQ(final_entries(progress), 30u);
    EXPECT_EQ(sort_next_piece(progress), sort_step::none_left);
    EXPECT_EQ(sorted_pieces, (std::vector<std::size_t>{2, 5, 12}));

    // Sorted out of order, a later piece does not make the ones before final.
    sort_progress apart;
    three_pieces_of_thirty(apart);
    apart.sort_piece = [&](const sort_progress::piece& p) {
        if (p.first == 2) {
            // The first piece is taken, and the next sorted, while this one runs.
            EXPECT_EQ(sort_next_piece(apart), sort_step::did_one);
            EXPECT_EQ(final_entries(apart), 2u);
        }
    };
    ASSERT_EQ(sort_next_piece(apart), sort_step::did_one);
    EXPECT_EQ(final_entries(apart), 12u);
    finish_sort(apart);
    EXPECT_EQ(final_entries(apart), 30u);

    // Before the move has placed all its entries, a piece is not ready, and
    // entries are final no further than placed.
    sort_progress moving;
    three_pieces_of_thirty(moving);
    moving.sort_piece = [](const sort_progress::piece&) {};
    std::vector<std::size_t> told;
    moving.placed_more = [&] { told.push_back(final_entries(moving)); };
    moving.move = [&](const std::function<void(std::size_t)>& placed) {
        // Another thread's calls, while this one moves.
        EXPECT_EQ(sort_next_piece(moving), sort_step::none_ready);
        placed(4);
        EXPECT_EQ(sort_next_piece(moving), sort_step::none_ready);
        placed(10);
        EXPECT_EQ(sort_next_piece(moving), sort_step::did_one);
        EXPECT_EQ(sort_next_piece(moving), sort_step::did_one);
        EXPECT_EQ(final_entries(moving), 10u);
        EXPECT_EQ(sort_next_piece(moving), sort_step::none_ready);
    };
    EXPECT_EQ(final_entries(moving), 0u);
    ASSERT_EQ(sort_next_piece(moving), sort_step::did_one);
    EXPECT_EQ(told, (std::vector<std::size_t>{2, 2, 12}));
    EXPECT_EQ(final_entries(moving), 12u);
    finish_sort(moving);
    EXPECT_EQ(final_entries(moving), 30u);
    EXPECT_EQ(sort_next_piece(moving), sort_step::none_left);
}

// A piece whose sort fails stops the rewrite on every thread: no writer is
// left waiting for entries that never become final, the copy goes and the
// list stays.
TEST(SortAlphabetical, FailedSortOfAPieceEndsTheRewrite) {
    const testing::threads_for_this_test four(4);
    struct row {
        const char* name;
        names kind;
        int count;
        bool first;     // the first piece fails, else the last
        bool no_memory; // std::bad_alloc, else another exception
    } rows[] = {
        {"first piece, out of memory", names::first_byte_f, 300000, true, true},
        {"last piece, out of memory", names::first_byte_f, 300000, false, true},
        {"first piece, another exception", names::first_byte_f, 300000, true, false},
        {"last piece, another exception", names::equal_twelve_bytes, 300000, false, false},
        {"on one thread, first piece", names::short_entries, 200000, true, false},
        {"on one thread, last piece, out of memory", names::short_entries, 200000, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string list = generated_list(r.kind, ends::crlf, r.count);
        testing::fake_file_system fs;
        testing::fake_console con;
        fs.add("files.bbs", list);
        list_location where{"files.bbs", ""};
        entry_table table;
        ASSERT_FALSE(read_list(fs, where, table));
        sort_progress sorting;
        begin_sort_alphabetical(table, sorting);
        ASSERT_GT(sorting.pieces.size(), 1u);
        const std::size_t failing = r.first ? sorting.pieces[0].first : sorting.pieces.back().first;
        sorting.sort_piece = [&, sort = sorting.sort_piece](const sort_progress::piece& p) {
            if (p.first == failing) {
                if (r.no_memory) throw std::bad_alloc();
                throw std::runtime_error("sort failed");
            }
            sort(p);
        };
        if (r.no_memory) {
            auto err = rewrite_list(fs, con, where, table, sorting);
            ASSERT_TRUE(err);
            EXPECT_EQ(err->what, "cannot write temporary copy");
            EXPECT_EQ(err->file, "fls.bbs");
            EXPECT_EQ(err->reason, "not enough memory");
        } else {
            EXPECT_THROW(rewrite_list(fs, con, where, table, sorting), std::runtime_error);
        }
        EXPECT_TRUE(fs.files.at("files.bbs").contents == list);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        EXPECT_EQ(fs.open_handles(), 0u);
    }
}

}  // namespace
}  // namespace quorvane
