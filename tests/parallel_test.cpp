// Splitting work over threads: an exception on any thread reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "listsort/parallel.h"

namespace quorvane {
namespace {

TEST(RunInParallel, AnExceptionOnAnyThreadIsThrownOnTheCallerOnceAllAreDone) {
    for (std::size_t parts = 1; parts <= 8; ++parts) {
        for (std::size_t failing = 0; failing < parts; ++failing) {
            SCOPED_TRACE(std::to_string(failing) + " of " + std::to_string(parts));
            std::atomic<std::size_t> done{0};
            EXPECT_THROW(run_in_parallel(parts,
                                         [&](std::size_t part) {
                                             if (part == failing) throw std::bad_alloc();
                                             ++done;
                                         }),
                         std::bad_alloc);
            EXPECT_EQ(done, parts - 1);  // the other parts ran to their end
        }
    }
}

TEST(RunInParallel, EveryPartRunsOnce) {
    std::atomic<int> seen[8] = {};
    run_in_parallel(8, [&](std::size_t part) { ++seen[part]; });
    for (auto& s : seen) EXPECT_EQ(s, 1);
}

}  // namespace
}  // namespace quorvane
