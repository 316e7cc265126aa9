// Work split over a chosen number of threads for the length of a test,
// whatever the machine has, so that a test of work on the pool's threads holds
// on one core too.
#pragma once

#include <cstddef>

#include "listsort/parallel.h"

namespace quorvane::testing {

struct threads_for_this_test {
    explicit threads_for_this_test(std::size_t threads) { set_parallel_threads(threads); }
    ~threads_for_this_test() { set_parallel_threads(0); }
    threads_for_this_test(const threads_for_this_test&) = delete;
    threads_for_this_test& operator=(const threads_for_this_test&) = delete;
};

}  // namespace quorvane::testing
