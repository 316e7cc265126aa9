// The alphabetical order: by 8.3 key, then full name, then file order.
#include <algorithm>
#include <array>
#include <functional>

#include "listsort/entry_table.h"
#include "listsort/parallel.h"
#include "listsort/prefetch.h"

namespace quorvane {

namespace {

unsigned key_byte(const key_83& key, int digit) {
    return digit < 8 ? static_cast<unsigned>(key.high >> (56 - 8 * digit)) & 0xff
                     : static_cast<unsigned>(key.low >> (24 - 8 * (digit - 8))) & 0xff;
}

bool by_key_then_file_order(const entry& a, const entry& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.begin < b.begin;
}

// Sorts a small bucket by key, then file order: entries move up one place
// at a time, as the bucket mostly fits in a cache line or two. A larger
// one (keys equal in all 12 bytes) goes to std::sort.
void sort_small_bucket(entry* first, entry* last) {
    constexpr std::ptrdiff_t largest = 64;
    // An empty table's entries may be no memory at all.
    if (last - first < 2) return;
    if (last - first > largest) {
        std::sort(first, last, [](const entry& a, const entry& b) { return by_key_then_file_order(a, b); });
        return;
    }
    for (entry* i = first + 1; i < last; ++i) {
        const entry moving = *i;
        entry* to = i;
        for (; to != first && by_key_then_file_order(moving, to[-1]); --to) *to = to[-1];
        *to = moving;
    }
}

using bucket_counts = std::array<std::size_t, 256>;

bucket_counts count_by_digit(const entry* first, const entry* last, int digit) {
    bucket_counts count{};
    for (const entry* e = first; e != last; ++e) ++count[key_byte(e->key, digit)];
    return count;
}

// Moves each entry into the bucket of its key byte at digit, in place (an
// American flag sort pass), given how many entries each byte has. The
// buckets fill in key order: placed(n) is called as each is full, all
// entries [0, n) from first in their buckets.
template <typename placed_function>
void move_into_buckets(entry* first, const bucket_counts& count, int digit, placed_function placed) {
    std::array<entry*, 256> next, end;
    entry* at = first;
    for (int b = 0; b < 256; ++b) {
        next[b] = at;
        at += count[b];
        end[b] = at;
    }
    for (unsigned b = 0; b < 256; ++b) {
        while (next[b] != end[b]) {
            // The entry in the way goes to its bucket, the one found there to
            // its own, and so on until one belongs here: one copy a move,
            // where a swap makes three.
            entry moving = *next[b];
            unsigned home = key_byte(moving.key, digit);
            while (home != b) {
                const entry displaced = *next[home];
                *next[home]++ = moving;
                moving = displaced;
                home = key_byte(moving.key, digit);
            }
            *next[b]++ = moving;
        }
        if (count[b] != 0) placed(static_cast<std::size_t>(end[b] - first));
    }
}

void move_into_buckets(entry* first, const bucket_counts& count, int digit) {
    move_into_buckets(first, count, digit, [](std::size_t) {});
}

bucket_counts partition_by_digit(entry* first, entry* last, int digit) {
    bucket_counts count = count_by_digit(first, last, digit);
    move_into_buckets(first, count, digit);
    return count;
}

// The first digit from digit on at which the keys do not all agree, or 12.
int first_differing_digit(const entry* first, const entry* last, int digit) {
    for (; digit < 12; ++digit) {
        unsigned byte = key_byte(first->key, digit);
        if (std::any_of(first + 1, last, [&](const entry& e) { return key_byte(e.key, digit) != byte; })) break;
    }
    return digit;
}

// Sorts by key, equal keys in file order: a radix sort on the key bytes from
// the first, in place, so it needs no buffer beside the table. A list of a
// million entries is split into small buckets after two or three bytes,
// where a comparison sort finishes.
void sort_by_key(entry* first, entry* last, int digit) {
    constexpr std::ptrdiff_t small = 48;
    if (last - first > small) digit = first_differing_digit(first, last, digit);
    if (last - first <= small || digit == 12) {
        // Small buckets, and keys equal in all 12 bytes, which the swaps of
        // the partitions have taken out of file order.
        sort_small_bucket(first, last);
        return;
    }
    bucket_counts count = partition_by_digit(first, last, digit);
    for (int b = 0; b < 256; ++b) {
        if (count[b] > 1) sort_by_key(first, first + count[b], digit + 1);
        first += count[b];
    }
}

// Equal keys come from names that differ past what the key holds (A.ZIPX
// and A.ZIP, names over 12 bytes): orders those runs by full name, keeping
// file order among equal names.
// A run of more than two has its names taken from the text once, so the
// order the sort sees never changes under it (the text of a list read from
// its own pages turns into other lines when a writer comes); two are
// compared once.
void order_equal_keys_by_name(const entry_table& table, entry* first, entry* last) {
    // The runs are found first: their names lie all over the list, so the
    // lines of the runs a few ahead are asked for while one is ordered.
    std::vector<std::pair<entry*, entry*>> runs;
    for (entry* run = first; run != last;) {
        entry* run_end = run + 1;
        while (run_end != last && run_end->key == run->key) ++run_end;
        if (run_end - run > 1) runs.emplace_back(run, run_end);
        run = run_end;
    }
    constexpr std::size_t ahead = 4;
    std::vector<std::pair<std::string, entry>> named;
    std::string scratch_a, scratch_b;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (r + ahead < runs.size()) {
            prefetch(table.text.data() + std::size_t{runs[r + ahead].first[0].begin});
            prefetch(table.text.data() + std::size_t{runs[r + ahead].first[1].begin});
        }
        auto [run, run_end] = runs[r];
        if (run_end - run == 2) {
            // Most runs are two entries: one look at each name decides.
            if (compare_names(entry_name(table, run[1], scratch_b), entry_name(table, run[0], scratch_a)) < 0)
                std::swap(run[0], run[1]);
            continue;
        }
        named.clear();
        for (entry* e = run; e != run_end; ++e) named.emplace_back(entry_name(table, *e), *e);
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return compare_names(a.first, b.first) < 0; });
        for (std::size_t i = 0; i < named.size(); ++i) run[i] = named[i].second;
    }
}

}  // namespace

