// How far a sort still under way has got: the rewrite writes out the entries
// already in their final places while the threads it has spare sort the rest.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace quorvane {

// The last stages of a sort. First, unless it is done already, move puts
// every entry into its piece, one thread's work, and calls placed(n) each
// time entries [0, n) are all where they go. Then each piece, disjoint and in
// table order, is sorted on its own by sort_piece, once all its entries are
// placed. An entry is in its final place once it is placed and every piece
// up to the one it is in is sorted; entries between pieces need no sort.
struct sort_progress {
    struct piece {
        std::size_t first = 0;  // entries [first, last)
        std::size_t last = 0;
    };
    std::function<void(const std::function<void(std::size_t)>& placed)> move;
    std::vector<piece> pieces;
    std::function<void(const piece&)> sort_piece;
    std::size_t entries = 0;  // all the table holds
    std::size_t parts = 1;    // threads finish_sort may use
    // Called, with no lock of the progress held, as entries are placed by
    // the move, for threads waiting for pieces to become ready.
    std::function<void()> placed_more;

    // The rest is guarded by mutex: whether a thread has taken the move, how
    // many entries it has placed, the next piece nobody has taken, which
    // pieces are sorted and how many from the first are.
    std::mutex mutex;
    bool move_taken = false;
    std::size_t placed = 0;
    std::size_t next = 0;
    std::vector<char> sorted;
    std::size_t sorted_lead = 0;
};

// What a call of sort_next_piece did.
enum class sort_step {
    did_one,     // the move, or one piece
    none_ready,  // the next piece is not all placed yet; placed_more tells when more are
    none_left,   // every piece was taken already
};

// Takes the move if nobody has, else the next piece in table order that no
// thread has taken yet, and does it. Any number of threads may call it at
// once. An exception from sort_piece goes on to the caller; the entries from
// that piece on never become final then.
sort_step sort_next_piece(sort_progress& progress);

// How many entries from the first are in their final places.
std::size_t final_entries(sort_progress& progress);

// Does the move if it is left, then sorts every piece not yet taken, side by
// side on the pool, largest first so that no thread is left with a big one
// at the end; returns when they are sorted. Only for a sort no other thread
// is working on.
void finish_sort(sort_progress& progress);

}  // namespace quorvane
