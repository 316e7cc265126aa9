// The binary when the kernel's lease-break time runs out before a run can
// answer a break: a run stopped for longer (job control, a debugger, a
// frozen container) lets a writer go on while the list is still in use.
// The time is lowered to a second for these tests, and put back after:
// they run on their own, so no other test meets the lowered time. (A test
// process killed in between leaves it lowered: a held run is ended after a
// minute, well within the test's time.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "process.h"
#include "scratch_directory.h"

namespace quorvane::testing {
namespace {

constexpr const char* break_time_file = "/proc/sys/fs/lease-break-time";

// Sets the kernel's lease-break time, and puts the old one back at the end.
class lowered_break_time {
public:
    explicit lowered_break_time(const std::string& seconds) {
        std::ifstream in(break_time_file);
        if (!(in >> old_)) return;
        std::ofstream out(break_time_file);
        out << seconds << '\n';
        out.close();
        set_ = static_cast<bool>(out);
    }
    ~lowered_break_time() {
        if (!set_) return;
        std::ofstream out(break_time_file);
        out << old_ << '\n';
    }
    bool set() const { return set_; }

private:
    std::string old_;
    bool set_ = false;
};

std::string make_list(std::size_t n) {
    std::string list = " Test area\r\n";
    for (std::size_t i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07zu.ZIP", (i * 7919) % 10000000);
        list += std::string(name) + "  entry " + std::to_string(i) + " of the test area\r\n";
    }
    return list;
}

// The run is stopped at its copy's first write, after the list was read
// and while its entries are still to be put into the copy; a writer cuts
// the list and writes a short one, going on once the kernel stops waiting
// for the stopped run. The continued run must not read past the cut (which
// would end it with SIGBUS) nor any byte of the writer's: it starts over
// and sorts the writer's list.
TEST(LeaseBreakTime, WriterLetGoByTheKernelWhileTheRunIsStoppedLosesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // The stop is at each thread's first write, which a path filter would
    // keep to the copy's; but the break thread's waits must be traced too.
    GTEST_SKIP() << "the sanitizers' runtime writes too: the run would not stop at the copy's first write";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "only root may set the kernel's lease-break time";
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "under an emulator the run's breaks are not answered in time";
    lowered_break_time lowered("1");
    if (!lowered.set()) GTEST_SKIP() << "the lease-break time cannot be set here";
    scratch_directory dir;
    dir.write("files.bbs", make_list(40000));
    scratch_directory logs;
    process_options options{dir.path().string(), false};
    options.strace_log = logs / "trace";
    // The first write is the copy's. The thread that answers breaks is held
    // too, a second and a half at the end of each of its waits, so the
    // continued run goes on reading the list before that thread can act.
    options.strace = {"-e", "trace=write,rt_sigtimedwait", "-e", "inject=write:signal=SIGSTOP:when=1",
                      "-e", "inject=rt_sigtimedwait:delay_exit=1500000"};
    const std::string anew = "Z.ZIP  the writer's last\r\nA.ZIP  the writer's first\r\n";
    options.while_stopped = [&] {
        // Waits in the open until the kernel gives up on the stopped run.
        int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, anew.data(), anew.size()), static_cast<ssize_t>(anew.size()));
        ::close(fd);
    };
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    ASSERT_TRUE(got.held);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(dir.read("files.bbs") == "A.ZIP  the writer's first\r\nZ.ZIP  the writer's last\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// The same writer, let go as the run begins to parse the list (stopped at the
// parse's first thread): the list cut under the run's view of its pages makes
// them the stand-in's lines at the first touch, and the parse makes nothing
// of them (an entry a line would not fit in the memory the run is held to);
// the run starts over and sorts the writer's list.
TEST(LeaseBreakTime, ListCutAsTheParseBeginsIsSortedAnewWithoutATableOfTheCutPages) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "only root may set the kernel's lease-break time";
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "under an emulator the run's breaks are not answered in time";
    lowered_break_time lowered("1");
    if (!lowered.set()) GTEST_SKIP() << "the lease-break time cannot be set here";
    constexpr std::size_t memory = 200 << 20;
    scratch_directory dir;
    const std::string list = make_list(600000);
    // The stand-in would make half as many entries as the list has bytes.
    ASSERT_GT(list.size() / 2 * 18, memory);
    dir.write("files.bbs", list);
    scratch_directory logs;
    process_options options{dir.path().string(), false};
    options.address_space_limit = memory;
    // One arena, as in any run held to an address space.
    options.prefix = {"env", "MALLOC_ARENA_MAX=1"};
    options.strace_log = logs / "trace";
    // The list's watch starts the first thread, the parse the second. The
    // thread that answers breaks is held at the end of each of its waits, so
    // the cut is met by the parse first.
    options.strace = {"-e", "trace=clone3,rt_sigtimedwait", "-e", "inject=clone3:signal=SIGSTOP:when=2",
                      "-e", "inject=rt_sigtimedwait:delay_exit=1500000"};
    const std::string anew = "Z.ZIP  the writer's last\r\nA.ZIP  the writer's first\r\n";
    options.while_stopped = [&] {
        int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, anew.data(), anew.size()), static_cast<ssize_t>(anew.size()));
        ::close(fd);
    };
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    ASSERT_TRUE(got.held);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(dir.read("files.bbs") == "A.ZIP  the writer's first\r\nZ.ZIP  the writer's last\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

}  // namespace
}  // namespace quorvane::testing
