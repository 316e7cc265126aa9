// Splitting work over threads: an exception on any thread reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "listsort/parallel.h"

namespace quorvane {
namespace {

TEST(RunInParallel, AnExceptionOnAnyThreadIsThrownOnTheCallerOnceAllAreDone) {
    for (std::size_t parts = 1; parts <= 8; ++parts) {
        for (std::size_t failing = 0; failing < parts; ++failing) {
            SCOPED_TRACE(std::to_string(failing) + " of " + std::to_string(parts));
            std::atomic<int> running{0};
            bool caught = false;
            try {
                run_in_parallel(parts, [&](std::size_t part) {
                    ++running;
                    // The others take a moment, so that they are still at it
                    // when the failing part throws.
                    if (part != failing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    --running;
                    if (part == failing) throw std::bad_alloc();
                });
            } catch (const std::bad_alloc&) {
                caught = true;
                EXPECT_EQ(running, 0);  // no part outlives the call
            }
            EXPECT_TRUE(caught);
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
