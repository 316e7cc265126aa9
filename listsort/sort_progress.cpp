#include "listsort/sort_progress.h"

#include <algorithm>
#include <atomic>

#include "listsort/parallel.h"

namespace quorvane {

namespace {

void mark_sorted(sort_progress& progress, std::size_t index) {
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.sorted[index] = 1;
    while (progress.sorted_lead < progress.pieces.size() && progress.sorted[progress.sorted_lead])
        ++progress.sorted_lead;
}

}  // namespace

bool sort_next_piece(sort_progress& progress) {
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        if (progress.next == progress.pieces.size()) return false;
        index = progress.next++;
    }
    progress.sort_piece(progress.pieces[index]);
    mark_sorted(progress, index);
    return true;
}

std::size_t final_entries(sort_progress& progress) {
    std::lock_guard<std::mutex> lock(progress.mutex);
    return progress.sorted_lead == progress.pieces.size() ? progress.entries
                                                          : progress.pieces[progress.sorted_lead].first;
}

void finish_sort(sort_progress& progress) {
    std::vector<std::size_t> left;
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        for (std::size_t i = progress.next; i < progress.pieces.size(); ++i) left.push_back(i);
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