// The moves of the first partition are left to do, and its buckets are the
// pieces left to sort, each with its runs of equal keys: no run crosses a
// bucket.
void begin_sort_alphabetical(entry_table& table, sort_progress& progress) {
    std::vector<entry>& entries = table.entries;
    entry* first = entries.data();
    entry* last = first + entries.size();
    progress.entries = entries.size();
    if (!table.fixed.empty()) {
        // The sections between rulers are the pieces, each sorted whole, in
        // place: the fixed entries between them are final as they are.
        for (auto [from, to] : sections_of(table))
            if (to - from > 1) progress.pieces.push_back({from, to});
        progress.sorted.assign(progress.pieces.size(), 0);
        progress.parts = parallel_parts(std::min(entries.size(), static_cast<std::size_t>(-1) / 64) * 64);
        progress.sort_piece = [&table](const sort_progress::piece& p) {
            entry* piece_first = table.entries.data() + p.first;
            entry* piece_last = table.entries.data() + p.last;
            sort_by_key(piece_first, piece_last, 0);
            order_equal_keys_by_name(table, piece_first, piece_last);
        };
        return;
    }
    // Counted as the bytes of list they stand for, at most what a size_t holds.
    constexpr std::size_t bytes_per_entry = 64;
    const std::size_t most = static_cast<std::size_t>(-1) / bytes_per_entry;
    std::size_t parts = parallel_parts(entries.size() > most ? static_cast<std::size_t>(-1)
                                                              : entries.size() * bytes_per_entry);
    int digit = entries.size() < 2 ? 12 : first_differing_digit(first, last, 0);
    if (parts == 1 || digit == 12) {
        sort_by_key(first, last, 0);
        order_equal_keys_by_name(table, first, last);
        return;
    }
    // The first partition counts side by side; the moves, which go all over
    // the table, stay on one thread.
    std::vector<bucket_counts> counts(parts);
    const std::size_t all = entries.size();
    run_in_parallel(parts, [&](std::size_t k) {
        counts[k] = count_by_digit(first + all / parts * k, k + 1 == parts ? last : first + all / parts * (k + 1), digit);
    });
    bucket_counts count{};
    for (const bucket_counts& c : counts)
        for (int b = 0; b < 256; ++b) count[b] += c[b];
    // The moves are left to the rewrite's threads. They fill the buckets in
    // key order, but the first is full only near the end, as its entries are
    // found all over the table: so the entries of the first buckets, a sixth
    // of them or so, are gathered at the front first in one pass, and moved
    // into their buckets there, to be sorted and written while the others
    // are moved.
    progress.move = [first, last, count, digit](const std::function<void(std::size_t)>& placed) {
        const std::size_t all = static_cast<std::size_t>(last - first);
        std::size_t front = 0;
        unsigned front_buckets = 0;
        while (front_buckets < 256 && front < all / 6) front += count[front_buckets++];
        bucket_counts front_count{}, back_count{};
        for (unsigned b = 0; b < 256; ++b) (b < front_buckets ? front_count : back_count)[b] = count[b];
        if (front < all) {
            std::partition(first, last, [&](const entry& e) { return key_byte(e.key, digit) < front_buckets; });
        }
        move_into_buckets(first, front_count, digit);
        placed(front);
        move_into_buckets(first + front, back_count, digit, [&](std::size_t n) { placed(front + n); });
    };

    std::size_t at = 0;
    for (int b = 0; b < 256; ++b) {
        if (count[b] > 1) progress.pieces.push_back({at, at + count[b]});
        at += count[b];
    }
    progress.sorted.assign(progress.pieces.size(), 0);
    progress.parts = parts;
    progress.sort_piece = [&table, digit](const sort_progress::piece& p) {
        entry* piece_first = table.entries.data() + p.first;
        entry* piece_last = table.entries.data() + p.last;
        sort_by_key(piece_first, piece_last, digit + 1);
        order_equal_keys_by_name(table, piece_first, piece_last);
    };
}

