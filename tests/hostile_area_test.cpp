// quorvane run as root in a file area whose owner, an unprivileged user
// (nobody), works against it: each step of the run that acts on a name after
// the list was opened is raced by that user, with the run held at the step
// by strace, and nothing of the user's may reach a file that is not theirs,
// nor anything of the list's reach the user.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"
#include "scratch_directory.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
// A second user, who owns lists in nobody's area (no account needed).
constexpr uid_t alice = 65533;

bool root() { return ::geteuid() == 0; }

void give(const std::string& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }


// Starts steps in a child process that runs as user (group of the same
// number, no other groups); steps gives the child's exit status. Only system
// calls are made there: the test process has threads.
pid_t start_as(uid_t user, const std::function<int()>& steps) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) _exit(126);
        _exit(steps());
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits, for at most 20 s, until ready holds; false if it never did.
bool wait_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 4000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run of the binary held in the first call of one system call (or the
// when-th): strace delays the call's entry, and the test acts while it is
// held. more_strace goes on strace's command line too (a fault injected
// into another call).
class held_run {
public:
    held_run(const std::string& directory, const std::vector<std::string>& args, const std::string& call,
             long hold_us, const std::vector<std::string>& more_strace = {}, int when = 1, bool on_return = false)
        : log_(directory + "/strace.log"), call_(call), when_(when) {
        process_options options{directory, false};
        options.strace = {"-e", "trace=" + call, "-e",
                          "inject=" + call + (on_return ? ":delay_exit=" : ":delay_enter=") + std::to_string(hold_us) +
                              ":when=" + std::to_string(when)};
        options.strace.insert(options.strace.end(), more_strace.begin(), more_strace.end());
        options.strace_log = log_;
        thread_ = std::thread([this, options, args] {
            result_ = run_quorvane(args, options);
            done_ = true;
        });
    }
    ~held_run() {
        if (thread_.joinable()) thread_.join();
    }
    // Whether the run is in the held call now: strace writes a call's start
    // as it enters it, its end only on return.
    bool in_call() const {
        const std::string text = read_all(log_);
        std::size_t calls = 0;
        for (std::size_t at = text.find(call_ + "("); at != std::string::npos; at = text.find(call_ + "(", at + 1))
            ++calls;
        return calls >= static_cast<std::size_t>(when_) && !text.empty() && text.back() != '\n';
    }
    bool wait_until_held() const {
        return wait_until([this] { return in_call(); });
    }
    // Whether the run has not ended yet (a hold on a call's return shows in
    // the log only once it is over).
    bool running() const { return !done_; }
    const process_result& finish() {
        thread_.join();
        return result_;
    }

private:
    std::string log_;
    std::string call_;
    int when_;
    std::atomic<bool> done_{false};
    std::thread thread_;
    process_result result_;
};

// Whether a writer waits in its open of the file with this inode for the
// run's lease to go: the kernel shows such a lease as breaking.
bool lease_breaking_on(ino_t inode) {
    std::ifstream in("/proc/locks");
    const std::string inode_field = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
            line.find(inode_field) != std::string::npos)
            return true;
    return false;
}

// How long a run may be held while a writer waits in its open for the
// run's lease: 3 s, or less where the kernel's lease-break time is shorter.
long hold_under_lease_break_time() {
    long seconds = 45;
    std::ifstream("/proc/sys/fs/lease-break-time") >> seconds;
    return std::max(200000L, std::min(3000000L, seconds * 1000000L - 300000L));
}

// D/victim (root's, 0644) and D/area/ (nobody's), with nobody's list.
struct hostile_area {
    scratch_directory dir;
    std::string area = dir / "area";
    std::string list_path = area + "/files.bbs";
    const std::string victim = "root:x:0:0:victim\n";

    explicit hostile_area(const std::string& list) {
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directory(area);
        give(area, nobody);
        dir.write("victim", victim);
        ::chmod((dir / "victim").c_str(), 0644);
        dir.write("area/files.bbs", list);
        give(list_path, nobody);
    }
};

std::string numbered_list(int entries) {
    std::string list;
    for (int i = 1; i <= entries; ++i) list += "F" + std::to_string(i) + ".ZIP d\r\n";
    return list;
}

