/*
 * Hands out the work of a sort step by step and tells how much of the table is final.
 * sort_next_piece claims a step under the mutex and does it unlocked; do_move raises placed, which
 * makes pieces ready, and mark_sorted raises sorted_lead. final_entries takes the smaller of what
 * the two counts allow, and finish_sort claims whatever is left. sorted must hold one zero per
 * piece before the first call.
 */
#include "listsort/sort_progress.h"

#include <algorithm>
#include <atomic>

#include "listsort/parallel.h"

namespace quorvane {

namespace {

// Called with the mutex held.
std::size_t placed_entries(const sort_progress& progress) {
    return progress.move ? progress.placed : progress.entries;
}

// Pieces may finish out of order: with piece 1 sorted before piece 0 the lead stays 0, then goes
// to 2 once piece 0 is done.
void mark_sorted(sort_progress& progress, std::size_t index) {
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.sorted[index] = 1;
    while (progress.sorted_lead < progress.pieces.size() && progress.sorted[progress.sorted_lead])
        ++progress.sorted_lead;
}

void do_move(sort_progress& progress) {
    progress.move([&](std::size_t placed) {
        {
            std::lock_guard<std::mutex> lock(progress.mutex);
            progress.placed = placed;
        }
        if (progress.placed_more) progress.placed_more();
    });
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.placed = progress.entries;
    }
    if (progress.placed_more) progress.placed_more();
}

}  // namespace

sort_step sort_next_piece(sort_progress& progress) {
    std::size_t index;
    {
        std::unique_lock<std::mutex> lock(progress.mutex);
        if (progress.move && !progress.move_taken) {
            progress.move_taken = true;
            // do_move locks this same mutex to store each placed count, so keeping it held here
            // would deadlock.
            lock.unlock();
            do_move(progress);
            return sort_step::did_one;
        }
        if (progress.next == progress.pieces.size()) return sort_step::none_left;
        // Pieces are in table order, so while this one is not all placed, no later one is either.
        if (progress.pieces[progress.next].last > placed_entries(progress)) return sort_step::none_ready;
        index = progress.next++;
    }
    progress.sort_piece(progress.pieces[index]);
    mark_sorted(progress, index);
    return sort_step::did_one;
}

std::size_t final_entries(sort_progress& progress) {
    std::lock_guard<std::mutex> lock(progress.mutex);
    // Entries between pieces count as sorted: with [0, 100) sorted, [150, 300) not and 120 placed,
    // the result is min(150, 120) = 120.
    const std::size_t sorted = progress.sorted_lead == progress.pieces.size()
                                   ? progress.entries
                                   : progress.pieces[progress.sorted_lead].first;
    return std::min(sorted, placed_entries(progress));
}

void finish_sort(sort_progress& progress) {
    bool move = false;
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        move = progress.move && !progress.move_taken;
        progress.move_taken = true;
    }
    if (move) do_move(progress);
    std::vector<std::size_t> left;
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        for (std::size_t i = progress.next; i < progress.pieces.size(); ++i) left.push_back(i);
        // Claims them all at once, so a later sort_next_piece finds none left.
        progress.next = progress.pieces.size();
    }
    std::stable_sort(left.begin(), left.end(), [&](std::size_t a, std::size_t b) {
        return progress.pieces[a].last - progress.pieces[a].first > progress.pieces[b].last - progress.pieces[b].first;
    });
    std::atomic<std::size_t> next{0};
    run_in_parallel(std::min(progress.parts, left.size()), [&](std::size_t) {
        for (std::size_t i; (i = next++) < left.size();) {
            progress.sort_piece(progress.pieces[left[i]]);
            mark_sorted(progress, left[i]);
        }
    });
}

}  // namespace quorvane
