// How far a sort still under way has got: the rewrite writes out the entries
// already in their final places while the threads it has spare sort the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace quorvane {

// The last stage of a sort: pieces of the entries, disjoint and in table
// order, each sorted on its own by sort_piece. An entry is in its final place
// once every piece up to the one it is in is sorted; entries between pieces
// are in theirs already.
struct sort_progress {
    struct piece {
        std::size_t first = 0;  // entries [first, last)
        std::size_t last = 0;
    };
    std::vector<piece> pieces;
    std::function<void(const piece&)> sort_piece;
    std::size_t entries = 0;  // all the table holds
    std::size_t parts = 1;    // threads finish_sort may use

    // The rest is guarded by mutex: the next piece nobody has taken, which
    // pieces are sorted, and how many from the first are.
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<char> sorted;
    std::size_t sorted_lead = 0;
};

// Takes the next piece in table order that no thread has taken yet and sorts
// it; false when every piece was taken already. Any number of threads may
// call it at once. An exception from sort_piece goes on to the caller; the
// entries from that piece on never become final then.
bool sort_next_piece(sort_progress& progress);

// How many entries from the first are in their final places.
std::size_t final_entries(sort_progress& progress);

// Sorts every piece not yet taken, side by side on the pool, largest first
// so that no thread is left with a big one at the end; returns when they are
// sorted. Only for a sort no other thread is working on.
void finish_sort(sort_progress& progress);

}  // namespace quorvane
