// The list's lease on Linux: a read lease (fcntl F_SETLEASE, F_RDLCK) on the
// read-only descriptor the list is read from.
//
// What the kernel promises (fcntl(2), "Leases"): the lease is refused while
// any process has the file open for writing; once it is up, any other open
// for writing (or truncate) blocks in the kernel and the holder gets a
// signal; the opener goes on as soon as the holder releases the lease, or
// after /proc/sys/fs/lease-break-time seconds (45 by default) if it never
// does. A rename over the file, or our own read-only opens, do not break it.
//
// So a writer can never write to the list while the lease is up: it waits in
// its open. The break is handled on a thread of its own, which only records
// it and releases the lease at once, whatever the main flow is doing (sorting
// a large list, writing the copy): the writer waits for a few system calls,
// not for the run. The main flow asks state() at the points where it can
// give up, and commit() makes the last check and the rename one step under
// the mutex the break thread also takes: a break either comes before it (the
// rename is not made, the writer gets the old list, which stays) or is
// released only after the rename (the writer gets the old file, which is no
// longer the list: settle() waits for the writer and hands over what it
// wrote, for the rewrite to carry into the new list).
//
// The signal is a real-time one set with F_SETSIG, so breaks are queued and
// carry the descriptor in si_fd; it is blocked in every thread and taken with
// sigwaitinfo by the break thread alone, so no handler runs inside the main
// flow. When the queue of real-time signals is full the kernel sends SIGIO
// instead, whose default would end the process: it is blocked and taken the
// same way, and the lease itself (F_GETLEASE) then tells whether it is being
// broken. The main flow's question looks at the lease too, so a break whose
// signal was lost is still seen.
#include "platform/lease.h"
#include "platform/directory_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quorvane {

namespace {

int break_signal() { return SIGRTMIN + 1; }

// Longest a run waits for a writer of the replaced list to close it.
constexpr long settle_limit_ms = 5000;
// Longest a run waits for a moment when no other program writes the new list,
// to add what a late writer wrote.
constexpr long append_limit_ms = 10000;

void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool same_file_state(const struct stat& st, const file_identity& id) {
    return static_cast<std::uint64_t>(st.st_size) == id.size && st.st_mtim.tv_sec == id.modified_seconds &&
           st.st_mtim.tv_nsec == id.modified_nanoseconds && st.st_ctim.tv_sec == id.changed_seconds &&
           st.st_ctim.tv_nsec == id.changed_nanoseconds;
}

sigset_t break_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, break_signal());
    sigaddset(&set, SIGIO);
    return set;
}

}  // namespace

// The lease holds writers back only as long as the kernel's lease-break
// time (/proc/sys/fs/lease-break-time, 45 s unless lowered): a run stopped
// (a job control stop, a debugger, a frozen container) or starved for
// longer cannot answer the break, and a writer may cut the list while its
// pages are still mapped in. A touch past the new end then raises SIGBUS;
// the handler puts the stand-in in the pages' place, as a break would, and
// the touch is made again and reads the stand-in. The watch shows the lease
// gone, so the run turns back. A SIGBUS anywhere else takes its former way.
namespace {

struct guarded_pages {
    std::atomic<bool> cut{false};  // a fault put the stand-in in place
    std::atomic<std::atomic<bool>*> let_go{nullptr};  // of the pages' mapping, set with cut
    std::atomic<char*> address{nullptr};
    std::atomic<std::size_t> length{0};
    std::atomic<int> stand_in{-1};
    std::atomic<std::size_t> stand_in_size{0};
};
guarded_pages guarded;
struct sigaction bus_before;

void put_stand_in(char* address, std::size_t length, int stand_in, std::size_t stand_in_size) {
    for (std::size_t done = 0; done < length; done += stand_in_size) {
        // Replacing a mapping by one of the same size needs no new memory of
        // the kernel's; should it fail all the same, that part stays mapped,
        // and a fault there is taken as any other.
        (void)::mmap(address + done, std::min(stand_in_size, length - done), PROT_READ, MAP_FIXED | MAP_SHARED,
                     stand_in, 0);
    }
}

void on_bus_fault(int signal, siginfo_t* info, void* context) {
    (void)context;
    char* const address = guarded.address.load();
    const std::size_t length = guarded.length.load();
    const int stand_in = guarded.stand_in.load();
    const std::size_t stand_in_size = guarded.stand_in_size.load();
    char* const at = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && address && stand_in >= 0 && stand_in_size > 0 && at >= address &&
        at < address + length) {
        if (std::atomic<bool>* let_go = guarded.let_go.load()) *let_go = true;
        put_stand_in(address, length, stand_in, stand_in_size);
        guarded.cut = true;
        return;
    }
    (void)::sigaction(SIGBUS, &bus_before, nullptr);
    // A fault comes again as its instruction is made again; a signal sent
    // is sent once more.
    if (info->si_code <= 0) (void)::raise(signal);
}

// Once a process: the action found before is the one a fault elsewhere
// goes back to.
void guard_against_cut() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action{};
        action.sa_sigaction = on_bus_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(SIGBUS, &action, &bus_before);
    });
}

}  // namespace

// The list's pages, mapped in while the lease is up. Each step is taken
// under the lease's mutex, or once nothing else holds the mapping.
struct mapped_list {
    void* address = nullptr;
    std::size_t length = 0;
    bool of_file = true;
    // Lines of one letter each ("A\n" over and over), in a block of memory of
    // its own: what the list's pages turn into when they are let go.
    int stand_in = -1;
    std::size_t stand_in_size = 0;
    // Set as the stand-in takes the pages' place, before a writer is let go.
    std::atomic<bool> let_go{false};

    mapped_list() = default;
    mapped_list(const mapped_list&) = delete;
    mapped_list& operator=(const mapped_list&) = delete;
    ~mapped_list() {
        // Nothing reads the pages any more: no fault can come from them.
        if (guarded.address.load() == address) {
            guarded.address = nullptr;
            guarded.length = 0;
            guarded.let_go = nullptr;
        }
        if (address) (void)::munmap(address, length);
        if (stand_in >= 0) ::close(stand_in);
    }

    // From now on a fault in the pages puts the stand-in in their place.
    void guard() {
        guarded.cut = false;
        guarded.stand_in = stand_in;
        guarded.stand_in_size = stand_in_size;
        guarded.length = length;
        guarded.let_go = &let_go;
        guarded.address = static_cast<char*>(address);
    }

    // Makes the stand-in; false if it cannot be had.
    bool make_stand_in() {
        constexpr std::size_t block = 2 << 20;
        stand_in_size = std::min(block, (length + 1) & ~std::size_t(1));
        stand_in = ::memfd_create("quorvane-let-go", MFD_CLOEXEC);
        if (stand_in < 0) return false;
        if (::ftruncate(stand_in, static_cast<off_t>(stand_in_size)) != 0) return false;
        void* block_at = ::mmap(nullptr, stand_in_size, PROT_READ | PROT_WRITE, MAP_SHARED, stand_in, 0);
        if (block_at == MAP_FAILED) return false;
        char* lines = static_cast<char*>(block_at);
        for (std::size_t i = 0; i < stand_in_size; i += 2) {
            lines[i] = 'A';
            lines[i + 1] = '\n';
        }
        (void)::munmap(block_at, stand_in_size);
        return true;
    }

    // The stand-in's lines take the file's place, the whole of it before
    // anyone else may write the file: a thread still reading the list sees
    // its bytes or those lines, never a writer's bytes; nothing it touches
    // can fault (a byte past the end of a file cut short would), and no line
    // it looks through is long, so whatever it was doing ends soon, and the
    // run turns back at its next look at the watch. The parse, which would
    // make an entry of every line, sees let_go and stops.
    void let_file_go() {
        if (!of_file || !address) return;
        of_file = false;
        let_go = true;
        put_stand_in(static_cast<char*>(address), length, stand_in, stand_in_size);
    }
};

list_lease::list_lease() {
    sigset_t set = break_signals();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

list_lease::~list_lease() {
    drop();
    if (watcher_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        (void)::pthread_kill(watcher_.native_handle(), break_signal());
        watcher_.join();
    }
}

void list_lease::watch_for_breaks() {
    // A run started at idle or batch priority (a maintenance job) would
    // answer a break only when the scheduler has nothing else to do, and a
    // writer would wait that long: this thread goes back to the normal
    // policy, at the run's nice value, where that is allowed.
    int policy = ::sched_getscheduler(0);
    if (policy == SCHED_IDLE || policy == SCHED_BATCH) {
        struct sched_param normal{};
        (void)::sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    sigset_t set = break_signals();
    // A timeout, so the thread sees stopping_ even when the signal meant to
    // wake it could not be queued (a user's quota of queued signals full).
    const struct timespec tick = {0, 100 * 1000 * 1000};
    for (;;) {
        siginfo_t info;
        int got = ::sigtimedwait(&set, &info, &tick);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (got < 0) continue;
        if (!held_) continue;  // a break of a lease already let go
        // The kernel's own signals have a positive si_code; one sent with
        // kill or sigqueue by another process proves nothing.
        if (info.si_signo == break_signal() && (info.si_code <= 0 || info.si_fd != fd_)) continue;
        // A break under way shows as the lease it is broken to; a signal
        // queued for a descriptor since closed and reused finds the lease
        // still whole.
        if (::fcntl(fd_, F_GETLEASE) == F_RDLCK) continue;
        broken_ = true;
        if (committed_) late_ = true;
        release_locked();
    }
}

void list_lease::release_locked() {
    if (held_) {
        if (mapped_) mapped_->let_file_go();
        (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    }
    held_ = false;
}

bool list_lease::map_text(int fd, std::size_t size, byte_buffer& contents) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_ || size == 0 || mapped_) return false;
    }
    // The pages are mapped and read in without the mutex, so a break that
    // comes meanwhile is answered at once, not once the whole list has come
    // from the disk; such a break calls the mapping off below.
    // Every page mapped must lie inside the file: a byte past its end could
    // not be read.
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < size) return false;
    // Only where every writer goes through this kernel, so the lease holds
    // them all: on a FUSE or network file system, or an overlay, the file
    // can be changed or cut underneath, past the lease.
    struct statfs where;
    if (::fstatfs(fd, &where) != 0) return false;
    switch (static_cast<unsigned long>(where.f_type)) {
        case EXT4_SUPER_MAGIC: case XFS_SUPER_MAGIC: case BTRFS_SUPER_MAGIC: case TMPFS_MAGIC: case F2FS_SUPER_MAGIC:
            break;
        default:
            return false;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    auto mapped = std::make_shared<mapped_list>();
    std::vector<unsigned char> resident((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return false;
    mapped->address = at;
    mapped->length = size;
    if (!mapped->make_stand_in()) return false;
    // Every page read in already: one the disk failed to give would end the
    // process when touched, where a read reports the error. A list in the
    // page cache, as one just written or read mostly is, is mapped as it is
    // touched, by the threads that parse it side by side, which is quicker
    // than mapping it all here; one that is not is read in first.
    auto all_resident = [&] {
        return ::mincore(at, size, resident.data()) == 0 &&
               std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
    };
    if (!all_resident()) {
#ifdef MADV_POPULATE_READ
        if (::madvise(at, size, MADV_POPULATE_READ) != 0) return false;
#else
        return false;
#endif
        if (!all_resident()) return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A writer came while the pages were read in: they may hold its bytes.
    if (!held_ || broken_ || ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return false;
    guard_against_cut();
    mapped->guard();
    mapped_ = mapped;
    const std::atomic<bool>* let_go = &mapped->let_go;
    contents.borrow(static_cast<const char*>(at), size, std::move(mapped), let_go);
    return true;
}

list_lease::taken list_lease::take(int fd, const file_identity& read_as) {
    drop();
    if (!watcher_.joinable()) {
        try {
            watcher_ = std::thread(&list_lease::watch_for_breaks, this);
        } catch (const std::system_error&) {
            // Without the thread no break could be answered in time, and a
            // writer would wait the kernel's whole break time.
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    read_as_ = read_as;
    broken_ = false;
    committed_ = late_ = false;
    if (!watcher_.joinable()) {
        fd_ = fd;
        return taken::unavailable;
    }
    if (::fcntl(fd, F_SETSIG, break_signal()) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno == EAGAIN) return taken::busy;
        // EACCES: another user's list without CAP_LEASE; EINVAL, ENOLCK: a
        // file system without leases (NFS, FUSE) or leases turned off.
        fd_ = fd;
        return taken::unavailable;
    }
    fd_ = fd;
    held_ = true;
    return taken::held;
}

// The lease is being broken, or the list's pages were cut under it (a
// writer the lease could not hold back): either way what was read may not
// be the list.
bool list_lease::broken_under_locked() const {
    return ::fcntl(fd_, F_GETLEASE) != F_RDLCK || (mapped_ && guarded.cut.load());
}

list_watch list_lease::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ && broken_under_locked()) {
        broken_ = true;
        release_locked();
    }
    if (fd_ < 0 || (!held_ && !broken_)) return list_watch::none;
    return broken_ ? list_watch::written : list_watch::quiet;
}

int list_lease::commit(const std::function<int()>& rename) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A break the kernel has begun but whose signal the break thread has not
    // yet taken: the writer is still held in its open.
    if (held_ && broken_under_locked()) {
        broken_ = true;
        release_locked();
    }
    if (broken_ && !held_) return -1;
    int result = rename();
    if (result == 0) {
        committed_ = true;
        // Writers let in wrote to the file just replaced.
        if (broken_) late_ = true;
    }
    return result;
}

std::optional<error> list_lease::settle(bool& late, std::string& contents, std::string& kept_as) {
    late = false;
    contents.clear();
    kept_as.clear();
    bool leased;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) {
            std::optional<error> left = remove_old_locked();
            old_name_.clear();
            return left;
        }
        late = late_;
        leased = held_ || broken_;
        release_locked();
    }
    const int fd = fd_;
    struct stat st;
    std::optional<error> still_written;
    // A writer may have looked the name up before the rename and reached its
    // open only after the lease was let go, without a break: it has the file
    // open for writing now (a new lease is refused), or has written already.
    if (!late && leased) {
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) late = true;
        else (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    if (!late && ::fstat(fd, &st) == 0 && !same_file_state(st, read_as_)) late = true;
    // A late writer's file keeps a name until its bytes are in the list:
    // one that no later run takes for a stale copy, so that neither a run
    // killed while it waits nor a writer still at it afterwards loses them.
    // Should no free name take it (a full disk, say), it stays under the
    // copy's name, where the next run finds it and keeps it aside: it is
    // the only place the late bytes are sure to be, and never goes here.
    std::optional<error> not_kept;
    if (late && !old_name_.empty()) {
        int failure = 0;
        kept_as = keep_under_free_name([&](const std::string& name) {
            const int code = posix::rename_new(old_dir_, old_name_, name);
            if (code != 0 && code != EEXIST) failure = code;
            return code;
        });
        if (kept_as.empty())
            not_kept = error{"cannot keep the replaced list aside", old_name_,
                             std::string(failure != 0 ? std::strerror(failure) : "no free name for it") +
                                 "; it holds a late write and stays under that name, for the next run to keep aside"};
        std::lock_guard<std::mutex> lock(mutex_);
        old_name_.clear();
    }
    if (late) {
        // Until the writer closes the file: where a lease can be had, until
        // one is granted; elsewhere, until the file has stopped changing.
        struct stat before{};
        long waited = 0;
        bool done = false;
        for (long step = 1; waited < settle_limit_ms; step = step < 64 ? step * 2 : step) {
            if (leased) {
                if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
                    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
                    done = true;
                    break;
                }
            } else if (::fstat(fd, &st) == 0) {
                if (waited >= 100 && st.st_size == before.st_size && st.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    st.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
                    done = true;
                    break;
                }
                before = st;
            }
            sleep_ms(step);
            waited += step;
        }
        // What is there now is carried over all the same; the rest goes on
        // into the replaced list, kept beside the list, and the run says so.
        if (!done && !not_kept)
            still_written = error{"another program still writes to the replaced list", "",
                                  kept_as.empty() ? std::string("what it writes from now on is lost")
                                                  : "what it writes from now on goes to " + kept_as +
                                                        ", kept beside the list"};
        if (int code = posix::read_rest(fd, 0, contents)) {
            error e{"cannot read replaced list", "", std::strerror(code)};
            drop();
            return e;
        }
    }
    // Without a late writer the replaced list goes now; with one it was
    // kept aside above, for the caller to remove once the bytes are in.
    std::optional<error> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = remove_old_locked();
    }
    drop();
    if (not_kept) return not_kept;
    return still_written ? still_written : left;
}