// The area's owner holds the list open from the last instant before the
// rename, writes a line into what is now the replaced list, and renames a
// hard link of root's file over the new list before closing. The run must
// not carry the line into whatever holds the list's name then: it keeps the
// replaced list, with the line, aside, says so, and ends with status 3.
TEST(HostileArea, LateBytesGoOnlyIntoTheListTheRunPutInPlace) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to hold the run in its rename";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "under an emulator the lease's break is not answered in time";
    const std::string list = numbered_list(2000);
    hostile_area f(list);
    // A hard link nobody could make with fs.protected_hardlinks off; made by
    // root here, so that the setting stays as it is.
    ASSERT_EQ(::link((f.dir / "victim").c_str(), (f.area + "/.v").c_str()), 0);
    struct stat old_list;
    ASSERT_EQ(::stat(f.list_path.c_str(), &old_list), 0);
    // Nor is root's file opened at all: the late bytes go through the copy's
    // own descriptor, never through the list's name.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (f.dir / "victim").c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE), 0);

    // The writer waits in its open for the rename, but the kernel lets it go
    // after its lease-break time (lowered by other tests for a moment): the
    // rename is held for less than that.
    held_run run(f.dir.path().string(), {f.list_path}, "renameat2", hold_under_lease_break_time());
    ASSERT_TRUE(run.wait_until_held());
    const std::string line = "EVIL::0:0:injected\n";
    const std::string list_path = f.list_path, link_path = f.area + "/.v";
    pid_t writer = start_as(nobody, [&] {
        // Waits in the open until the run has renamed its copy over the list
        // and let the lease go: the open reaches the replaced list.
        int fd = ::open(list_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return 1;
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
        if (::rename(link_path.c_str(), list_path.c_str()) != 0) return 3;
        ::close(fd);
        return 0;
    });
    // The writer's open is held by the lease on the list read, before the
    // rename has gone ahead.
    ASSERT_TRUE(wait_until([&] { return lease_breaking_on(old_list.st_ino); }));
    ASSERT_TRUE(run.in_call()) << "the rename was not held long enough for the writer's open";
    EXPECT_EQ(finish(writer), 0);
    const process_result& result = run.finish();

    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "root's file was opened";
    ::close(watch);
    EXPECT_EQ(read_all(f.dir / "victim"), f.victim) << "root's file was written to";
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err, "quorvane: cannot carry a late write over to the new list: '" + f.list_path +
                              "': another file has taken the list's name; what it wrote is kept in fls-k001.bbs\n");
    EXPECT_TRUE(read_all(f.area + "/fls-k001.bbs") == list + line) << "the late line is not kept aside";
    EXPECT_FALSE(fs::exists(f.area + "/fls.bbs"));
}

// As above, but the replaced list cannot be kept aside (the disk is full
// for the rename): it then keeps the copy's name, with the late line, for
// the next run to keep aside, and is not removed; the run says so.
TEST(HostileArea, LateBytesStayWhenTheReplacedListCannotBeKeptAside) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to hold the run in its rename";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "under an emulator the lease's break is not answered in time";
    const std::string list = numbered_list(2000);
    hostile_area f(list);
    const std::string edited = "EDITED.ZIP the sysop's version\r\n";
    f.dir.write("area/.edited", edited);
    give(f.area + "/.edited", nobody);

    // Held in the flush of the directory, the second flush of the run: the
    // exchange is made, and the replaced list is under the copy's name until
    // the run lets its lease go. The rename after it, which would keep the
    // replaced list aside, fails.
    held_run run(f.dir.path().string(), {f.list_path}, "fsync", hold_under_lease_break_time(),
                 {"-e", "trace=fsync,renameat2", "-e", "inject=renameat2:error=ENOSPC:when=2"}, 2);
    ASSERT_TRUE(run.wait_until_held());
    const std::string line = "LATE.ZIP the upload\r\n";
    const std::string replaced = f.area + "/fls.bbs", list_path = f.list_path, edited_path = f.area + "/.edited";
    struct stat old_list;
    ASSERT_EQ(::stat(replaced.c_str(), &old_list), 0);
    ASSERT_EQ(old_list.st_uid, nobody) << "the exchange is not made yet";
    pid_t writer = start_as(nobody, [&] {
        // A late writer of the replaced list, as one that opened the list's
        // name just before the exchange: the run's lease lets it in at once.
        int fd = ::open(replaced.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return 1;
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
        // An editor puts its version in the list's place meanwhile: the
        // line cannot be carried into the list.
        if (::rename(edited_path.c_str(), list_path.c_str()) != 0) return 3;
        ::close(fd);
        return 0;
    });
    EXPECT_EQ(finish(writer), 0);
    EXPECT_TRUE(run.in_call()) << "the flush was not held long enough for the writer";
    const process_result& result = run.finish();

    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err, "quorvane: cannot keep the replaced list aside: '" + f.area +
                              "/fls.bbs': No space left on device; it holds a late write and stays under that name, "
                              "for the next run to keep aside\n");
    EXPECT_TRUE(read_all(f.area + "/fls.bbs") == list + line) << "the late line is lost";
    EXPECT_EQ(read_all(f.list_path), edited);

    // The next run keeps it aside, and sorts the list.
    process_result next = run_quorvane({f.list_path}, {f.dir.path().string(), false});
    EXPECT_EQ(next.status, 3) << next.err;
    EXPECT_EQ(next.err, "quorvane: kept a stale temporary copy that holds entries the list does not: '" + f.area +
                            "/fls.bbs': moved to fls-k001.bbs; look at it\n");
    EXPECT_TRUE(read_all(f.area + "/fls-k001.bbs") == list + line);
}

