// Splitting the work on a large list over the cores the process may use.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvane {

// How many parts work over this many bytes is worth splitting into: one for
// a small list, up to one per usable core for a large one.
std::size_t parallel_parts(std::size_t bytes);

// From now on, work is split as if the process could use this many cores,
// and the pool grows to threads - 1 threads, whatever the machine has; 0 goes
// back to the cores the process may use. A test that needs work to go to a
// thread of the pool sets it, so that it holds on a machine of one core too.
void set_parallel_threads(std::size_t threads);

// Runs work(part) for every part from 0 to parts - 1 and returns when all are
// done. The calling thread takes parts too; the others go to one pool of
// threads kept for the whole run, started as first needed, one fewer than the
// cores the process may use. When no thread can be started the calling thread
// does every part. If work throws on any thread, the parts not yet begun are
// skipped and the first exception is thrown again here, once every part that
// had begun has finished.
void run_in_parallel(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace quorvane
