#include "listsort/parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {

std::size_t parallel_parts(std::size_t bytes) {
    constexpr std::size_t bytes_per_part = 4 << 20;  // below this a thread costs more than it saves
    constexpr std::size_t most = 8;
    std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min({cores, most, bytes / bytes_per_part}));
}

void run_in_parallel(std::size_t parts, const std::function<void(std::size_t)>& work) {
    // An exception that escaped a thread's work would end the process
    // (std::terminate); an allocation failure in any part must instead reach
    // the caller like one on its own thread. The first one is kept and thrown
    // again once every thread is joined, so no thread outlives the call.
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto guarded = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t part = 1;
    try {
        threads.reserve(parts > 0 ? parts - 1 : 0);
        for (; part < parts; ++part) threads.emplace_back(guarded, part);
    } catch (...) {
        // No more threads to be had (std::system_error), or no memory for one
        // (std::bad_alloc): the calling thread does the rest.
    }
    for (; part < parts; ++part) guarded(part);
    if (parts > 0) guarded(0);
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvane
