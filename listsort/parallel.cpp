#include "listsort/parallel.h"

#include <algorithm>
#include <system_error>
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
    std::vector<std::thread> threads;
    threads.reserve(parts > 0 ? parts - 1 : 0);
    std::size_t part = 1;
    try {
        for (; part < parts; ++part) threads.emplace_back(work, part);
    } catch (const std::system_error&) {
        // No more threads to be had: the calling thread does the rest.
        for (; part < parts; ++part) work(part);
    }
    if (parts > 0) work(0);
    for (std::thread& t : threads) t.join();
}

}  // namespace quorvane