// While the run is held in its exchange, the area's owner renames a file of
// her own over the sorted copy: the exchange would put her file in the
// list's place, as alice's list. It is exchanged back: the list stays
// alice's, as it was, her file keeps the copy's name, and the run says so.
TEST(HostileArea, OnlyTheCopyTheRunMadeIsPutInPlace) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to hold the run in its rename";
    const std::string list = "B.ZIP alice b\r\nA.ZIP alice a\r\n";
    hostile_area f(list);
    ASSERT_EQ(::chown(f.list_path.c_str(), alice, alice), 0);
    ASSERT_EQ(::chmod(f.list_path.c_str(), 0600), 0);
    const std::string forged = "FAKE.ZIP forged\r\n";
    f.dir.write("area/x", forged);
    give(f.area + "/x", nobody);

    held_run run(f.dir.path().string(), {f.list_path}, "renameat2", 1000000);
    ASSERT_TRUE(run.wait_until_held());
    const std::string from = f.area + "/x", copy = f.area + "/fls.bbs";
    pid_t swapper = start_as(nobody, [&] { return ::rename(from.c_str(), copy.c_str()) == 0 ? 0 : 1; });
    EXPECT_EQ(finish(swapper), 0);
    EXPECT_TRUE(run.in_call()) << "the exchange was not held long enough";
    const process_result& result = run.finish();

    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, "quorvane: cannot put the sorted list in place: '" + f.list_path +
                              "': another file took the temporary copy's name meanwhile; left as it is; run again\n");
    EXPECT_EQ(read_all(f.list_path), list);
    struct stat st;
    ASSERT_EQ(::stat(f.list_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_all(copy), forged) << "the other file under the copy's name was not left as it is";
}

// Held just after the exchange, when the old list has the copy's name:
// the area's owner renames a file of hers over it. It is no version of the
// list alice or the run made, so it is not put back as the list: the sorted
// copy stays in place, that file is kept aside unread, and the run says so.
TEST(HostileArea, AFileRenamedOverTheReplacedListIsNeverPutBack) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to hold the run after its exchange";
    const std::string list = "B.ZIP alice b\r\nA.ZIP alice a\r\n";
    hostile_area f(list);
    ASSERT_EQ(::chown(f.list_path.c_str(), alice, alice), 0);
    ASSERT_EQ(::chmod(f.list_path.c_str(), 0600), 0);
    const std::string forged = "FAKE.ZIP forged\r\n";
    f.dir.write("area/x", forged);
    give(f.area + "/x", nobody);
    struct stat read_as;
    ASSERT_EQ(::stat(f.list_path.c_str(), &read_as), 0);

    held_run run(f.dir.path().string(), {f.list_path}, "renameat2", 1000000, {}, 1, true);
    ASSERT_TRUE(wait_until([&] {
        struct stat now;
        return ::stat(f.list_path.c_str(), &now) == 0 && now.st_ino != read_as.st_ino;
    })) << "no exchange";
    const std::string from = f.area + "/x", copy = f.area + "/fls.bbs";
    pid_t swapper = start_as(nobody, [&] { return ::rename(from.c_str(), copy.c_str()) == 0 ? 0 : 1; });
    EXPECT_EQ(finish(swapper), 0);
    EXPECT_TRUE(run.running()) << "the exchange was not held long enough";
    const process_result& result = run.finish();

    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err, "quorvane: another file took the replaced list's name as the sorted list was put in "
                          "place: '" + f.list_path +
                              "': the sorted list stays in place; that file is kept unread in fls-k001.bbs; look at it\n");
    EXPECT_EQ(read_all(f.list_path), "A.ZIP alice a\r\nB.ZIP alice b\r\n");
    struct stat st;
    ASSERT_EQ(::stat(f.list_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_all(f.area + "/fls-k001.bbs"), forged);
    EXPECT_FALSE(fs::exists(copy));
}