// The replaced list, under the copy's name since the exchange, goes. Should
// that fail, it stays beside the list as a stale copy, and the failure names
// it: a run that leaves it behind does not end as if all went well.
std::optional<error> list_lease::remove_old_locked() {
    if (old_name_.empty()) return std::nullopt;
    if (::unlinkat(old_dir_, old_name_.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    return error{"cannot remove the replaced list", old_name_, std::strerror(errno)};
}

namespace {

// Waits until no program has the file open for writing (a read lease can be
// had) or, where there are no leases, until it has stopped changing for a
// tenth of a second; five seconds at most.
// False when a writer was still at it at the end.
bool wait_for_writers(int fd, bool leased) {
    struct stat before{}, st;
    for (long step = 1, waited = 0; waited < settle_limit_ms; step = step < 64 ? step * 2 : step) {
        if (leased && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
            return true;
        }
        if (!leased && ::fstat(fd, &st) == 0) {
            if (waited >= 100 && st.st_size == before.st_size && st.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                st.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
                return true;
            before = st;
        }
        sleep_ms(step);
        waited += step;
    }
    return false;
}

}  // namespace

int list_lease::put_in_place(int dir, const std::string& from, const std::string& to, const file_identity& read_as,
                             const file_identity& placed, written_to_copy& meanwhile) {
    meanwhile = {};
    auto is_placed = [&](const struct stat& st) {
        return static_cast<std::uint64_t>(st.st_dev) == placed.device &&
               static_cast<std::uint64_t>(st.st_ino) == placed.inode;
    };
    // A program that writes a new file and renames it over the list (sed -i,
    // an editor) breaks no lease, and the check of the name just before can
    // come too early. After an exchange, from names what the list's name
    // held at that very moment: if it is not the file read, it is that
    // program's file, and it goes back in place.
    // Until then the copy stands in the list's place, and a writer may open
    // it by the list's name: a read lease on it, taken before the exchange,
    // tells of such a writer (which waits in its open until the lease goes),
    // and what it writes there is handed over for the list.
    // A writer of the directory may have put a file of its own under the
    // copy's name: such a file is never exchanged, nor watched.
    int copy = ::openat(dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat as_written{};
    if (copy >= 0 && ::fstat(copy, &as_written) != 0) {
        ::close(copy);
        copy = -1;
    }
    if (copy >= 0 && !is_placed(as_written)) {
        ::close(copy);
        return copy_not_ours;
    }
    if (copy < 0 && (::fstatat(dir, from.c_str(), &as_written, AT_SYMLINK_NOFOLLOW) != 0 || !is_placed(as_written)))
        return copy_not_ours;
    const bool watched =
        copy >= 0 && ::fcntl(copy, F_SETSIG, break_signal()) == 0 && ::fcntl(copy, F_SETLEASE, F_RDLCK) == 0;
    auto let_copy_go = [&] {
        if (copy < 0) return;
        if (watched) (void)::fcntl(copy, F_SETLEASE, F_UNLCK);
        ::close(copy);
        copy = -1;
    };
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) != 0) {
        let_copy_go();
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
        // A file system without exchanges: a plain rename. A writer of the
        // directory may still rename a file of its own over the copy's name
        // between the look above and the rename: it is the list then, and
        // the run must say so.
        if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return errno;
        struct stat st;
        if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_placed(st)) return copy_replaced;
        return 0;
    }
    // The copy's name may have been taken by another file between the look
    // above and the exchange: what the list's name holds now must be the
    // copy, or it goes back, and the list with it.
    struct stat st;
    const bool ours = ::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_placed(st);
    // Should the exchange back fail, the other file stays under the copy's
    // name, and the caller says so.
    auto exchange_back = [&] {
        if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0) return true;
        meanwhile.not_put_back = errno;
        let_copy_go();
        return false;
    };
    if (!ours) {
        if (!exchange_back()) return not_put_back;
        let_copy_go();
        return copy_not_ours;
    }
    const bool looked = ::fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool read = looked && static_cast<std::uint64_t>(st.st_dev) == read_as.device &&
                      static_cast<std::uint64_t>(st.st_ino) == read_as.inode;
    // Only a version of the list that its owner or this run's user made
    // goes back: a file anyone else renamed over the old list, a link to
    // anyone's file, would otherwise become the list and the sorted copy go.
    // Such a file is kept aside unread, and the copy stays the list.
    const bool a_version = looked && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                           (st.st_uid == read_as.owner || st.st_uid == ::geteuid());
    if (!read && !a_version) {
        let_copy_go();
        meanwhile.kept_as = keep_under_free_name([&](const std::string& name) {
            const int code = posix::rename_new(dir, from, name);
            if (code != 0 && code != EEXIST) meanwhile.not_kept = code;
            return code;
        });
        return foreign_kept;
    }
    if (!read) {
        if (!exchange_back()) return not_put_back;
        if (copy >= 0) {
            struct stat now;
            meanwhile.opened = watched ? ::fcntl(copy, F_GETLEASE) != F_RDLCK
                                       : ::fstat(copy, &now) == 0 && (now.st_size != as_written.st_size ||
                                                                      now.st_mtim.tv_sec != as_written.st_mtim.tv_sec ||
                                                                      now.st_mtim.tv_nsec != as_written.st_mtim.tv_nsec);
        }
        if (meanwhile.opened) {
            // The writer goes on, into the copy; what it adds past the copy's
            // end is read once it is done. Anything else it did there (it is
            // still at it after the wait, it cut the copy short or changed it
            // in place) cannot be carried over: the copy is kept.
            if (watched) (void)::fcntl(copy, F_SETLEASE, F_UNLCK);
            const bool done = wait_for_writers(copy, watched);
            struct stat now;
            if (!done || ::fstat(copy, &now) != 0 || now.st_size < as_written.st_size) {
                meanwhile.keep = true;
            } else if (now.st_size > as_written.st_size) {
                meanwhile.keep = posix::read_rest(copy, as_written.st_size, meanwhile.bytes) != 0;
            } else if (now.st_mtim.tv_sec != as_written.st_mtim.tv_sec ||
                       now.st_mtim.tv_nsec != as_written.st_mtim.tv_nsec) {
                meanwhile.keep = true;
            }
            if (meanwhile.keep) meanwhile.bytes.clear();
        }
        let_copy_go();
        return ESTALE;
    }
    let_copy_go();
    // The old list keeps the copy's name until settle is done with it.
    old_dir_ = dir;
    old_name_ = from;
    // The exchange sets the old list's change time itself: the look after
    // compares with the time it set, so only a writer's change counts there.
    // A change made before it shows in the size or last-write time, or was
    // seen by the check of the name just before.
    struct stat after;
    if (fd_ >= 0 && ::fstat(fd_, &after) == 0 && static_cast<std::uint64_t>(after.st_size) == read_as_.size &&
        after.st_mtim.tv_sec == read_as_.modified_seconds && after.st_mtim.tv_nsec == read_as_.modified_nanoseconds) {
        read_as_.changed_seconds = after.st_ctim.tv_sec;
        read_as_.changed_nanoseconds = after.st_ctim.tv_nsec;
    }
    return 0;
}

