#include "listsort/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace quorvane {

namespace {

constexpr std::size_t most_parts = 8;

// Set by set_parallel_threads; 0 while the cores decide.
std::atomic<std::size_t> threads_set{0};

std::size_t cores() {
    if (std::size_t set = threads_set.load(std::memory_order_relaxed)) return set;
    static const std::size_t usable = std::max<std::size_t>(1, usable_cores());
    return usable;
}

// One round of work handed to the pool. It lives on the caller's stack, so
// the caller waits until no worker holds it any more.
struct job {
    const std::function<void(std::size_t)>* work = nullptr;
    std::size_t parts = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // the first one; guarded by the pool's mutex
    std::size_t holders = 0;     // workers inside the job; guarded by the pool's mutex
};

class thread_pool {
public:
    ~thread_pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    void run(std::size_t parts, const std::function<void(std::size_t)>& work) {
        job j;
        j.work = &work;
        j.parts = parts;
        bool shared = false, helped = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Work started from inside a part, or beside another round, finds
            // the pool taken: the calling thread then does it all.
            if (!current_) {
                start_threads(std::min(parts, cores()) - 1);
                current_ = &j;
                ++round_;
                shared = true;
                helped = !threads_.empty();
            }
        }
        if (helped) wake_.notify_all();
        take_parts(j);
        if (!shared) {
            if (j.failure) std::rethrow_exception(j.failure);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        current_ = nullptr;  // no worker joins the job from here on
        done_.wait(lock, [&] { return j.holders == 0; });
        if (j.failure) std::rethrow_exception(j.failure);
    }

private:
    // Threads are started once and kept; a thread that cannot be started
    // leaves its share to the others and to the caller.
    void start_threads(std::size_t wanted) {
        if (threads_.size() >= wanted || cannot_start_) return;
        try {
            threads_.reserve(wanted);
            while (threads_.size() < wanted) threads_.emplace_back([this] { serve(); });
        } catch (...) {
            // No thread to be had (std::system_error), or no memory for one
            // (std::bad_alloc): those there are, and the caller, do the work.
            cannot_start_ = true;
        }
    }

    void take_parts(job& j) {
        for (std::size_t part; !j.failed && (part = j.next++) < j.parts;) {
            try {
                (*j.work)(part);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!j.failure) j.failure = std::current_exception();
                j.failed = true;
            }
        }
    }

    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (current_ && round_ != seen); });
            if (stopping_) return;
            seen = round_;
            job& j = *current_;
            ++j.holders;
            lock.unlock();
            take_parts(j);
            lock.lock();
            if (--j.holders == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    job* current_ = nullptr;
    std::uint64_t round_ = 0;
    bool stopping_ = false;
    bool cannot_start_ = false;
};

}  // namespace

std::size_t parallel_parts(std::size_t bytes) {
    constexpr std::size_t bytes_per_part = 4 << 20;  // below this a part costs more than it saves
    return std::max<std::size_t>(1, std::min({cores(), most_parts, bytes / bytes_per_part}));
}

void set_parallel_threads(std::size_t threads) { threads_set.store(threads, std::memory_order_relaxed); }

void run_in_parallel(std::size_t parts, const std::function<void(std::size_t)>& work) {
    if (parts == 0) return;
    if (parts == 1 || cores() == 1) {
        for (std::size_t part = 0; part < parts; ++part) work(part);
        return;
    }
    static thread_pool pool;
    pool.run(parts, work);
}

}  // namespace quorvane
