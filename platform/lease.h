// The list's lease: a watch, kept on the descriptor the list was read from,
// that says whether another program has opened the list for writing since,
// and that holds such a writer's open back while the list is replaced.
// Used by the POSIX file system only; one implementation for Linux (kernel
// leases) and one for systems without them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace quorvane {

struct mapped_list;

class list_lease {
public:
    enum class taken {
        held,         // watched from now on
        busy,         // another program has the list open for writing
        unavailable,  // no lease to be had here: not the owner, or no leases on this file system
    };

    // Blocks the signal a lease break is reported with in the calling thread,
    // so it must be made before the process starts any other thread.
    list_lease();
    ~list_lease();
    list_lease(const list_lease&) = delete;
    list_lease& operator=(const list_lease&) = delete;

    // Takes a read lease on fd, open read-only on the list that read_as
    // describes, and keeps fd (held or unavailable) until the next take or
    // the end. On busy, fd is the caller's to close. Drops the lease and
    // descriptor of an earlier take first.
    taken take(int fd, const file_identity& read_as);

    // While the lease is up, maps the first size bytes of fd's file (the one
    // taken) into contents, read-only, and gives true: no copy of the list is
    // made. No writer can change or cut the file while the lease is up; the
    // moment it goes, whether a writer broke it or the run let it go, the
    // mapped bytes are all turned to zeros, so a writer's change is never
    // read (a cut would end the process at the next byte read past the new
    // end). Only what was read before a break can be trusted, and a break
    // always turns the run back before its rename. Gives false, with
    // contents untouched, where the bytes must be read the usual way.
    bool map_text(int fd, std::size_t size, byte_buffer& contents);

    // What the watch has seen since take.
    list_watch state();

    // Runs rename unless a writer has opened the list since take, and gives
    // rename's result (0 or an errno value), or -1 when it was not run.
    // Atomic against a writer's open: a break the check does not see is
    // handled only once the rename is done, so such a writer opens the old
    // file and settle finds what it wrote.
    int commit(const std::function<int()>& rename);

    // After commit: lets the lease go, and tells whether any program opened
    // the replaced file for writing after the point where the run could
    // still have called the rename off. If one did, waits (bounded) until no
    // program has it open for writing, and gives its bytes as they are then;
    // fails, with the bytes given all the same, when one still has it open
    // at the end of the wait. Closes the descriptor.
    std::optional<error> settle(bool& late, std::string& contents, std::string& kept_as);

    // Puts the file from in the place of to, both in the directory dir, when
    // to still names the file read (read_as's device and inode); gives 0, or
    // ESTALE when another file has taken the list's name (it stays the list,
    // and from stays as it was), or another errno value. Where the system
    // can, the two names are exchanged and the one from then names is
    // checked, so nothing renamed over the list at the last moment is lost;
    // elsewhere it is a plain rename. The change time the exchange gives the
    // old list is kept for settle's look at it.
    // On ESTALE, meanwhile tells of a program that opened the list's name
    // while it named the copy, and wrote to the copy: the bytes it added past
    // the copy's end, once it was done, or that the copy must be kept (the
    // program is still writing, or changed or cut what the copy held).
    // Only the file placed describes (the copy this run made, by its device
    // and inode) is ever put in the list's place: should from name another
    // file before the exchange, nothing is exchanged, and should the list's
    // name hold another after it, the two are exchanged back; either way
    // copy_not_ours, and the list stays.
    // not_put_back: the exchange back failed (the errno value is in
    // meanwhile.not_put_back); the list's name holds what the exchange put
    // there, and the copy's name the file that held the list's.
    // Only a version of the list its owner or this run's user made (a
    // regular file with one link) goes back in place: any other file found
    // under the copy's name after the exchange leaves the copy in place as
    // the list and is kept aside unread, under the free name in
    // meanwhile.kept_as (empty if none took it: meanwhile.not_kept, when
    // not 0, says why); foreign_kept.
    // copy_replaced: on the plain rename, the list's name did not lead to the
    // copy right after it: another file took the copy's name in between, and
    // is the list now.
    struct written_to_copy {
        bool opened = false;
        bool keep = false;
        std::string bytes;
        int not_put_back = 0;
        std::string kept_as;
        int not_kept = 0;
    };
    static constexpr int copy_not_ours = -2;
    static constexpr int not_put_back = -3;
    static constexpr int foreign_kept = -4;
    static constexpr int copy_replaced = -5;
    int put_in_place(int dir, const std::string& from, const std::string& to, const file_identity& read_as,
                     const file_identity& placed, written_to_copy& meanwhile);

    // Adds bytes to the end of a list, in one write, then flushes them;
    // open_list(true) opens it for appending, open_list(false) read-only. The
    // write is made under a write lease (no other program has the file open;
    // one that opens it waits until the bytes are written), or, while readers
    // keep that from being had, just after a moment when no program had the
    // file open for writing. Waits ten seconds at most for either, then
    // writes all the same and gives EBUSY; otherwise 0 or an errno value.
    static int append(const std::function<int(bool)>& open_list, std::string_view bytes);

    // Lets the lease and the descriptor go.
    void drop();

private:
    void release_locked();
    std::optional<error> remove_old_locked();
    bool broken_under_locked() const;
    void watch_for_breaks();

    mutable std::mutex mutex_;
    int fd_ = -1;
    bool held_ = false;                   // the lease is up
    std::atomic<bool> broken_{false};     // a writer opened the list before the rename
    bool committed_ = false;              // the rename is done
    bool late_ = false;                   // a writer opened the list after the rename was decided
    file_identity read_as_;
    // The replaced list's name (the copy's, after the exchange) in the list's
    // directory, until settle removes it.
    int old_dir_ = -1;
    std::string old_name_;
    std::shared_ptr<mapped_list> mapped_;  // the list's bytes, while mapped in
    std::thread watcher_;
    bool stopping_ = false;
};

}  // namespace quorvane