// Where names cannot be exchanged (EINVAL, as NFS gives, is made to come
// back), the copy goes in by a plain rename, held here: a file the area's
// owner renames over the copy's name just before it becomes the list. The
// run cannot undo that, but it never ends as if it had sorted the list.
TEST(HostileArea, AFileOverTheCopyBeforeAPlainRenameIsReported) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to hold the run in its rename";
    const std::string list = "B.ZIP alice b\r\nA.ZIP alice a\r\n";
    hostile_area f(list);
    ASSERT_EQ(::chown(f.list_path.c_str(), alice, alice), 0);
    ASSERT_EQ(::chmod(f.list_path.c_str(), 0600), 0);
    const std::string forged = "FAKE.ZIP forged\r\n";
    f.dir.write("area/x", forged);
    give(f.area + "/x", nobody);

    held_run run(f.dir.path().string(), {f.list_path}, "renameat", 1000000,
                 {"-e", "trace=renameat,renameat2", "-e", "inject=renameat2:error=EINVAL:when=1"});
    ASSERT_TRUE(run.wait_until_held());
    const std::string from = f.area + "/x", copy = f.area + "/fls.bbs";
    pid_t swapper = start_as(nobody, [&] { return ::rename(from.c_str(), copy.c_str()) == 0 ? 0 : 1; });
    EXPECT_EQ(finish(swapper), 0);
    EXPECT_TRUE(run.in_call()) << "the rename was not held long enough";
    const process_result& result = run.finish();

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "quorvane: another file took the temporary copy's name as it was renamed over the list: '" +
                              f.list_path + "': that file is the list now and the sorted copy is gone; look at the list\n");
    EXPECT_EQ(read_all(f.list_path), forged);
    EXPECT_FALSE(fs::exists(copy));
}

// The area's owner removes the lock file of a run while it is held (a
// housekeeping job clearing old lock files would too): another run may now
// enter the directory, so the run stops before it acts on the directory
// again, with the list as it was.
TEST(HostileArea, ARunWhoseLockFileIsGoneStops) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to hold the run";
    const std::string list = "B.ZIP b\r\nA.ZIP a\r\n";
    hostile_area f(list);
    // Held in the flush of its copy, which comes before the exchange.
    held_run run(f.dir.path().string(), {f.list_path}, "fsync", 1000000);
    ASSERT_TRUE(run.wait_until_held());
    const std::string lock_file = f.area + "/fls.lck";
    pid_t remover = start_as(nobody, [&] { return ::unlink(lock_file.c_str()) == 0 ? 0 : 1; });
    EXPECT_EQ(finish(remover), 0);
    EXPECT_TRUE(run.in_call()) << "the flush was not held long enough";
    const process_result& result = run.finish();

    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, "quorvane: lost the directory's lock: '" + f.list_path +
                              "': fls.lck there was removed or replaced during the run; left as it is; run again\n");
    EXPECT_EQ(read_all(f.list_path), list);
    EXPECT_FALSE(fs::exists(f.area + "/fls.bbs")) << "the run's copy stays";
}