int list_lease::append(const std::function<int(bool)>& open_list, std::string_view bytes) {
    // Breaks of this lease are not answered by the break thread (it watches
    // the list read, not this descriptor): a program that opens the file
    // now waits until the bytes are in, so none of its writes can come
    // between them. Readers (a caller browsing the area) keep a write lease
    // from being had; then a read lease granted on a read-only descriptor,
    // with none of ours open for writing and let go again at once, shows a
    // moment when no writer is in the middle of an entry, and the bytes go in
    // right after it.
    int fd = -1;
    bool leased = false, clear = false;
    for (long step = 1, waited = 0; waited < append_limit_ms; step = step < 64 ? step * 2 : step) {
        fd = open_list(true);
        if (fd < 0 && errno != EWOULDBLOCK && errno != EAGAIN) return errno;
        // Another program's lease on the new list: the open has asked it to
        // let go, and the bytes go in once it has.
        if (fd < 0) {
            sleep_ms(step);
            waited += step;
            continue;
        }
        if (::fcntl(fd, F_SETSIG, break_signal()) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
            leased = true;
            break;
        }
        if (errno != EAGAIN) {  // no leases here: append all the same
            clear = true;
            break;
        }
        ::close(fd);
        fd = -1;
        int reader = open_list(false);
        if (reader >= 0) {
            clear = ::fcntl(reader, F_SETLEASE, F_RDLCK) == 0;
            if (clear) (void)::fcntl(reader, F_SETLEASE, F_UNLCK);
            ::close(reader);
            if (clear) {
                fd = open_list(true);
                if (fd >= 0) break;
                if (errno != EWOULDBLOCK && errno != EAGAIN) return errno;
                clear = false;
            }
        }
        sleep_ms(step);
        waited += step;
    }
    if (fd < 0) {
        fd = open_list(true);
        if (fd < 0) return errno;
    }
    int result = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A writer waiting for the lease waits for the write, not the flush.
    if (leased) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (result == 0 && ::fsync(fd) != 0) result = errno;
    ::close(fd);
    if (result == 0 && !leased && !clear) result = EBUSY;
    return result;
}

void list_lease::drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    old_name_.clear();
    old_dir_ = -1;
    release_locked();
    if (mapped_) mapped_->let_file_go();
    mapped_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    broken_ = false;
    committed_ = late_ = false;
}

}  // namespace quorvane
