// Work run side by side in processes of their own, for a pass over many
// lists, and the signals that stop a pass.
//
// Each list of a pass is sorted in a process of its own, forked from a
// process that sorts nothing itself: every guard a run of one list keeps for
// the whole process (its lease and the thread that answers the lease's
// breaks, the handler that guards the list's mapped pages, the directory's
// lock, the pool of threads for a large list) stays that list's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane {

class side_by_side {
public:
    virtual ~side_by_side() = default;

    // Starts work in a process of its own, under id; what it returns is
    // handed back by wait_one. False when no process could be started: the
    // caller then does the work itself.
    virtual bool start(std::size_t id, const std::function<std::string()>& work) = 0;

    struct finished {
        std::size_t id = 0;
        std::string result;
        // The process ended without handing its result over (killed).
        bool lost = false;
    };
    // Waits until one of the work started ends, and hands it back; gives
    // nothing when none runs, or, unless past_stop, as soon as a stop signal
    // has come (see stop_signal).
    virtual std::optional<finished> wait_one(bool past_stop = false) = 0;
    virtual std::size_t running() const = 0;
};

// Processes side by side, or nothing where the system has no cheap way to
// start them (the pass then sorts its lists one after the other).
std::unique_ptr<side_by_side> make_side_by_side();

// The size of the file at path, a link followed, for planning how many lists
// fit in memory side by side; 0 when it cannot be told.
std::uint64_t planned_size(const std::string& path);
// What tells the directory at path from any other, however it is named (a
// path with "./" or through a link): its device and inode, or the path when
// they cannot be had.
std::string directory_identity(const std::string& path);
// The identity, as above, of the directory the list at path really lies in,
// every link on the way to it followed (a link to a list in another
// directory, one to a directory); empty when it cannot be had.
std::string real_directory_identity(const std::string& path);

// From now on SIGINT and SIGTERM (Ctrl-C, Ctrl-Break on Windows) do not end
// the process, nor a process it starts: each is recorded, for the pass to
// stop between lists. Called before any thread is started.
void hold_stop_signals();
// The first stop signal that came since hold_stop_signals, or 0. Its number
// is the one the shell adds to 128.
int stop_signal();
// The signal's name, for the account: "SIGINT", "SIGTERM".
std::string stop_signal_name(int signal);

}  // namespace quorvane