// Files of the copy's name that are the list's owner's, but that she did not
// necessarily fill: a hard link to a file of hers elsewhere, or one that
// others may write. Each begins with a right guess at alice's mode-600
// list, which would have it removed were it weighed: it is kept aside
// unread. A copy as a killed run leaves it is weighed as before.
TEST(HostileArea, OnlyACopyNoOneElseCouldFillIsWeighed) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    const std::string list = "ALPHA.ZIP public\r\nSECRET.ZIP password is hunter2\r\n";
    const std::string guess = "ALPHA.ZIP public\r\nSECRET.ZIP password is h";
    struct row {
        const char* name;
        mode_t list_mode, copy_mode;
        gid_t copy_group;
        bool linked;
        std::string said;  // empty: removed, as a stale copy
    } rows[] = {
        {"a hard link to a file of hers", 0600, 0600, alice, true,
         "kept a file of the temporary copy's name that has other links aside unread"},
        {"one others may write", 0600, 0666, alice, false,
         "kept a file of the temporary copy's name that others may write aside unread"},
        {"one another group may write", 0660, 0660, nobody, false,
         "kept a file of the temporary copy's name that others may write aside unread"},
        {"one a killed run left", 0660, 0660, alice, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        hostile_area f(list);
        ASSERT_EQ(::chown(f.list_path.c_str(), alice, alice), 0);
        ASSERT_EQ(::chmod(f.list_path.c_str(), r.list_mode), 0);
        const std::string made = r.linked ? f.dir / "hers" : f.area + "/FLS.BBS";
        f.dir.write(r.linked ? "hers" : "area/FLS.BBS", guess);
        ASSERT_EQ(::chown(made.c_str(), alice, r.copy_group), 0);
        ASSERT_EQ(::chmod(made.c_str(), r.copy_mode), 0);
        if (r.linked) {
            ASSERT_EQ(::link(made.c_str(), (f.area + "/FLS.BBS").c_str()), 0);
        }

        process_result result = run_quorvane({f.list_path}, {f.dir.path().string(), false});
        EXPECT_EQ(read_all(f.list_path), list);
        EXPECT_FALSE(fs::exists(f.area + "/FLS.BBS"));
        if (r.said.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_FALSE(fs::exists(f.area + "/fls-k001.bbs"));
        } else {
            EXPECT_EQ(result.status, 3) << result.err;
            EXPECT_EQ(result.err, "quorvane: " + r.said + ": '" + f.area + "/FLS.BBS': moved to fls-k001.bbs; look at it\n");
            EXPECT_EQ(read_all(f.area + "/fls-k001.bbs"), guess);
        }
    }
}

// A lock file that is not one a run of this user made is never locked nor
// removed: a hard link to a file elsewhere (a lock of the system's, linked
// in while hard links were not protected), or another user's lock file,
// which that user may hold with any program. The run stops, and says whose
// program holds it rather than blame a quorvane run.
TEST(HostileArea, AnotherUsersLockFileIsNeverTakenOver) {
    if (!root()) GTEST_SKIP() << "needs root: the lock file must belong to another user (nobody)";
    struct row {
        const char* name;
        bool linked;
        bool held;
        int status;
        std::string reason;
    } rows[] = {
        {"a link to root's lock file", true, false, 1, "fls.lck there has other links: it is not quorvane's lock file"},
        {"another user's, not held", false, false, 1,
         "fls.lck there belongs to user 65534, and no program holds it: a run of theirs left it, or it is not "
         "quorvane's (remove it then)"},
        {"another user's, held by a program of theirs", false, true, 2,
         "fls.lck there is held by a program of user 65534, not necessarily quorvane"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string list = "B.ZIP b\r\nA.ZIP a\r\n";
        hostile_area f(list);
        const std::string lock_file = f.area + "/fls.lck";
        if (r.linked) {
            f.dir.write(".pwd.lock", "");
            ::chmod((f.dir / ".pwd.lock").c_str(), 0600);
            ASSERT_EQ(::link((f.dir / ".pwd.lock").c_str(), lock_file.c_str()), 0);
        } else {
            f.dir.write("area/fls.lck", "");
            give(lock_file, nobody);
            ::chmod(lock_file.c_str(), 0600);
        }
        // The holder keeps its lock until the test closes the pipe.
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        pid_t holder = -1;
        if (r.held) {
            holder = start_as(nobody, [&] {
                ::close(ready[0]);
                ::close(done[1]);
                int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0 || ::lockf(fd, F_TLOCK, 0) != 0) return 1;
                char c = 'x';
                if (::write(ready[1], &c, 1) != 1) return 2;
                (void)!::read(done[0], &c, 1);
                return 0;
            });
        }
        ::close(ready[1]);
        ::close(done[0]);
        char c = 0;
        if (r.held) {
            ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the holder could not lock the file";
        }
        process_result result = run_quorvane({f.list_path}, {f.dir.path().string(), false});
        ::close(done[1]);
        if (r.held) {
            EXPECT_EQ(finish(holder), 0);
        }
        ::close(ready[0]);
        EXPECT_EQ(result.status, r.status) << result.err;
        EXPECT_EQ(result.err, "quorvane: cannot lock directory: '" + f.area + "': " + r.reason + "\n");
        EXPECT_EQ(read_all(f.list_path), list);
        EXPECT_TRUE(fs::exists(lock_file));
        if (r.linked) {
            EXPECT_TRUE(fs::exists(f.dir / ".pwd.lock"));
        }
    }
}

