// Runs over the in-memory file system with every allocation made to fail in
// turn, once or from then on: the run never ends by an exception or leaves a
// copy, and its status tells which list is on disk. Global operator new is
// replaced here, in a test program of its own, to fail on request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

#include "driver/command_line.h"
#include "driver/exit_status.h"
#include "fake_platform.h"
#include "parallel_threads.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
long fail_from = 0;   // the first allocation, counted from 1 once armed, to fail
long fail_count = 0;  // how many fail from there
// When set, every allocation on a thread other than the armer fails.
std::atomic<bool> fail_away_from_armer{false};
std::thread::id armer;
std::atomic<long> failed_away{0};

}  // namespace

// The replaced operator delete frees with free() what the replaced operator
// new took with malloc(); GCC, seeing the two inlined, warns of a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (fail_away_from_armer && std::this_thread::get_id() != armer) {
        ++failed_away;
        throw std::bad_alloc();
    }
    if (armed) {
        long n = ++allocations;
        if (n >= fail_from && n < fail_from + fail_count) throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// std::stable_sort asks for its buffer this way, and does without it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quorvane {
namespace {

using testing::fake_console;
using testing::fake_file_system;

struct outcome {
    int status;
    std::string list;
    bool copy_left;
    std::string err;
};

// Runs with allocations from..from+count-1 failing. Everything the fake
// needs for cleaning up is allocated beforehand, as a system's close and
// unlink need no memory.
outcome run_short_of_memory(const std::string& letter, long from, long count, long* made = nullptr) {
    fake_file_system fs;
    fs.add("files.bbs", "C.ZIP c\nB.ZIP b\n  more\nA.ZIP a\nD.ZIP d\nB.ZIP b\n  more\n");
    fs.add("A.ZIP", "", 100);
    fs.add("b.zip", "", 300);
    fs.calls.reserve(1000);
    fake_console con;
    con.err.reserve(1000);
    con.out.reserve(1000);
    const std::vector<std::string> args = {"/bbs/files.bbs", letter};
    fail_from = from;
    fail_count = count;
    allocations = 0;
    armed = true;
    int status = -1;
    try {
        status = run(args, fs, con);
    } catch (...) {
        armed = false;
        ADD_FAILURE() << "an exception left the run";
    }
    armed = false;
    if (made) *made = allocations;
    return {status, fs.files.at("files.bbs").contents, fs.files.count("fls.bbs") > 0, con.err};
}

TEST(ShortOfMemory, EveryAllocationFailedOnceOrFromThenOn) {
    const std::string old_list = "C.ZIP c\nB.ZIP b\n  more\nA.ZIP a\nD.ZIP d\nB.ZIP b\n  more\n";
    int short_runs = 0;
    for (const std::string letter : {"a", "d"}) {
        long made = 0;
        outcome clean = run_short_of_memory(letter, 0, 0, &made);
        ASSERT_EQ(clean.status, exit_success);
        ASSERT_GT(made, 20);
        for (long from = 1; from <= made; ++from) {
            for (long count : {1L, 1L << 30}) {
                SCOPED_TRACE(letter + ": allocation " + std::to_string(from) + (count == 1 ? " fails" : " on fail"));
                outcome o = run_short_of_memory(letter, from, count);
                EXPECT_FALSE(o.copy_left);
                if (o.status == exit_success) {
                    EXPECT_EQ(o.list, clean.list);
                    continue;
                }
                ++short_runs;
                EXPECT_TRUE(o.err.find("not enough memory") != std::string::npos) << o.err;
                if (o.status == exit_sorted_with_errors) {
                    EXPECT_EQ(o.list, clean.list);
                } else {
                    EXPECT_EQ(o.status, exit_failure);
                    EXPECT_EQ(o.list, old_list);
                }
            }
        }
    }
    EXPECT_GT(short_runs, 40);
}

// Memory that runs out on a thread of the pool, where the parts of a large
// list are read, sorted and put together, is reported as on the caller's:
// status 1, the list as it was, no copy left. On one core the caller may do
// every part before a thread of the pool is given the core; a run in which
// none asked for memory sorts the list, and the next run tries again.
TEST(ShortOfMemory, RunningOutOnAThreadOfThePoolIsReported) {
    const testing::threads_for_this_test four(4);
    std::string list;
    for (std::uint64_t i = 0; list.size() < (24u << 20); ++i)
        list += "F" + std::to_string((i * 7919) % 1000003) + ".ZIP  entry " + std::to_string(i) + "\n";
    for (int attempt = 1;; ++attempt) {
        fake_file_system fs;
        fs.add("files.bbs", list);
        fs.calls.reserve(1000);
        fake_console con;
        con.err.reserve(1000);
        armer = std::this_thread::get_id();
        failed_away = 0;
        fail_away_from_armer = true;
        int status = -1;
        try {
            status = run({"/bbs/files.bbs"}, fs, con);
        } catch (...) {
            ADD_FAILURE() << "an exception left the run";
        }
        fail_away_from_armer = false;
        if (failed_away == 0) {
            EXPECT_EQ(status, exit_success) << con.err;
            if (attempt < 20) continue;
            FAIL() << "no thread of the pool asked for memory in " << attempt << " runs";
        }
        EXPECT_EQ(status, exit_failure) << con.err;
        EXPECT_TRUE(con.err.find(": not enough memory\n") != std::string::npos) << con.err;
        EXPECT_TRUE(fs.files.at("files.bbs").contents == list);
        EXPECT_EQ(fs.files.count("fls.bbs"), 0u);
        break;
    }
}

}  // namespace
}  // namespace quorvane
