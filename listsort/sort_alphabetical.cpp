// The alphabetical order: by 8.3 key, then full name, then file order.
#include <algorithm>
#include <array>

#include "listsort/entry_table.h"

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

// Sorts by key, equal keys in file order. An in-place radix sort on the key
// bytes from the first (American flag sort): it needs no buffer beside the
// table, and a list of a million entries is split into small buckets after
// two or three bytes, where a comparison sort finishes.
void sort_by_key(entry* first, entry* last, int digit) {
    constexpr std::ptrdiff_t small = 48;
    while (last - first > small && digit < 12) {
        std::array<std::size_t, 256> count{};
        for (entry* e = first; e != last; ++e) ++count[key_byte(e->key, digit)];
        if (count[key_byte(first->key, digit)] == static_cast<std::size_t>(last - first)) {
            ++digit;  // every key has this byte in common
            continue;
        }
        std::array<entry*, 256> next, end;
        entry* at = first;
        for (int b = 0; b < 256; ++b) {
            next[b] = at;
            at += count[b];
            end[b] = at;
        }
        for (int b = 0; b < 256; ++b) {
            while (next[b] != end[b]) {
                unsigned home = key_byte(next[b]->key, digit);
                if (static_cast<int>(home) == b) ++next[b];
                else std::swap(*next[b], *next[home]++);
            }
        }
        entry* bucket = first;
        for (int b = 0; b < 256; ++b) {
            if (count[b] > 1) sort_by_key(bucket, bucket + count[b], digit + 1);
            bucket += count[b];
        }
        return;
    }
    // Small buckets, and keys equal in all 12 bytes, which the swaps above
    // have taken out of file order.
    std::sort(first, last, by_key_then_file_order);
}

}  // namespace

void sort_alphabetical(entry_table& table) {
    std::vector<entry>& entries = table.entries;
    if (!entries.empty()) sort_by_key(entries.data(), entries.data() + entries.size(), 0);

    // Equal keys come from names that differ past what the key holds (A.ZIPX
    // and A.ZIP, names over 12 bytes): order those runs by full name, keeping
    // file order among equal names.
    std::string scratch, scratch_b;
    for (auto run = entries.begin(); run != entries.end();) {
        auto run_end = std::find_if(run + 1, entries.end(), [&](const entry& e) { return e.key != run->key; });
        if (run_end - run > 1) {
            std::stable_sort(run, run_end, [&](const entry& a, const entry& b) {
                return compare_names(entry_name(table, a, scratch), entry_name(table, b, scratch_b)) < 0;
            });
        }
        run = run_end;
    }
}

}  // namespace quorvane