// Newest first, as root, over alice's mode-600 list in nobody's area:
// nobody makes links of her own, to her own file, named as her guesses at
// the list's names, with their access times set back. Were the links that
// the list names read, their access times would tell her which names the
// list holds: a link that is neither the list owner's nor the runner's is
// not read at all, and its entry has no time.
TEST(HostileArea, NewestFirstReadsNoLinkOfAnotherUser) {
    if (!root()) GTEST_SKIP() << "needs root: the links must belong to another user (nobody)";
    const std::string list = "ALPHA.ZIP public\r\nSECRET.ZIP password is hunter2\r\n";
    hostile_area f(list);
    ASSERT_EQ(::chown(f.list_path.c_str(), alice, alice), 0);
    ASSERT_EQ(::chmod(f.list_path.c_str(), 0600), 0);
    f.dir.write("area/mine", "");
    give(f.area + "/mine", nobody);
    const struct timespec long_ago[2] = {{1577836800, 0}, {UTIME_OMIT, 0}};  // 2020-01-01
    for (const char* name : {"SECRET.ZIP", "GUESS.ZIP"}) {
        const std::string link = f.area + "/" + name;
        ASSERT_EQ(::symlink("mine", link.c_str()), 0);
        give(link, nobody);
        ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
    }

    process_result result = run_quorvane({f.list_path, "d"}, {f.dir.path().string(), false});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "\nElse:ALPHA.ZIP,0\nElse:SECRET.ZIP,1");
    for (const char* name : {"SECRET.ZIP", "GUESS.ZIP"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(::lstat((f.area + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, long_ago[0].tv_sec) << "the link was read";
    }
}

// The area's owner cannot read root's list, but plants files of the copy's
// name, in several of its case spellings, each beginning with a guess at a
// line of it. Were they weighed against the list, those that guessed right
// would be removed and the others kept: every one of them is kept aside
// unread, whatever it holds, and the run says so.
TEST(HostileArea, AnotherUsersCopiesTellNothingOfTheList) {
    if (!root()) GTEST_SKIP() << "needs root: the area must belong to another user (nobody)";
    const std::string list = "ALPHA.ZIP public\r\nSECRET.ZIP password is hunter2\r\n";
    hostile_area f(list);
    give(f.list_path, 0);
    ::chmod(f.list_path.c_str(), 0600);
    const std::vector<std::pair<std::string, std::string>> guesses = {
        {"FLS.BBS", "SECRET.ZIP password is h"}, {"Fls.bbs", "SECRET.ZIP password is x"},
        {"fLs.bbs", "SECRET.ZIP password is hu"}};
    const std::string area = f.area;
    pid_t planter = start_as(nobody, [&] {
        for (const auto& [name, bytes] : guesses) {
            int fd = ::open((area + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
            ::close(fd);
        }
        return 0;
    });
    ASSERT_EQ(finish(planter), 0);

    process_result result = run_quorvane({f.list_path}, {f.dir.path().string(), false});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(read_all(f.list_path), list);
    // Each guess is moved aside as it was, under a name of its own, and named.
    std::set<std::string> kept_bytes, planted_bytes;
    for (int k = 1; k <= 3; ++k) {
        const std::string kept = "fls-k00" + std::to_string(k) + ".bbs";
        kept_bytes.insert(read_all(f.area + "/" + kept));
        EXPECT_NE(result.err.find("': moved to " + kept + "; look at it\n"), std::string::npos) << result.err;
    }
    for (const auto& [name, bytes] : guesses) {
        planted_bytes.insert(bytes);
        EXPECT_FALSE(fs::exists(f.area + "/" + name)) << name;
        EXPECT_NE(result.err.find("quorvane: kept another user's file of the temporary copy's name aside unread: '" +
                                  f.area + "/" + name + "'"),
                  std::string::npos)
            << result.err;
    }
    EXPECT_EQ(kept_bytes, planted_bytes);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3);
}

// A user who may read the area but not write it holds a lock on the area's
// directory for as long as the test says (through a pipe), as a hostile
// reader would across every nightly run: the run is not stopped by it. Nor
// can that user open the lock file a run holds, to lock it in turn.
TEST(HostileArea, AReaderOfTheAreaCannotStopARun) {
    if (!root()) GTEST_SKIP() << "needs root: the reader must be another user (nobody)";
    scratch_directory dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string area = dir / "area";
    fs::create_directory(area);
    ::chmod(area.c_str(), 0755);
    dir.write("area/files.bbs", "B.ZIP b\r\nA.ZIP a\r\n");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t reader = start_as(nobody, [&] {
        ::close(ready[0]);
        ::close(done[1]);
        int fd = ::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) return 2;
        (void)!::read(done[0], &c, 1);  // until the test is done
        return 0;
    });
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the reader could not lock the directory";
    process_result sorted = run_quorvane({area + "/files.bbs"}, {dir.path().string(), false});
    ::close(done[1]);
    EXPECT_EQ(finish(reader), 0);
    ::close(ready[0]);
    EXPECT_EQ(sorted.status, 0) << sorted.err;
    EXPECT_EQ(read_all(area + "/files.bbs"), "A.ZIP a\r\nB.ZIP b\r\n");
    EXPECT_FALSE(fs::exists(area + "/fls.lck")) << "the lock file stays after the run";

    // While a run holds its lock file, the reader cannot open it at all.
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to hold the run";
    dir.write("area/files.bbs", "B.ZIP b\r\nA.ZIP a\r\n");
    held_run run(dir.path().string(), {area + "/files.bbs"}, "renameat2", 1000000);
    ASSERT_TRUE(run.wait_until_held());
    const std::string lock_file = area + "/fls.lck";
    pid_t locker = start_as(nobody, [&] {
        int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        return fd < 0 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(finish(locker), 0) << "the reader could open the run's lock file";
    EXPECT_TRUE(run.in_call());
    EXPECT_EQ(run.finish().status, 0);
}

// The lock file is only ever an empty plain file a run made: one left by a
// killed run is taken over and goes at the end; anything else of that name
// (a file with content, a link) is someone's own, and the run stops rather
// than lock or remove it.
TEST(HostileArea, OnlyARunsLockFileIsTakenOver) {
    struct row {
        const char* name;
        std::function<void(const scratch_directory&)> setup;
        int status;
        bool lock_file_left;
    } rows[] = {
        {"one a killed run left", [](const scratch_directory& d) { d.write("fls.lck", ""); }, 0, false},
        {"a file with content", [](const scratch_directory& d) { d.write("fls.lck", "mine"); }, 1, true},
        {"a link", [](const scratch_directory& d) { fs::create_symlink("elsewhere", d.path() / "fls.lck"); }, 1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", "B.ZIP b\r\nA.ZIP a\r\n");
        r.setup(dir);
        process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
        EXPECT_EQ(got.status, r.status) << got.err;
        EXPECT_EQ(got.err, r.status == 0 ? std::string()
                                         : "quorvane: cannot lock directory: '" + dir.path().string() +
                                               "': fls.lck there is not quorvane's lock file\n");
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / "fls.lck")), r.lock_file_left);
        EXPECT_EQ(dir.read("files.bbs"), r.status == 0 ? "A.ZIP a\r\nB.ZIP b\r\n" : "B.ZIP b\r\nA.ZIP a\r\n");
        if (r.status != 0 && !fs::is_symlink(dir.path() / "fls.lck")) {
            EXPECT_EQ(dir.read("fls.lck"), "mine");
        }
    }
}

}  // namespace
}  // namespace quorvane::testing
