// Splitting the work on a large list over the machine's cores.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvane {

// How many parts work over this many bytes is worth splitting into: one for
// a small list, up to one per core for a large one.
std::size_t parallel_parts(std::size_t bytes);

// Runs work(part) for every part from 0 to parts - 1, each on a thread of its
// own (part 0 on the calling thread), and returns when all are done. When a
// part throws, the first exception is thrown again on the calling thread once
// no part is running any more; parts not yet begun may then be left out.
void run_in_parallel(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace quorvane
