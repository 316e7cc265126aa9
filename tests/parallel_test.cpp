// Splitting work over threads, the thread pool behind run_in_parallel: every
// part once, an exception on any thread carried back to the caller once all
// are done, nested work done in place.
#include "listsort/parallel.h"

#include "parallel_threads.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

using testing::threads_for_this_test;

// Waits for flag, which another thread sets. The bound is only there so that
// a broken pool fails the test rather than hang it: a thread that exists is
// given a core long before.
bool wait_for(const std::atomic<bool>& flag) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!flag) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(RunInParallel, RunsEveryPartOnce) {
    for (std::size_t parts : {0u, 1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(parts);
        std::vector<std::atomic<int>> runs(parts);
        run_in_parallel(parts, [&](std::size_t part) { ++runs[part]; });
        for (std::size_t part = 0; part < parts; ++part) EXPECT_EQ(runs[part], 1) << "part " << part;
    }
}

TEST(RunInParallel, ReusesItsThreadsFromRoundToRound) {
    // At least one thread beside the caller, on any machine. In every round
    // the part the caller takes waits until the other part has gone to a
    // thread of the pool, so each round surely has a part away from the
    // caller. The pool never holds more threads than the most cores it was
    // told of, less one: with more rounds than that, a pool that keeps its
    // threads has one of them take parts in two rounds at least, while one
    // that started a thread for each part would show a new thread each round.
    const threads_for_this_test two(2);
    const std::size_t most_threads = std::max<std::size_t>(usable_cores(), 4);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex m;
    std::map<std::thread::id, int> parts_on_worker;
    for (std::size_t round = 0; round < most_threads + 1; ++round) {
        std::atomic<bool> taken_elsewhere{false};
        run_in_parallel(2, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) {
                EXPECT_TRUE(wait_for(taken_elsewhere)) << "round " << round << ": no thread of the pool took a part";
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m);
                ++parts_on_worker[std::this_thread::get_id()];
            }
            taken_elsewhere = true;
        });
    }
    EXPECT_LT(parts_on_worker.size(), most_threads);
    int most_on_one = 0;
    for (const auto& [id, parts] : parts_on_worker) most_on_one = std::max(most_on_one, parts);
    EXPECT_GT(most_on_one, 1);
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
    // The caller holds its part until another thread has failed in the
    // other, so the failure surely happens away from the caller.
    const threads_for_this_test two(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> failed{false};
    try {
        run_in_parallel(2, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) {
                EXPECT_TRUE(wait_for(failed)) << "no thread of the pool took a part";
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
