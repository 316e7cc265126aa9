// The alphabetical order: by 8.3 key, then full name, then file order.
#include <algorithm>

#include "listsort/entry_table.h"

namespace quorvane {

void sort_alphabetical(entry_table& table) {
    std::vector<entry>& entries = table.entries;
    for (entry& e : entries) e.key = key_of(entry_name(table, e));

    // Offsets grow with file order, so breaking ties on begin makes this
    // unstable sort give the stable order without a stable sort's buffer.
    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.begin < b.begin;
    });

    // Equal keys come from names that differ past what the key holds (A.ZIPX
    // and A.ZIP, names over 12 bytes): order those runs by full name.
    for (auto run = entries.begin(); run != entries.end();) {
        auto run_end = std::find_if(run + 1, entries.end(), [&](const entry& e) { return e.key != run->key; });
        if (run_end - run > 1) {
            std::stable_sort(run, run_end, [&](const entry& a, const entry& b) {
                return compare_names(entry_name(table, a), entry_name(table, b)) < 0;
            });
        }
        run = run_end;
    }
}

}  // namespace quorvane