std::size_t first_out_of_name_order(const entry_table& table) {
    const std::vector<entry>& entries = table.entries;
    if (entries.size() < 2) return entries.size();
    if (!table.fixed.empty()) {
        // A fixed entry stands where it stands: only neighbours within a
        // section are weighed.
        std::string scratch_a, scratch_b;
        for (auto [from, to] : sections_of(table))
            for (std::size_t i = from + 1; i < to; ++i) {
                const entry &above = entries[i - 1], &e = entries[i];
                if (e.key < above.key ||
                    (e.key == above.key &&
                     compare_names(entry_name(table, e, scratch_b), entry_name(table, above, scratch_a)) < 0))
                    return i;
            }
        return entries.size();
    }
    // Each entry against the one above it; a large table in parts side by
    // side, the first part's finding first.
    const std::size_t pairs = entries.size() - 1;
    const std::size_t parts = parallel_parts(pairs * sizeof(entry));
    std::vector<std::size_t> found(parts, entries.size());
    run_in_parallel(parts, [&](std::size_t k) {
        std::string scratch_a, scratch_b;
        const std::size_t from = 1 + pairs / parts * k, to = k + 1 == parts ? entries.size() : 1 + pairs / parts * (k + 1);
        for (std::size_t i = from; i < to; ++i) {
            const entry &above = entries[i - 1], &e = entries[i];
            // Equal keys are ordered by name; equal names stay as they are.
            if (e.key < above.key ||
                (e.key == above.key &&
                 compare_names(entry_name(table, e, scratch_b), entry_name(table, above, scratch_a)) < 0)) {
                found[k] = i;
                return;
            }
        }
    });
    return *std::min_element(found.begin(), found.end());
}

void sort_alphabetical(entry_table& table) {
    sort_progress progress;
    begin_sort_alphabetical(table, progress);
    finish_sort(progress);
}

}  // namespace quorvane
