// Splitting work over threads, the thread pool behind run_in_parallel: every
// part once, an exception on any thread carried back to the caller once all
// are done, nested work done in place.
#include "listsort/parallel.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

TEST(RunInParallel, RunsEveryPartOnce) {
    for (std::size_t parts : {0u, 1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(parts);
        std::vector<std::atomic<int>> runs(parts);
        run_in_parallel(parts, [&](std::size_t part) { ++runs[part]; });
        for (std::size_t part = 0; part < parts; ++part) EXPECT_EQ(runs[part], 1) << "part " << part;
    }
}

TEST(RunInParallel, ReusesItsThreadsFromRoundToRound) {
    if (usable_cores() < 2) GTEST_SKIP() << "one core: the caller does every part";
    // A thread started for one part would run only that part in its life.
    const std::thread::id caller = std::this_thread::get_id();
    static thread_local int parts_here = 0;
    std::mutex m;
    std::set<std::thread::id> seen;
    std::atomic<int> most_on_one_worker{0};
    for (int round = 0; round < 50; ++round) {
        run_in_parallel(8, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::lock_guard<std::mutex> lock(m);
            seen.insert(std::this_thread::get_id());
            if (std::this_thread::get_id() != caller)
                most_on_one_worker = std::max(most_on_one_worker.load(), ++parts_here);
        });
    }
    EXPECT_GT(most_on_one_worker, 1);
    EXPECT_LE(seen.size(), usable_cores());
}

TEST(RunInParallel, ThrowsAWorkersFailureOnTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    struct row {
        const char* name;
        std::size_t failing_part;
    };
    const row rows[] = {{"a part that another thread may take", 5}, {"the first part", 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<bool> failed_elsewhere{false};
        EXPECT_THROW(run_in_parallel(8,
                                     [&](std::size_t part) {
                                         if (part != r.failing_part) return;
                                         if (std::this_thread::get_id() != caller) failed_elsewhere = true;
                                         throw std::bad_alloc();
                                     }),
                     std::bad_alloc);
        // The pool still works after a failure.
        std::atomic<int> runs{0};
        run_in_parallel(8, [&](std::size_t) { ++runs; });
        EXPECT_EQ(runs, 8);
    }
}

TEST(RunInParallel, AFailureOnAThreadOfThePoolReachesTheCaller) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: the caller does every part";
    // The caller holds its part until another thread has failed in the
    // other, so the failure surely happens away from the caller.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> failed{false};
    try {
        run_in_parallel(2, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) {
                for (int i = 0; i < 5000 && !failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            failed = true;
            throw std::runtime_error("worker failed");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker failed");
    }
}

TEST(RunInParallel, WorkStartedInsideAPartIsDoneInPlace) {
    std::atomic<int> inner{0};
    run_in_parallel(4, [&](std::size_t) { run_in_parallel(3, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner, 12);
}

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
