// The binary on a real file system under what sysops' machines do: a second
// run, links, permissions, a full standard output, hostile input, kills and
// concurrent uploads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "process.h"
#include "scratch_directory.h"

namespace quorvane::testing {
namespace {

// The lines of a list in text form, sorted: what a rewrite must preserve.
// The end mark (a run of Ctrl-Z, CR and LF bytes at the very end, from its
// first Ctrl-Z) goes, and so do Ctrl-Z bytes that begin a line and a line of
// nothing else; a list without line feeds ends its lines with CR.
std::vector<std::string> lines_of(std::string text) {
    std::size_t tail = text.find_last_not_of("\x1a\r\n");
    if (auto mark = text.find('\x1a', tail == std::string::npos ? 0 : tail + 1); mark != std::string::npos)
        text.resize(mark);
    if (text.find('\n') == std::string::npos) std::replace(text.begin(), text.end(), '\r', '\n');
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin) + 1;
        std::string line = text.substr(begin, end - begin);
        std::size_t marks = line.find_first_not_of('\x1a');
        if (marks > 0 && line[marks] == '\n') line.clear();
        else line.erase(0, marks);
        if (!line.empty()) lines.push_back(line);
        begin = end;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A list of n entries, every fifth with a continuation line, in no order.
std::string make_list(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string list = " Test area\r\n";
    for (std::size_t i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07u.ZIP", static_cast<unsigned>(random() % 10000000));
        list += std::string(name) + "  entry " + std::to_string(i) + " of the test area\r\n";
        if (i % 5 == 0) list += "              | and its second line\r\n";
    }
    return list;
}

TEST(Reliability, SecondRunOnABusyDirectoryTouchesNothing) {
    scratch_directory dir;
    dir.write("files.bbs", "B b\r\nA a\r\n");
    dir.write("fls.bbs", "the first run's copy");
    // The lock a run holds: a write lock on the lock file, which it makes.
    int fd = ::open((dir / "fls.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0);
    process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
    ::close(fd);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "quorvane: cannot lock directory: '" + dir.path().string() +
                           "': another quorvane run is sorting a list there\n");
    EXPECT_EQ(dir.read("fls.bbs"), "the first run's copy");
    EXPECT_EQ(dir.read("files.bbs"), "B b\r\nA a\r\n");
}

TEST(Reliability, PermissionsAndOwnerAreKept) {
    scratch_directory dir;
    dir.write("files.bbs", "B b\r\nA a\r\n");
    ASSERT_EQ(::chmod((dir / "files.bbs").c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "files.bbs").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(run_quorvane({dir / "files.bbs"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat((dir / "files.bbs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(dir.read("files.bbs"), "A a\r\nB b\r\n");
}

TEST(Reliability, SymbolicLinkStaysALink) {
    scratch_directory dir;
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory(dir.path() / "links");
    dir.write("real/files.bbs", "B b\r\nA a\r\n");
    std::filesystem::create_symlink("../real/files.bbs", dir.path() / "links/files.bbs");
    process_result got = run_quorvane({dir / "links/files.bbs"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "links/files.bbs"));
    EXPECT_EQ(dir.read("real/files.bbs"), "A a\r\nB b\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "real/fls.bbs"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "links/fls.bbs"));
}

TEST(Reliability, ListThatIsNoRegularFileIsRefusedWithoutHanging) {
    scratch_directory dir;
    ASSERT_EQ(::mkfifo((dir / "files.bbs").c_str(), 0600), 0);
    process_result got = run_quorvane({dir / "files.bbs"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: cannot read list: '" + (dir / "files.bbs") + "': not a regular file\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

TEST(Reliability, FullStandardOutputStillSortsTheList) {
    scratch_directory dir;
    dir.write("files.bbs", "MISSING.ZIP m\r\nA a\r\n");
    process_result got = run_quorvane({dir / "files.bbs", "d"}, {dir.path().string(), true, "/dev/full"});
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.err, "quorvane: cannot write: 'standard output': No space left on device\n");
    EXPECT_EQ(dir.read("files.bbs"), "A a\r\nMISSING.ZIP m\r\n");
}

TEST(Reliability, HostileInputLosesNoByte) {
    std::string binary;
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) binary += static_cast<char>(random() % 256 == 26 ? 0 : random() % 256);
    struct row {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"NUL bytes", std::string("B\0B x\nA\0 y\n\0\0\n", 13)},
        {"invalid UTF-8 and bytes above 127", "\xff\xfe x\n\xc3\x28 y\n\x80\x81\n\xe2\x82 z\n"},
        {"nothing but continuation lines", "  one\n\ttwo\n|three\n+four\n\n"},
        {"lone carriage returns", "B\rB x\r\rA y\r\n\r"},
        {"a binary file", binary},
        {"one line of 100 MB", "Z.ZIP " + std::string(100 << 20, 'x') + "\nA.ZIP short\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", r.bytes);
        process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
        EXPECT_EQ(got.status, 0) << got.err;
        std::string after = dir.read("files.bbs");
        EXPECT_TRUE(lines_of(after) == lines_of(r.bytes));
        // Every line ends in CR LF and nothing else carries a carriage return.
        EXPECT_EQ(std::count(after.begin(), after.end(), '\r'), std::count(after.begin(), after.end(), '\n'));
        // A second run changes nothing.
        EXPECT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
        EXPECT_TRUE(dir.read("files.bbs") == after);
    }
}

// A list of tens of megabytes is read in pieces side by side and written in
// slices: a sorted list, every line different, must come out byte for byte
// as it went in (with CR LF lines), or a piece went to the wrong place.
TEST(Reliability, LargeSortedListComesOutByteForByte) {
    std::string crlf, lf;
    for (int i = 0; i < 500000; ++i) {
        char line[96];
        int n = std::snprintf(line, sizeof line, "F%07d.ZIP  entry %d of a list read in pieces", i, i);
        crlf.append(line, static_cast<std::size_t>(n)).append("\r\n");
        lf.append(line, static_cast<std::size_t>(n)).append("\n");
        if (i % 5 == 0) {
            crlf += "              | more about it\r\n";
            lf += "              | more about it\n";
        }
    }
    ASSERT_GT(lf.size(), 24u << 20);  // three pieces of 8 MB or more
    struct row {
        const char* name;
        const std::string& list;
    } rows[] = {{"CR LF lines", crlf}, {"LF lines", lf}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", r.list);
        process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(dir.read("files.bbs") == crlf);
    }
}

// The replaced list of a large run is closed by a process of its own after
// the run, so that freeing its blocks does not hold the run up: that process
// must hold nothing a next run needs. Runs one right after the other all get
// the directory's lock and sort.
TEST(Reliability, RunsOneAfterTheOtherOnALargeListAllGetTheLock) {
    scratch_directory dir;
    const std::string list = make_list(400000, 11);
    ASSERT_GT(list.size(), 16u << 20);  // large enough to be let go that way
    dir.write("files.bbs", list);
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
        ASSERT_EQ(got.status, 0) << got.err;
    }
    EXPECT_EQ(lines_of(dir.read("files.bbs")), lines_of(list));
}

// A list of two parts' size has a ring of four slices, fewer than a write
// takes at once when they are ready in a row. One entry of 12,000 short
// description lines takes its slice long to put together, while the other
// thread fills the rest of the ring, and the writes, traced, take their time:
// the writing then finds the whole ring ready. The copy still holds each
// slice once, in order.
TEST(Reliability, ListWithASmallRingOfSlicesIsWrittenWhole) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    const int entries = 200000, long_one = 100000;
    std::string description;
    for (int i = 0; i < 12000; ++i) description += " |" + std::to_string(i) + "\r\n";
    auto numbered = [&](int first, int step) {
        std::string list;
        for (int i = first, count = entries; count-- > 0; i += step) {
            char line[80];
            int n = std::snprintf(line, sizeof line, "F%07d.ZIP  entry %d, one of two parts' worth\r\n", i, i);
            list.append(line, static_cast<std::size_t>(n));
            if (i == long_one) list += description;
        }
        return list;
    };
    const std::string list = numbered(entries - 1, -1), sorted = numbered(0, 1);
    ASSERT_GT(list.size(), 8u << 20);  // two parts
    ASSERT_LT(list.size(), 12u << 20);  // not three
    scratch_directory dir;
    process_options options{dir.path().string(), false};
    options.strace = {"-P", (std::filesystem::canonical(dir.path()) / "fls.bbs").string(), "-e", "trace=writev"};
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        dir.write("files.bbs", list);
        process_result got = run_quorvane({dir / "files.bbs"}, options);
        ASSERT_EQ(got.status, 0) << got.err;
        ASSERT_TRUE(dir.read("files.bbs") == sorted);
    }
}

// When no thread can be started, the calling thread reads, sorts and writes
// a large list alone, with the same result.
TEST(Reliability, NoThreadToBeHadStillSortsALargeList) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (quorvane_command().size() > 1)
        GTEST_SKIP() << "under an emulator the failed clone is the emulator's own, which qemu-user does not survive";
    std::string list;
    for (int i = 450000; i-- > 0;) {
        char line[80];
        int n = std::snprintf(line, sizeof line, "F%07d.ZIP  entry %d, the list read and sorted alone\r\n", i, i);
        list.append(line, static_cast<std::size_t>(n));
    }
    ASSERT_GT(list.size(), 24u << 20);  // pieces to read and parts to sort, where threads can be had
    scratch_directory dir;
    dir.write("files.bbs", list);
    process_options options{dir.path().string(), false};
    options.strace = {"-f", "-e", "trace=clone,clone3", "-e", "inject=clone,clone3:error=EAGAIN"};
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    EXPECT_EQ(got.status, 0) << got.err;
    std::string sorted;
    for (int i = 0; i < 450000; ++i) {
        char line[80];
        int n = std::snprintf(line, sizeof line, "F%07d.ZIP  entry %d, the list read and sorted alone\r\n", i, i);
        sorted.append(line, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(dir.read("files.bbs") == sorted);
}

TEST(Reliability, ListTooLargeForMemoryIsReportedAndKept) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#endif
    process_options options{"", false};
    options.address_space_limit = 48 << 20;
    if (!address_space_limit_holds(options.address_space_limit))
        GTEST_SKIP() << "an address-space limit does not hold a process here (qemu-user ignores the limit "
                        "its guest sets), so the run cannot be held to 48 MB";
    scratch_directory dir;
    const std::string list = make_list(900000, 6);  // about 60 MB
    dir.write("files.bbs", list);
    options.directory = dir.path().string();
    // The message names the list, also when an option stands before it.
    for (std::vector<std::string> args : {std::vector<std::string>{dir / "files.bbs"}, {"-d", "--", dir / "files.bbs"}}) {
        SCOPED_TRACE(args[0]);
        process_result got = run_quorvane(args, options);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "quorvane: cannot sort list: '" + (dir / "files.bbs") + "': not enough memory\n");
        EXPECT_TRUE(dir.read("files.bbs") == list);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
}

// A list over 2 GB, sparse on disk so that it takes no room. A 32-bit build
// cannot hold it and says so; a 64-bit one is held to an address space too
// small for it. Either way one clear message and status 1, never a crash, and
// the list is kept with no copy left.
TEST(Reliability, ListOver2GBIsRefusedClearlyWhereItCannotBeHeld) {
    const std::string head = "B.ZIP b\r\nA.ZIP a\r\n";
    constexpr off_t size = off_t{3} << 30;
    process_options options{"", false};
    std::string reason = "cannot read list: '%': too large for this system's address space";
    if (sizeof(void*) > 4) {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#endif
        options.address_space_limit = std::size_t{1} << 30;
        if (!address_space_limit_holds(options.address_space_limit))
            GTEST_SKIP() << "a 64-bit build reads a 3 GB list whole, and here an address-space limit does not "
                            "hold it back (qemu-user ignores the limit its guest sets): the run would take 3 GB "
                            "of memory and 3 GB of disk";
        reason = "cannot sort list: '%': not enough memory";
    }
    scratch_directory dir;
    dir.write("files.bbs", head);
    ASSERT_EQ(::truncate((dir / "files.bbs").c_str(), size), 0);
    options.directory = dir.path().string();
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    EXPECT_EQ(got.status, 1);
    reason.replace(reason.find('%'), 1, dir / "files.bbs");
    EXPECT_EQ(got.err, "quorvane: " + reason + "\n");
    struct stat st;
    ASSERT_EQ(::stat((dir / "files.bbs").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    std::string start(head.size(), '\0');
    std::ifstream((dir / "files.bbs"), std::ios::binary).read(start.data(), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, head);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// On a 32-bit system a list of 270 MB of two-byte lines has more entries
// than one block of memory can index: a clear message, not a crash.
TEST(Reliability, MoreEntriesThanOneBlockCanIndexAreReportedAndKept) {
    if (sizeof(void*) > 4)
        GTEST_SKIP() << "a 64-bit build can index more entries than any memory holds; only a 32-bit one runs out "
                        "of addresses first";
    // Past what a vector of entries can hold in a 32-bit address space; an
    // entry there is 16 bytes (a 12-byte key and a 4-byte offset, unpadded).
    constexpr std::size_t lines = (std::size_t{1} << 31) / 16 + 1000;
    std::string list;
    list.reserve(2 * lines);
    for (std::size_t i = 0; i < lines; ++i) list += i % 2 ? "B\n" : "A\n";
    scratch_directory dir;
    dir.write("files.bbs", list);
    process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: cannot sort list: '" + (dir / "files.bbs") + "': not enough memory\n");
    EXPECT_TRUE(dir.read("files.bbs") == list);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// Past the file-size limit (ulimit -f) a write fails like one on a full disk:
// no signal, the list left as it was and the copy removed.
TEST(Reliability, FileSizeLimitIsReportedAsAWriteError) {
    const std::string list = make_list(5000, 8);  // about 300 KB
    for (const char* letter : {"a", "d"}) {
        for (std::size_t limit : {std::size_t{1}, std::size_t{100} << 10, list.size() - 10}) {
            SCOPED_TRACE(std::string(letter) + " " + std::to_string(limit));
            scratch_directory dir;
            dir.write("files.bbs", list);
            process_options options{dir.path().string(), false};
            options.file_size_limit = limit;
            process_result got = run_quorvane({dir / "files.bbs", letter}, options);
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err, "quorvane: cannot write temporary copy: '" + (dir / "fls.bbs") + "': File too large\n");
            EXPECT_TRUE(dir.read("files.bbs") == list);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
        }
    }
}

// A list with one huge entry that the name order puts second: on a machine
// with more than one core its slice is put together on a worker thread,
// whose buffer grows past the memory there is. The failure reaches the
// driver as on the main thread. The lines end in LF alone, so the entry's
// line goes out in two pieces, the CR LF after it doubling the buffer (a CR
// LF list would go out in one copy of its own size, which fits).
TEST(Reliability, MemoryRunningOutOnAWorkerThreadIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#endif
    // Only with eight parts of the copy put together side by side does this
    // limit run out on a thread of the pool; with fewer cores the run needs
    // less and sorts the list. ShortOfMemory.RunningOutOnAThreadOfThePoolIsReported
    // makes memory run out there on any machine.
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) < 8)
        GTEST_SKIP() << "the process may use " << CPU_COUNT(&cores) << " cores, and this limit runs out on a "
                     << "thread of the pool only with 8";
    scratch_directory dir;
    const std::string list = "Z.ZIP " + std::string(64 << 20, 'x') + "\nA.ZIP small\n";
    dir.write("files.bbs", list);
    process_options options{dir.path().string(), false};
    options.address_space_limit = 200 << 20;
    if (!address_space_limit_holds(options.address_space_limit))
        GTEST_SKIP() << "an address-space limit does not hold a process here (qemu-user ignores it)";
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.err, "quorvane: cannot write temporary copy: '" + (dir / "fls.bbs") + "': not enough memory\n");
    EXPECT_TRUE(dir.read("files.bbs") == list);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// Under any limit on memory a run either sorts the list or says it has not
// enough memory and leaves it: never a signal, never an abort.
TEST(Reliability, ShortMemoryEitherSortsOrSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#endif
    if (!address_space_limit_holds(std::size_t{32} << 20))
        GTEST_SKIP() << "an address-space limit does not hold a process here (qemu-user ignores it)";
    struct row {
        const char* name;
        std::string list;
        std::vector<std::string> args;
    } rows[] = {
        {"many entries", make_list(900000, 9), {"files.bbs"}},
        {"one huge entry", "Z.ZIP " + std::string(64 << 20, 'x') + "\r\nA.ZIP small\r\n", {"files.bbs"}},
        {"newest first", make_list(100000, 10), {"files.bbs", "d"}},
    };
    for (const row& r : rows) {
        scratch_directory dir;
        dir.write("files.bbs", r.list);
        ASSERT_EQ(run_quorvane(r.args, {dir.path().string(), false}).status, 0);
        const std::string sorted = dir.read("files.bbs");
        int sorts = 0, short_of_memory = 0;
        for (std::size_t megabytes = 32; megabytes <= 512; megabytes += 48) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(megabytes) + " MB");
            dir.write("files.bbs", r.list);
            process_options options{dir.path().string(), false};
            options.address_space_limit = megabytes << 20;
            process_result got = run_quorvane(r.args, options);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
            if (got.status == 0) {
                ++sorts;
                EXPECT_TRUE(dir.read("files.bbs") == sorted);
                continue;
            }
            ++short_of_memory;
            EXPECT_EQ(got.status, 1) << got.err;
            EXPECT_EQ(got.err.rfind("quorvane: ", 0), 0u) << got.err;
            EXPECT_TRUE(got.err.size() > 20 && got.err.substr(got.err.size() - 20) == ": not enough memory\n") << got.err;
            EXPECT_TRUE(dir.read("files.bbs") == r.list);
        }
        std::printf("%s: %d limits sorted, %d said not enough memory\n", r.name, sorts, short_of_memory);
    }
}

// Kills runs on a large list at spread-out moments: the list is always either
// the old one or the complete new one, and the next run cleans up after the
// killed one.
// Starts a run with its output thrown away and gives its process id, for a
// test to kill it at a moment of its choosing and wait for it.
pid_t start_run(std::vector<std::string> args) {
    std::vector<std::string> command = quorvane_command();
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

TEST(Reliability, KilledRunsLeaveTheOldOrTheNewList) {
    scratch_directory dir;
    const std::string old_list = make_list(150000, 1);
    dir.write("files.bbs", old_list);
    ASSERT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
    const std::string new_list = dir.read("files.bbs");

    auto started = std::chrono::steady_clock::now();
    dir.write("files.bbs", old_list);
    ASSERT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
    auto full_run = std::chrono::steady_clock::now() - started;

    std::mt19937 random(11);
    int kills = 0, old_seen = 0, new_seen = 0;
    for (int round = 0; round < 40; ++round) {
        dir.write("files.bbs", old_list);
        pid_t pid = start_run({dir / "files.bbs"});
        auto delay = full_run * (random() % 1000) / 1000;
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++kills;
        // A run that finished before its kill came says the timed run was
        // slower than this one (a busy machine): aim the next kills earlier.
        else full_run = full_run * 3 / 4;

        std::string after = dir.read("files.bbs");
        ASSERT_TRUE(after == old_list || after == new_list) << "round " << round;
        (after == old_list ? old_seen : new_seen)++;
        ASSERT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
        ASSERT_TRUE(dir.read("files.bbs") == new_list);
        ASSERT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
    std::printf("killed %d runs: %d left the old list, %d the new one\n", kills, old_seen, new_seen);
    EXPECT_GT(kills, 10);  // most runs are still under way when the kill comes
}

// Newest first on a list whose files all exist, killed at spread-out
// moments: the list is the old one or the finished newest-first one, never
// the name order, and the next run finishes the job.
TEST(Reliability, KilledNewestFirstRunsLeaveTheOldOrTheFinishedList) {
    scratch_directory dir;
    std::mt19937 random(13);
    std::string old_list;
    for (int i = 0; i < 20000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05d.ZIP", (i * 7919) % 20000);
        old_list += std::string(name) + "  entry " + std::to_string(i) + "\r\n";
        if (i % 6 == 0) old_list += "   | more about it\r\n";
        dir.write(name, "");
        auto when = std::chrono::sys_seconds(std::chrono::seconds(700000000 + random() % 100000000));
        std::filesystem::last_write_time(dir.path() / name, std::filesystem::file_time_type::clock::from_sys(when));
    }
    dir.write("files.bbs", old_list);
    ASSERT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
    const std::string name_order = dir.read("files.bbs");
    auto started = std::chrono::steady_clock::now();
    dir.write("files.bbs", old_list);
    ASSERT_EQ(run_quorvane({dir / "files.bbs", "d"}, {dir.path().string(), false}).status, 0);
    auto full_run = std::chrono::steady_clock::now() - started;
    const std::string finished = dir.read("files.bbs");
    ASSERT_NE(finished, name_order);

    int kills = 0, old_seen = 0, finished_seen = 0;
    for (int round = 0; round < 30; ++round) {
        dir.write("files.bbs", old_list);
        pid_t pid = start_run({dir / "files.bbs", "d"});
        std::this_thread::sleep_for(full_run * (random() % 1000) / 1000);
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++kills;
        else full_run = full_run * 3 / 4;  // aim earlier, as above

        std::string after = dir.read("files.bbs");
        ASSERT_TRUE(after == old_list || after == finished) << "round " << round;
        (after == old_list ? old_seen : finished_seen)++;
        ASSERT_EQ(run_quorvane({dir / "files.bbs", "d"}, {dir.path().string(), false}).status, 0);
        ASSERT_TRUE(dir.read("files.bbs") == finished);
        ASSERT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
    std::printf("killed %d newest-first runs: %d left the old list, %d the finished one\n", kills, old_seen,
                finished_seen);
    EXPECT_GT(kills, 5);
}

// Runs a shell command line; returns its exit status, or 128 + the signal.
int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A newest-first run on a list whose files exist, with an error (EIO) or a
// kill injected by strace at each call the program makes, in turn: the
// status tells which list is on disk, a failure says why in one line, no
// copy stays, and the next run finishes the job. A failure injected into
// the loader's calls, before the program starts, ends it with 127 and leaves
// everything as it was.
TEST(Reliability, ErrorOrKillAtEveryCallOfANewestFirstRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer cannot run under strace";
#endif
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "under an emulator strace would count the emulator's calls";
    scratch_directory dir;
    std::string old_list = " Area\r\n";
    for (int i = 0; i < 24; ++i) {
        char name[16], on_disk[16];
        std::snprintf(name, sizeof name, "F%02d.ZIP", (i * 7) % 24);
        // Every third file is on disk in lower case, for the case-folding lookup.
        std::snprintf(on_disk, sizeof on_disk, i % 3 ? "F%02d.ZIP" : "f%02d.zip", (i * 7) % 24);
        old_list += std::string(name) + "  entry " + std::to_string(i) + "\r\n";
        if (i % 5 == 0) old_list += "   | more\r\n";
        dir.write(on_disk, "");
        auto when = std::chrono::sys_seconds(std::chrono::seconds(700000000 + (i * 7919) % 1000000));
        std::filesystem::last_write_time(dir.path() / on_disk, std::filesystem::file_time_type::clock::from_sys(when));
    }
    old_list += "GONE.ZIP  not there\r\n";
    const std::string list = dir / "files.bbs", out = dir / "out", err = dir / "err", counts = dir / "counts";
    const std::string run = quoted(quorvane_binary()) + " " + quoted(list) + " d >" + quoted(out) + " 2>" + quoted(err);
    dir.write("files.bbs", old_list);
    ASSERT_EQ(shell(run), 0);
    const std::string finished = dir.read("files.bbs");
    ASSERT_NE(finished, old_list);
    dir.write("files.bbs", old_list);
    ASSERT_EQ(shell("strace -qq -f -c -o " + quoted(counts) + " " + run), 0);

    // The calls quorvane itself makes (the loader makes some of them too).
    const std::vector<std::string> calls = {"chdir", "openat", "flock", "getdents64", "newfstatat", "statx", "read",
                                            "close", "fchown", "fchmod", "write", "writev", "fsync", "sync_file_range",
                                            "rename", "renameat2", "unlink", "unlinkat", "madvise"};
    std::map<std::string, int> made;
    {
        std::istringstream table(dir.read("counts"));
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() >= 5 && std::isdigit(static_cast<unsigned char>(f[0][0])))
                made[f.back()] = std::atoi(f[3].c_str());
        }
    }
    int cases = 0;
    for (const std::string& call : calls) {
        if (!made.count(call)) continue;
        for (int nth = 1; nth <= made[call]; ++nth) {
            for (const char* how : {"error=EIO", "signal=KILL"}) {
                SCOPED_TRACE(call + " #" + std::to_string(nth) + " " + how);
                ++cases;
                dir.write("files.bbs", old_list);
                int status = shell("strace -qq -f -o /dev/null -e inject=" + call + ":" + how + ":when=" +
                                   std::to_string(nth) + " " + run);
                const std::string after = dir.read("files.bbs"), message = dir.read("err");
                // Only the replaced list that could not be removed stays, and is said so.
                const bool old_left = status == 3 && message.rfind("quorvane: cannot remove the replaced list: ", 0) == 0;
                EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs") && status < 128 && !old_left);
                if (status == 128 + SIGKILL) {
                    EXPECT_TRUE(after == old_list || after == finished);
                } else if (status == 0 || status == 3) {
                    EXPECT_TRUE(after == finished);
                    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), status == 3 ? 1 : 0) << message;
                } else if (status == 1 || status == 2) {
                    EXPECT_TRUE(after == old_list);
                    EXPECT_EQ(message.rfind("quorvane: ", 0), 0u) << message;
                    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
                } else {
                    EXPECT_EQ(status, 127) << message;
                    EXPECT_NE(message.find("error while loading shared libraries"), std::string::npos) << message;
                    EXPECT_TRUE(after == old_list);
                }
                // The next run recovers: it removes a copy left by a kill and sorts.
                EXPECT_EQ(shell(run), 0);
                EXPECT_TRUE(dir.read("files.bbs") == finished);
                EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
            }
        }
    }
    std::printf("%d calls failed or killed in turn\n", cases);
    EXPECT_GT(cases, 100);
}

// Two runs at once on one list, many times over: each run either sorts it
// or says the directory is busy, and no line is lost.
TEST(Reliability, TwoRunsAtOnce) {
    scratch_directory dir;
    const std::string list = make_list(20000, 2);
    int busy = 0;
    for (int round = 0; round < 20; ++round) {
        dir.write("files.bbs", list);
        process_result first, second;
        std::thread a([&] { first = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}); });
        std::thread b([&] { second = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}); });
        a.join();
        b.join();
        for (const process_result* r : {&first, &second}) {
            ASSERT_TRUE(r->status == 0 || r->status == 2) << r->err;
            if (r->status == 2) ++busy;
        }
        ASSERT_TRUE(first.status == 0 || second.status == 0);
        ASSERT_TRUE(lines_of(dir.read("files.bbs")) == lines_of(list));
        ASSERT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
    std::printf("%d of 40 runs found the directory busy\n", busy);
}

// An upload appended while a run is held at a known point is never lost.
// Before the rename the run holds its lease on the list, so the uploader's
// open waits until the run, continued, lets it go; the run then leaves that
// copy and sorts the list again with the upload in it. After the rename the
// upload lands in the sorted list. The run is held by a SIGSTOP that strace
// injects at the nth call of a system call, and continued once the upload
// has been started (before the rename: the uploader waits in a thread of
// its own, since a stopped run cannot answer the lease's break).
TEST(Reliability, UploadDuringARunIsKept) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (quorvane_command().size() > 1)
        GTEST_SKIP() << "under an emulator a run held by strace does not answer the lease's break in time";
    const std::string list = make_list(2000, 3);
    const std::string upload = "UPLOAD.ZIP  just uploaded\r\n";
    std::string sorted, sorted_with_upload;
    {
        scratch_directory dir;
        dir.write("files.bbs", list);
        ASSERT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
        sorted = dir.read("files.bbs");
        dir.write("files.bbs", list + upload);
        ASSERT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
        sorted_with_upload = dir.read("files.bbs");
    }
    // The run stops right after its first call of this on this file (the
    // copy, or the directory itself), counting no call on any other file.
    struct row {
        const char* name;
        std::string call;
        std::string file;
        std::string after;
    } rows[] = {
        {"held at the first write of the copy", "write", "fls.bbs", sorted_with_upload},
        {"held after the copy is flushed, before the list is looked at again", "fsync", "fls.bbs",
         sorted_with_upload},
        {"held after the rename, at the directory's flush", "fsync", "", sorted + upload},
    };
    scratch_directory logs;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", list);
        process_options options{dir.path().string(), false};
        const std::filesystem::path real = std::filesystem::canonical(dir.path());
        options.strace = {"-P", (r.file.empty() ? real : real / r.file).string(), "-e", "trace=" + r.call,
                          "-e", "inject=" + r.call + ":signal=SIGSTOP:when=1"};
        options.strace_log = logs / "trace";
        std::thread uploader;
        std::atomic<pid_t> uploader_thread{0};
        std::atomic<bool> uploaded{false};
        options.while_stopped = [&] {
            uploader = std::thread([&] {
                uploader_thread = ::gettid();
                int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                EXPECT_GE(fd, 0);
                if (fd >= 0) {
                    EXPECT_EQ(::write(fd, upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
                    ::close(fd);
                }
                uploaded = true;
            });
            // The run goes on once the uploader is held in its open by the
            // run's lease, as the kernel shows in the thread's syscall file,
            // or is done (after the rename nothing holds it): a minute at most,
            // a bound only a machine that keeps the thread off the processor
            // that long reaches.
            const std::string in_open = std::to_string(SYS_openat) + " ";
            for (int i = 0; i < 6000 && !uploaded; ++i) {
                if (pid_t thread = uploader_thread) {
                    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
                    std::string line;
                    std::getline(syscall, line);
                    if (line.rfind(in_open, 0) == 0) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        process_result got = run_quorvane({dir / "files.bbs"}, options);
        if (uploader.joinable()) uploader.join();
        ASSERT_TRUE(got.held);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_TRUE(dir.read("files.bbs") == r.after);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
}

// A list in order keeps its file: the same inode, last-write and change
// times, permission bits and extended attributes, and no fls.bbs meanwhile;
// one out of order is replaced. In both orders.
TEST(Reliability, ListInOrderKeepsItsFileAndItsTimes) {
    const std::string by_name = make_list(20000, 4);
    std::string newest_first;
    struct row {
        const char* name;
        std::vector<std::string> letter;
        bool in_order;
    } rows[] = {
        {"by name, in order", {}, true},
        {"by name, out of order", {}, false},
        {"newest first, in order", {"d"}, true},
        {"newest first, out of order", {"d"}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        const std::string list = dir / "files.bbs";
        // In order: the list as a run in that order writes it (no file is
        // named, so newest first keeps the name order).
        dir.write("files.bbs", by_name);
        std::vector<std::string> args = {list};
        args.insert(args.end(), r.letter.begin(), r.letter.end());
        if (r.in_order) {
            ASSERT_EQ(run_quorvane(args, {dir.path().string(), false}).status, 0);
        }
        const std::string before = dir.read("files.bbs");
        ASSERT_EQ(::chmod(list.c_str(), 0640), 0);
        const struct timespec old[2] = {{794052000, 0}, {794052000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, list.c_str(), old, 0), 0);
        const bool attributes = ::setxattr(list.c_str(), "user.area", "utils", 5, 0) == 0;
        struct stat was;
        ASSERT_EQ(::stat(list.c_str(), &was), 0);
        // The ctime ticks in the file system's clock: a change made now would
        // show even where that is coarse.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        process_result got = run_quorvane(args, {dir.path().string()});
        EXPECT_EQ(got.status, 0) << got.err;
        struct stat now;
        ASSERT_EQ(::stat(list.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino == was.st_ino, r.in_order);
        EXPECT_EQ(now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec, r.in_order);
        EXPECT_EQ(now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec, r.in_order);
        EXPECT_EQ(now.st_mode & 07777, 0640u);
        if (attributes) {
            char value[16] = {};
            EXPECT_EQ(::getxattr(list.c_str(), "user.area", value, sizeof value), 5);
            EXPECT_STREQ(value, "utils");
        }
        EXPECT_EQ(dir.read("files.bbs") == before, r.in_order);
        EXPECT_EQ(got.terminal.empty(), r.in_order && r.letter.empty());
        EXPECT_EQ(dir.files().size(), 1u);
    }
}

// An upload made while a run looks at a list it would leave alone, held
// there by strace at its last look at the list: the run starts over, as it
// would before a rename, and sorts the upload into place.
TEST(Reliability, UploadWhileAnOrderedListIsLookedAtIsSortedIn) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (quorvane_command().size() > 1)
        GTEST_SKIP() << "under an emulator a run held by strace does not answer the lease's break in time";
    const std::string upload = "F5000000.ZIP  just uploaded\r\n";
    for (const char* letter : {"a", "d"}) {
        SCOPED_TRACE(letter);
        scratch_directory dir;
        dir.write("files.bbs", make_list(2000, 9));
        ASSERT_EQ(run_quorvane({dir / "files.bbs", letter}, {dir.path().string(), false}).status, 0);
        const std::string sorted = dir.read("files.bbs");
        dir.write("files.bbs", sorted + upload);
        ASSERT_EQ(run_quorvane({dir / "files.bbs", letter}, {dir.path().string(), false}).status, 0);
        const std::string sorted_with_upload = dir.read("files.bbs");
        ASSERT_NE(sorted_with_upload, sorted + upload);
        dir.write("files.bbs", sorted);

        scratch_directory logs;
        process_options options{dir.path().string(), false};
        // The list's name is looked up by the link walk, its open file
        // described twice by the read, and the name looked up a fourth time
        // just before the list is left as it is.
        options.strace = {"-P", "files.bbs", "-e", "trace=newfstatat", "-e", "inject=newfstatat:signal=SIGSTOP:when=4"};
        options.strace_log = logs / "trace";
        std::thread uploader;
        std::atomic<pid_t> uploader_thread{0};
        std::atomic<bool> uploaded{false};
        options.while_stopped = [&] {
            uploader = std::thread([&] {
                uploader_thread = ::gettid();
                int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                EXPECT_GE(fd, 0);
                if (fd >= 0) {
                    EXPECT_EQ(::write(fd, upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
                    ::close(fd);
                }
                uploaded = true;
            });
            // The run goes on once the uploader is held in its open by the
            // run's lease, as the kernel shows in the thread's syscall file,
            // or is done (where no lease holds it): at most 5 s.
            const std::string in_open = std::to_string(SYS_openat) + " ";
            for (int i = 0; i < 500 && !uploaded; ++i) {
                if (pid_t thread = uploader_thread) {
                    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
                    std::string line;
                    std::getline(syscall, line);
                    if (line.rfind(in_open, 0) == 0) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        process_result got = run_quorvane({dir / "files.bbs", letter}, options);
        if (uploader.joinable()) uploader.join();
        ASSERT_TRUE(got.held);
        EXPECT_TRUE(uploaded);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(dir.read("files.bbs") == sorted_with_upload);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
}

// Write failures in the system's own write calls: a write that stops short
// at a file-size limit and then fails, and a full disk injected by strace at
// the first write and at a later one. A large list's slices go out several
// in one call (writev): the same there. Each leaves the list as it was.
TEST(Reliability, WriteFailuresLeaveTheList) {
    const std::string small = make_list(4560, 8);  // about 228,000 bytes: a header and one slice
    ASSERT_GT(small.size(), 200000u);
    const std::string large = make_list(200000, 8);  // parts written side by side
    ASSERT_GT(large.size(), 8u << 20);
    const std::string huge = make_list(400000, 8);  // its first half flushed while the rest is written
    ASSERT_GT(huge.size(), 16u << 20);
    // strace counts only the writes to the copy (the sanitizers' runtime
    // writes too).
    struct row {
        const char* name;
        const std::string& list;
        std::size_t file_size_limit;
        const char* call;
        const char* nth_fails;
        const char* reason;
        const char* what = "cannot write temporary copy";
        const char* injected = "ENOSPC";
        // For the slices: where the same slice goes out in a write of its
        // own, as it does when the process has one core (the header's write
        // first).
        const char* nth_write = nullptr;
    } rows[] = {
        {"a short write at a file-size limit, then no room", small, 102400, "write", nullptr, "File too large"},
        {"a full disk at the first write", small, 0, "write", "1", "No space left on device"},
        {"a full disk after the header was written", small, 0, "write", "2", "No space left on device"},
        {"several slices: a short write at a file-size limit, then no room", large, 3u << 20, "writev", nullptr,
         "File too large"},
        {"several slices: a full disk at the first of them", large, 0, "writev", "1", "No space left on device",
         "cannot write temporary copy", "ENOSPC", "2"},
        {"several slices: a full disk later on", large, 0, "writev", "3", "No space left on device",
         "cannot write temporary copy", "ENOSPC", "4"},
        // The system tells of a lost write once: to the early flush, not to
        // the final one.
        {"a large copy: a disk error in the flush of its first half", huge, 0, "fdatasync", "1",
         "Input/output error", "cannot flush temporary copy", "EIO"},
    };
    int skipped = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.nth_fails && !strace_can_trace()) {
            ++skipped;
            continue;
        }
        scratch_directory dir;
        dir.write("files.bbs", r.list);
        process_options options{dir.path().string(), false};
        options.file_size_limit = r.file_size_limit;
        if (r.nth_fails) {
            options.strace = {"-P", (std::filesystem::canonical(dir.path()) / "fls.bbs").string(), "-e",
                              std::string("trace=") + r.call + (r.nth_write ? ",write" : ""), "-e",
                              std::string("inject=") + r.call + ":error=" + r.injected + ":when=" + r.nth_fails};
            if (r.nth_write)
                options.strace.insert(options.strace.end(),
                                      {"-e", std::string("inject=write:error=") + r.injected + ":when=" + r.nth_write});
        }
        process_result got = run_quorvane({dir / "files.bbs"}, options);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, std::string("quorvane: ") + r.what + ": '" + (dir / "fls.bbs") + "': " + r.reason + "\n");
        EXPECT_TRUE(dir.read("files.bbs") == r.list);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
    if (skipped) GTEST_SKIP() << skipped << " rows need strace, which is missing or may not trace here";
}

// A lock file that refused the run's open and was gone when looked for (a
// run of another user that ended just then) is no reason to go on without a
// lock in a directory the runner may write: the open is made again, and the
// run holds the lock file it makes then.
TEST(Reliability, ALockFileGoneAfterARefusedOpenIsMadeAgain) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    scratch_directory dir, logs;
    dir.write("files.bbs", "B b\r\nA a\r\n");
    process_options options{dir.path().string(), false};
    // The lock file is opened by its name in the directory.
    options.strace = {"-P", "fls.lck", "-e", "trace=openat", "-e", "inject=openat:error=EACCES:when=1"};
    options.strace_log = logs / "trace";
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(dir.read("files.bbs"), "A a\r\nB b\r\n");
    int refused = 0, made = 0;
    std::ifstream trace(logs / "trace");
    for (std::string line; std::getline(trace, line);) {
        if (line.find("openat(") == std::string::npos || line.find("O_CREAT") == std::string::npos) continue;
        if (line.find("EACCES") != std::string::npos) ++refused;
        else if (line.find(") = ") != std::string::npos && line.find("= -1") == std::string::npos) ++made;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(made, 1) << "the run went on without its lock file";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.lck"));
}

// What a power cut must not undo: the copy reaches the disk before it is
// renamed over the list, and the rename reaches it after, as the system calls
// show.
TEST(Reliability, CopyIsFlushedBeforeTheRenameAndTheDirectoryAfter) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
    scratch_directory dir, logs;
    dir.write("files.bbs", "B b\r\nA a\r\n");
    process_options options{dir.path().string(), false};
    options.strace = {"-y", "-e", "trace=/^(f(data)?sync|rename(at2?)?)$"};
    options.strace_log = logs / "trace";
    ASSERT_EQ(run_quorvane({dir / "files.bbs"}, options).status, 0);
    EXPECT_EQ(dir.read("files.bbs"), "A a\r\nB b\r\n");

    const std::string real = std::filesystem::canonical(dir.path()).string();
    std::vector<std::string> steps;
    std::ifstream trace(logs / "trace");
    for (std::string line; std::getline(trace, line);) {
        if (line.find("sync(") != std::string::npos && line.find("<" + real + "/fls.bbs>") != std::string::npos)
            steps.push_back("flush copy");
        else if (line.find("sync(") != std::string::npos && line.find("<" + real + ">") != std::string::npos)
            steps.push_back("flush directory");
        else if (line.find("rename") != std::string::npos && line.find("\"fls.bbs\", ") != std::string::npos &&
                 line.find("\"files.bbs\"") != std::string::npos)
            steps.push_back("rename");
        else
            steps.push_back(line);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"flush copy", "rename", "flush directory"}));
}

// Other programs writing the list while a run is under way. The writers are
// this test process; the run is held at a chosen system call by strace, and
// the test waits until strace has logged that call, or the calls the run
// made after it, before it acts.

// A run of quorvane under strace, held for hold_us microseconds at the first
// of the named system calls.
class held_run {
public:
    // Holds the first of the calls the run makes, or those that when (as
    // strace takes it: "1..2") picks. The calls traced_too are logged as
    // well, without a hold, for the test to see where the run has got to.
    held_run(const scratch_directory& dir, const std::string& calls, long hold_us,
             std::vector<std::string> before = {}, const std::string& when = "1", const std::string& traced_too = "")
        : log_(dir / "strace.log") {
        for (std::size_t begin = 0; begin <= calls.size();) {
            std::size_t end = std::min(calls.find(',', begin), calls.size());
            held_.push_back(calls.substr(begin, end - begin) + "(");
            begin = end + 1;
        }
        process_options options{dir.path().string(), false};
        options.strace = {"-e", "trace=" + calls + (traced_too.empty() ? "" : "," + traced_too), "-e",
                          "inject=" + calls + ":delay_enter=" + std::to_string(hold_us) + ":when=" + when};
        options.strace_log = log_;
        options.prefix = std::move(before);
        list_ = dir / "files.bbs";
        thread_ = std::thread([this, options] { result_ = run_quorvane({list_}, options); });
    }
    ~held_run() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits, for at most 20 s, until the run has entered one of the held
    // calls; false if it never did.
    bool wait_until_held() { return wait_until_in_call(1); }
    // Waits, for at most 20 s, until the run has entered the count-th of the
    // held calls it makes and not yet returned from it.
    bool wait_until_in_call(std::size_t count) {
        return wait_for([this, count](const std::string& text) {
            std::size_t at = 0, seen = 0;
            for (std::size_t next; (next = held_call_at(text, at)) != std::string::npos; at = next + 1)
                if (++seen == count) return text.find('\n', next) == std::string::npos;
            return false;
        });
    }
    // Whether the run is still in the call it entered last (strace writes a
    // call's start as it enters it, its end only on return).
    bool still_held() const {
        const std::string text = log();
        return !text.empty() && text.back() != '\n';
    }
    // Waits, for at most 20 s, until seen holds for the calls the run's main
    // thread has made so far.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& seen) {
        return wait_for([&](const std::string& text) { return seen(main_thread_calls(text)); });
    }
    // The calls the run's main thread has made so far.
    std::vector<std::string> calls() const { return main_thread_calls(log()); }
    const process_result& finish() {
        thread_.join();
        return result_;
    }
    std::string log() const {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // The run's process id, from the start of the last line strace wrote.
    pid_t pid() const {
        const std::string text = log();
        const std::size_t last = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        return static_cast<pid_t>(std::stol(text.substr(last == std::string::npos ? 0 : last + 1)));
    }

private:
    bool wait_for(const std::function<bool(const std::string&)>& seen) {
        for (int i = 0; i < 4000; ++i) {
            if (seen(log())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Where the next start of a held call is logged, from at on.
    std::size_t held_call_at(const std::string& text, std::size_t at) const {
        std::size_t first = std::string::npos;
        for (const std::string& call : held_)
            for (std::size_t found = text.find(call, at); found != std::string::npos; found = text.find(call, found + 1))
                // A whole name: "rename(" is no start of "renameat(".
                if (found == 0 || text[found - 1] == ' ') {
                    first = std::min(first, found);
                    break;
                }
        return first;
    }
    // The calls the run's first thread (the lowest id in the log: under an
    // emulator, the emulator's own threads come after it) entered, in order,
    // each as strace logged its start.
    static std::vector<std::string> main_thread_calls(const std::string& text) {
        std::vector<std::pair<long, std::string>> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::size_t space = line.find(' ');
            if (space == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
            std::string call = line.substr(line.find_first_not_of(' ', space));
            if (call.rfind("<...", 0) == 0 || call.rfind("---", 0) == 0 || call.rfind("+++", 0) == 0) continue;
            lines.emplace_back(std::atol(line.c_str()), call);
        }
        std::vector<std::string> calls;
        if (lines.empty()) return calls;
        long main = lines.front().first;
        for (const auto& [pid, call] : lines) main = std::min(main, pid);
        for (const auto& [pid, call] : lines)
            if (pid == main) calls.push_back(call);
        return calls;
    }

    std::vector<std::string> held_;
    std::string log_, list_;
    std::thread thread_;
    process_result result_;
};

// The system calls a run makes to pause (the C library's nanosleep is either).
const std::string pauses = "nanosleep,clock_nanosleep";

bool is_pause(const std::string& call) {
    return call.rfind("nanosleep(", 0) == 0 || call.rfind("clock_nanosleep(", 0) == 0;
}

// How many times the run paused after the nth call it logged with mark in
// it (a call's name, or a part of its arguments); 0 before that call.
std::size_t pauses_after(const std::vector<std::string>& calls, const std::string& mark, std::size_t nth = 1) {
    std::size_t seen = 0, paused = 0;
    for (const std::string& call : calls) {
        if (seen < nth) seen += call.find(mark) != std::string::npos;
        else paused += is_pause(call);
    }
    return paused;
}

// 0UPLOAD.ZIP sorts before the F....ZIP entries of make_list.
const std::string upload_entry = "0UPLOAD.ZIP  a fresh upload\r\n";
const std::string upload_more = "              | and its second line\r\n";

// The upload's entry line, with its continuation line right under it.
bool upload_kept_whole(const std::string& list) {
    return list.find(upload_entry + upload_more) != std::string::npos;
}

// Whether the upload was sorted into the list, rather than left at its end.
bool sorted_in(const std::string& list) { return list.find(upload_entry) == list.find("\r\n") + 2; }

// An uploader's open of the list for appending, its entry line written and
// the list closed.
void append_upload(const scratch_directory& dir) {
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
    ::close(fd);
}

// The run ended well with the upload sorted into the list, no line lost,
// and no copy left.
void expect_upload_sorted_in(const process_result& result, const scratch_directory& dir, const std::string& list) {
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string after = dir.read("files.bbs");
    EXPECT_TRUE(sorted_in(after));
    EXPECT_TRUE(lines_of(after) == lines_of(list + upload_entry));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// Why a test of a break answered in time is not run under an emulator.
constexpr const char* breaks_late_under_emulator =
    "under qemu-user the lease's break signal is not always answered in time (seen on armhf and s390x, "
    "not arm64); the native build runs this test";

// For a run held in its rename: opens the list for appending, which waits
// for the rename and so reaches the replaced list, writes the upload's entry
// line and gives the descriptor, still open; -1 if the run never got there.
int upload_in_the_last_instant(held_run& run, const scratch_directory& dir) {
    if (!run.wait_until_held()) return -1;
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 && ::write(fd, upload_entry.data(), upload_entry.size()) != static_cast<ssize_t>(upload_entry.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Why a test that holds a run at its pauses is not run under an emulator.
constexpr const char* emulator_pauses_too =
    "under qemu-user the emulator's own threads pause too, so a pause is not the run's";

// Options that stop a run (SIGSTOP, from strace) as it enters its first
// pause: it has been turned back by a writer and waits to try again.
// while_stopped is the caller's to set.
process_options stopped_at_first_pause(const scratch_directory& dir, const scratch_directory& logs) {
    process_options options{dir.path().string(), false};
    options.strace = {"-e", "trace=" + pauses, "-e", "inject=" + pauses + ":signal=SIGSTOP:when=1"};
    options.strace_log = logs / "trace";
    return options;
}

bool leases_work_in(const scratch_directory& dir) {
    dir.write("probe", "");
    int fd = ::open((dir / "probe").c_str(), O_RDONLY);
    bool ok = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    ::close(fd);
    std::filesystem::remove(dir.path() / "probe");
    return ok;
}

TEST(Writers, LeasesWorkWhereTheTestsRun) {
    scratch_directory dir;
    ASSERT_TRUE(leases_work_in(dir)) << "no leases in " << dir.path()
                                     << ": the tests of writers below prove nothing here";
    ASSERT_TRUE(have_strace()) << "strace is needed to hold a run at a chosen call";
}

// The uploader has the list open when the run starts and writes its entry in
// two writes: the run waits for it and then sorts both lines together. The
// second write and the close come while the run is stopped at its first
// pause, once it has found the list being written.
TEST(Writers, WriterHoldingTheListOpenBetweenTwoWrites) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << emulator_pauses_too;
    scratch_directory dir, logs;
    const std::string list = make_list(20000, 8);
    dir.write("files.bbs", list);
    // Close-on-exec: the run must not inherit the writer's descriptor.
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
    process_options options = stopped_at_first_pause(dir, logs);
    options.while_stopped = [&] {
        EXPECT_EQ(::write(fd, upload_more.data(), upload_more.size()), static_cast<ssize_t>(upload_more.size()));
        ::close(fd);
        fd = -1;
    };
    process_result result = run_quorvane({dir / "files.bbs"}, options);
    if (fd >= 0) {
        EXPECT_EQ(::write(fd, upload_more.data(), upload_more.size()), static_cast<ssize_t>(upload_more.size()));
        ::close(fd);
    }
    EXPECT_TRUE(result.held) << "the run never waited for the writer";
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string after = dir.read("files.bbs");
    EXPECT_TRUE(upload_kept_whole(after));
    EXPECT_TRUE(lines_of(after) == lines_of(list + upload_entry + upload_more));
    EXPECT_TRUE(sorted_in(after));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// A writer that opens the list while the run flushes its copy, just before
// the last check and the rename, is let go at once, while the run is still
// in its flush; the run starts over once the writer has closed the list, and
// sorts what it wrote. The writer writes only once the run has gone on past
// the flush and paused to try again, and again after its next pause, so
// only the lease can have told the run about it: size and times were still
// as read. Until it closes, the list is not replaced.
TEST(Writers, WriterOpeningJustBeforeTheRenameIsLetGoAndKept) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << breaks_late_under_emulator;
    scratch_directory dir;
    const std::string list = make_list(20000, 9);
    dir.write("files.bbs", list);
    held_run run(dir, "fsync", 2000000, {}, "1", pauses + ",rename,renameat,renameat2");
    ASSERT_TRUE(run.wait_until_held());
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The run is held in its flush for two seconds; the writer was not held
    // with it.
    EXPECT_TRUE(run.still_held()) << "the writer was let go only once the run's flush was done";
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(run.wait_until([](const auto& calls) { return pauses_after(calls, "fsync(") >= 1; }));
    ASSERT_EQ(::write(fd, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
    EXPECT_TRUE(run.wait_until([](const auto& calls) { return pauses_after(calls, "fsync(") >= 2; }));
    ASSERT_EQ(::write(fd, upload_more.data(), upload_more.size()), static_cast<ssize_t>(upload_more.size()));
    const std::vector<std::string> calls = run.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.rfind("rename", 0) == 0; }), 0)
        << "the list was replaced while the writer had it open";
    ::close(fd);
    const process_result& result = run.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string after = dir.read("files.bbs");
    EXPECT_TRUE(upload_kept_whole(after));
    // Sorted in: the run started over rather than carry the upload over.
    EXPECT_TRUE(sorted_in(after));
    EXPECT_TRUE(lines_of(after) == lines_of(list + upload_entry + upload_more));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// A list on a FUSE file system (bindfs over a directory), changed by a writer
// that goes around the mount, past the run's lease: the run, held at its
// copy's first write (stopped there) while the file under the mount is cut
// and written anew and the mount has seen the cut, goes on without a signal,
// publishes nothing of either, and sorts the new list on its next try.
TEST(Writers, ListCutUnderAFuseMountIsSortedAnew) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "under an emulator the run is too slow for the hold";
    if (::geteuid() != 0 || std::system("command -v bindfs >/dev/null 2>&1 && test -c /dev/fuse") != 0)
        GTEST_SKIP() << "bindfs, /dev/fuse or root is missing here";
    scratch_directory dir;
    std::filesystem::create_directory(dir.path() / "under");
    std::filesystem::create_directory(dir.path() / "area");
    std::ofstream((dir.path() / "under" / "files.bbs").string(), std::ios::binary) << make_list(20000, 13);
    ASSERT_EQ(std::system(("bindfs " + (dir.path() / "under").string() + " " + (dir.path() / "area").string()).c_str()), 0);
    struct unmount {
        std::string path;
        ~unmount() {
            if (std::system(("fusermount -u " + path + " 2>/dev/null || umount " + path).c_str()) != 0)
                ADD_FAILURE() << "cannot unmount " << path;
        }
    } unmounted{(dir.path() / "area").string()};
    const std::string list = (dir.path() / "area" / "files.bbs").string();
    const std::string anew = "Z.ZIP  the writer's last\r\nA.ZIP  the writer's first\r\n";
    scratch_directory logs;
    process_options options{(dir.path() / "area").string(), false};
    options.strace = {"-P", (dir.path() / "area" / "fls.bbs").string(), "-e", "trace=write", "-e",
                      "inject=write:signal=SIGSTOP:when=1"};
    options.strace_log = logs / "trace";
    bool seen = false;
    options.while_stopped = [&] {
        std::ofstream((dir.path() / "under" / "files.bbs").string(), std::ios::binary | std::ios::trunc) << anew;
        // The mount learns of the cut once the sizes it keeps have expired (a
        // second, by default): it cuts its pages too.
        for (int i = 0; i < 6000 && !seen; ++i) {
            struct stat st;
            seen = ::stat(list.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == anew.size();
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    process_result result = run_quorvane({list}, options);
    ASSERT_TRUE(result.held);
    ASSERT_TRUE(seen) << "the mount never showed the cut";
    EXPECT_EQ(result.status, 0) << result.err;
    std::ifstream in(list, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(after == "A.ZIP  the writer's first\r\nZ.ZIP  the writer's last\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "area" / "fls.bbs"));
}

// A list the page cache no longer holds is read in from the disk before its
// pages are taken for the list's text, and sorted as one that it holds.
TEST(Writers, ListNotInThePageCacheIsReadInFirst) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "an emulator may not pass the read-in of a mapping through";
    scratch_directory dir, logs;
    const std::string list = make_list(20000, 12);
    dir.write("files.bbs", list);
    ASSERT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
    const std::string sorted = dir.read("files.bbs");
    dir.write("files.bbs", list);
    {
        int fd = ::open((dir / "files.bbs").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fdatasync(fd), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    }
    process_options options{dir.path().string(), false};
    options.strace = {"-e", "trace=madvise"};
    options.strace_log = logs / "trace";
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(dir.read("files.bbs") == sorted);
    EXPECT_NE(logs.read("trace").find("MADV_POPULATE_READ) = 0"), std::string::npos) << logs.read("trace");
}

// A writer that opens the list while the run maps the list's pages in (held
// as it checks that all of them came from the disk) is let go at once, not
// once the whole list has been read in; the run starts over and sorts what
// it wrote.
TEST(Writers, WriterOpeningWhileTheListIsMappedInIsLetGoAtOnce) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << breaks_late_under_emulator;
    scratch_directory dir;
    const std::string list = make_list(20000, 11);
    dir.write("files.bbs", list);
    held_run run(dir, "mincore", 2000000);
    ASSERT_TRUE(run.wait_until_in_call(1));
    append_upload(dir);
    // The run is held in its check for two seconds; the writer was not held
    // with it.
    EXPECT_TRUE(run.still_held()) << "the writer was let go only once the run's check was done";
    expect_upload_sorted_in(run.finish(), dir, list);
}

// A writer that opens the list as the parse begins: the pages turn into the
// stand-in's lines, one letter each, of which the parse makes nothing (a
// table of an entry a line would not fit in the memory the run is held to),
// and the next try sorts the writer's line in. Held as the parse starts its
// threads, once the list's pages are taken, the count sees the stand-in;
// held between the count and the fill (as the table's storage is advised to
// large pages), the fill makes no more entries than were counted.
TEST(Writers, WriterOpeningAsTheParseBeginsIsSortedInAndNoTableIsMadeOfTheLetGoPages) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#endif
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << breaks_late_under_emulator;
    constexpr std::size_t memory = 200 << 20;
    if (!address_space_limit_holds(memory)) GTEST_SKIP() << "an address-space limit does not hold a process here";
    const std::string list = make_list(600000, 13);
    // The stand-in would make half as many entries as the list has bytes.
    ASSERT_GT(list.size() / 2 * 18, memory);
    struct row {
        const char* name;
        const char* call;
        const char* nth;
    } rows[] = {
        // The list's watch starts the first thread, the parse the second.
        {"as the parse starts its threads", "clone3", "2"},
        {"between the count and the fill", "madvise", "1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", list);
        // Held to an address space, the C library cannot give each thread an
        // arena of its own and tries again for every allocation: one arena is
        // asked for.
        held_run run(dir, r.call, 1000000,
                     {"env", "MALLOC_ARENA_MAX=1", "prlimit", "--as=" + std::to_string(memory), "--"}, r.nth);
        ASSERT_TRUE(run.wait_until_in_call(std::atoi(r.nth)));
        append_upload(dir);
        expect_upload_sorted_in(run.finish(), dir, list);
    }
}

// A writer that cuts the list short and writes a new one while the run puts
// its copy together (held at the copy's first write, the copy's slices still
// to be made from the list as read): the run reads none of the writer's
// bytes, nor past the cut, starts over and sorts the writer's list.
TEST(Writers, ListCutShortWhileTheCopyIsMadeIsSortedAnew) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << breaks_late_under_emulator;
    scratch_directory dir;
    dir.write("files.bbs", make_list(20000, 10));
    held_run run(dir, "write", 1000000);
    ASSERT_TRUE(run.wait_until_in_call(1));
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string rewritten = "B.ZIP  the writer's second\r\nA.ZIP  the writer's first\r\n";
    ASSERT_EQ(::write(fd, rewritten.data(), rewritten.size()), static_cast<ssize_t>(rewritten.size()));
    ::close(fd);
    const process_result& result = run.finish();
    EXPECT_EQ(result.status, 0) << result.err << run.log();
    EXPECT_EQ(dir.read("files.bbs"), "A.ZIP  the writer's first\r\nB.ZIP  the writer's second\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// A writer that opens the list while the run is in its rename gets the old
// file: what it writes there is carried into the new list. One that writes
// twice does its second write once the run, past the rename, has paused to
// wait for it.
TEST(Writers, WriterOpeningInTheLastInstantIsCarriedOver) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    const std::string list = make_list(20000, 10);
    struct row {
        const char* name;
        int flags;
        std::function<void(int, held_run&)> write;
        std::function<void(const std::string& sorted, const std::string& after)> check;
    } rows[] = {
        {"appended in two writes", O_WRONLY | O_APPEND,
         [](int fd, held_run& run) {
             ASSERT_EQ(::write(fd, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
             EXPECT_TRUE(run.wait_until([](const auto& calls) { return pauses_after(calls, "rename") >= 1; }))
                 << "the run did not wait for the writer";
             ASSERT_EQ(::write(fd, upload_more.data(), upload_more.size()), static_cast<ssize_t>(upload_more.size()));
         },
         [](const std::string& sorted, const std::string& after) {
             EXPECT_TRUE(after == sorted + upload_entry + upload_more);
         }},
        // The writer's version becomes the list again, and is sorted by a
        // new try: the sorted list with the writer's header line.
        {"changed in place, same size", O_WRONLY,
         [](int fd, held_run&) { ASSERT_EQ(::pwrite(fd, " Best area\r", 11, 0), 11); },
         [&](const std::string& sorted, const std::string& after) {
             std::string sorted_edit = sorted;
             sorted_edit.replace(0, 11, " Best area\r");
             EXPECT_TRUE(after == sorted_edit);
         }},
        // Shorter than the list read: nothing of it can be an append.
        {"cut and written anew, shorter", O_WRONLY | O_TRUNC,
         [](int fd, held_run&) {
             const std::string anew = "Z.ZIP  the writer's last\r\nA.ZIP  the writer's first\r\n";
             ASSERT_EQ(::write(fd, anew.data(), anew.size()), static_cast<ssize_t>(anew.size()));
         },
         [](const std::string&, const std::string& after) {
             EXPECT_TRUE(after == "A.ZIP  the writer's first\r\nZ.ZIP  the writer's last\r\n");
         }},
    };
    scratch_directory reference;
    reference.write("files.bbs", list);
    ASSERT_EQ(run_quorvane({reference / "files.bbs"}, {reference.path().string(), false}).status, 0);
    const std::string sorted = reference.read("files.bbs");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", list);
        held_run run(dir, "rename,renameat,renameat2", 1000000, {}, "1", pauses);
        ASSERT_TRUE(run.wait_until_held());
        int fd = ::open((dir / "files.bbs").c_str(), r.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        r.write(fd, run);
        ::close(fd);
        const process_result& result = run.finish();
        EXPECT_EQ(result.status, 0) << result.err;
        r.check(sorted, dir.read("files.bbs"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
}

// Two late writers: one changes the old list in place in the run's rename,
// so its version is put back; another appends to the list in the rename
// that puts it back. Neither's bytes are lost: the second's entry goes on
// the first's version.
TEST(Writers, SecondLateWriterDuringTheRestoreOfTheFirstsVersionLosesNeither) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    if (quorvane_command().size() > 1) GTEST_SKIP() << breaks_late_under_emulator;
    scratch_directory dir;
    dir.write("files.bbs", make_list(20000, 12));
    // The renames: the run's, the replaced list kept under a name of its
    // own, and the one that puts the first writer's version back.
    held_run run(dir, "rename,renameat,renameat2", 1000000, {}, "1+2");
    ASSERT_TRUE(run.wait_until_in_call(1));
    int first = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_EQ(::pwrite(first, " Best area\r", 11, 0), 11);
    ::close(first);
    ASSERT_TRUE(run.wait_until_in_call(3));
    int second = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(second, 0);
    ASSERT_EQ(::write(second, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
    ::close(second);
    run.finish();
    const std::string after = dir.read("files.bbs");
    EXPECT_EQ(after.compare(0, 11, " Best area\r"), 0) << "the first writer's change is lost";
    EXPECT_NE(after.find(upload_entry), std::string::npos) << "the second writer's entry is lost";
}

// With the user's quota of queued signals used up (any process of the same
// user can do that), the signal that wakes the break thread at the end
// cannot be queued: the run still ends.
TEST(Writers, RunEndsWithTheQueuedSignalQuotaFull) {
    scratch_directory dir;
    dir.write("files.bbs", make_list(2000, 21));
    process_options options{dir.path().string(), false};
    options.prefix = {"timeout", "20", "bash", "-c", "ulimit -i 0 && exec \"$0\" \"$@\""};
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    EXPECT_EQ(got.status, 0) << "124: the run hung at its end; " << got.err;
}

// A run at idle priority (chrt --idle, a maintenance job's policy) answers a
// break on a thread that runs at the normal policy, so a writer is not held
// for as long as a busy machine keeps an idle process off the processor. The
// run is stopped as the break thread begins to wait for breaks, its policy
// changed by then.
TEST(Writers, BreaksAreAnsweredAtNormalPriorityByAnIdleRun) {
    if (!have_strace() || std::system("chrt --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace or chrt";
    if (quorvane_command().size() > 1)
        GTEST_SKIP() << "under an emulator the run's threads are the emulator's, and strace counts its calls";
    scratch_directory dir, logs;
    dir.write("files.bbs", make_list(2000, 20));
    process_options options{dir.path().string(), false};
    options.strace = {"-e", "trace=rt_sigtimedwait", "-e", "inject=rt_sigtimedwait:signal=SIGSTOP:when=1"};
    options.strace_log = logs / "trace";
    options.prefix = {"chrt", "--idle", "0"};
    // The policy of each thread of the run, the break thread's apart.
    int break_thread_policy = -1;
    std::vector<int> others;
    options.while_stopped = [&] {
        const std::string trace = logs.read("trace");
        const std::size_t at = trace.find(" rt_sigtimedwait(");
        ASSERT_NE(at, std::string::npos) << trace;
        const std::size_t line = trace.rfind('\n', at) + 1;  // 0 on the first line
        const std::string waiting = trace.substr(line, at - line);  // the break thread's id
        std::string run;
        std::ifstream status("/proc/" + std::to_string(std::atol(waiting.c_str())) + "/status");
        for (std::string field; std::getline(status, field);)
            if (field.rfind("Tgid:", 0) == 0) run = std::to_string(std::atol(field.c_str() + 5));
        ASSERT_FALSE(run.empty());
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + run + "/task")) {
            const std::string id = task.path().filename().string();
            const int policy = ::sched_getscheduler(std::stoi(id));
            if (std::atol(id.c_str()) == std::atol(waiting.c_str())) break_thread_policy = policy;
            else others.push_back(policy);
        }
    };
    process_result got = run_quorvane({dir / "files.bbs"}, options);
    ASSERT_TRUE(got.held) << "the run never waited for breaks";
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(break_thread_policy, SCHED_OTHER);
    ASSERT_GE(others.size(), 1u) << "the run's main thread";
    EXPECT_EQ(std::count(others.begin(), others.end(), SCHED_IDLE), static_cast<long>(others.size()));
}

// A writer that opens the list in the last instant and then stays open past
// the run's wait: what it wrote by then is carried over, and the rest goes to
// the replaced list, kept beside the list as fls-k001.bbs; the run says so
// (status 3: the list is sorted), and no later run removes that file.
TEST(Writers, LastInstantWriterOpenPastTheWaitIsReported) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    scratch_directory dir;
    const std::string list = make_list(2000, 17);
    dir.write("files.bbs", list);
    held_run run(dir, "rename,renameat,renameat2", 1000000);
    const int fd = upload_in_the_last_instant(run, dir);
    ASSERT_GE(fd, 0);
    const process_result& result = run.finish();  // waits its five seconds for the writer
    const std::string later = "              | written after the wait\r\n";
    ASSERT_EQ(::write(fd, later.data(), later.size()), static_cast<ssize_t>(later.size()));
    ::close(fd);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "quorvane: another program still writes to the replaced list: '" + (dir / "files.bbs") +
                              "': what it writes from now on goes to fls-k001.bbs, kept beside the list\n");
    const std::string after = dir.read("files.bbs");
    EXPECT_EQ(after.substr(after.size() - upload_entry.size()), upload_entry);
    EXPECT_EQ(dir.read("fls-k001.bbs"), list + upload_entry + later);
    // No later run takes it for a stale copy.
    EXPECT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
    EXPECT_EQ(dir.read("fls-k001.bbs"), list + upload_entry + later);
}

// An upload script that writes an entry line, closes, and appends its
// description line with an open of its own: when the run has read the
// entry line and the description comes in the last instant, the description
// belongs under that entry, wherever the sort put it, not at the end of the
// new list under another one.
TEST(Writers, LastInstantDescriptionOfAnEntryAlreadyReadStaysUnderIt) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    scratch_directory dir;
    const std::string entry_line = "0LATE.ZIP  entry line written first\r\n";
    const std::string description = "                 | description line of 0LATE.ZIP\r\n";
    const std::string list = make_list(2000, 43) + entry_line;
    dir.write("files.bbs", list);
    held_run run(dir, "rename,renameat,renameat2", 1000000);
    ASSERT_TRUE(run.wait_until_held());
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // waits for the rename
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, description.data(), description.size()), static_cast<ssize_t>(description.size()));
    ::close(fd);
    const process_result& result = run.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string after = dir.read("files.bbs");
    EXPECT_NE(after.find(entry_line + description), std::string::npos) << "the description left its entry";
    EXPECT_EQ(after.find(entry_line), after.find("\r\n") + 2) << "the entry is not in its place";
    EXPECT_TRUE(lines_of(after) == lines_of(list + description));
}

// A run killed while it waits for a last-instant writer has not yet carried
// what that writer wrote: the replaced list is kept as fls-k001.bbs, with
// those bytes in it, and no later run removes it.
TEST(Writers, RunKilledWhileWaitingForALastInstantWriterLeavesItsBytesOnDisk) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    scratch_directory dir;
    const std::string list = make_list(2000, 41);
    dir.write("files.bbs", list);
    held_run run(dir, "rename,renameat,renameat2", 1000000, {}, "1", pauses);
    const int fd = upload_in_the_last_instant(run, dir);
    ASSERT_GE(fd, 0);
    // Paused after the rename: the run waits for the writer now.
    ASSERT_TRUE(run.wait_until([](const auto& calls) { return pauses_after(calls, "rename") >= 1; }));
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.finish().status, 128 + SIGKILL);
    ::close(fd);
    EXPECT_EQ(dir.read("fls-k001.bbs"), list + upload_entry);
    EXPECT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 0);
    EXPECT_EQ(dir.read("fls-k001.bbs"), list + upload_entry);
}

// What a last-instant writer wrote is added to the new list only when no
// other program is in the middle of writing it: a writer of the new list
// that pauses between its two writes, with a reader holding the list open
// all along (so no write lease can be had), keeps both its lines together.
// Its second write comes once the run has been refused the write lease and
// paused to wait for a moment free of writers.
TEST(Writers, CarriedBytesWaitForAWriterOfTheNewList) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    scratch_directory dir;
    const std::string list = make_list(2000, 19);
    dir.write("files.bbs", list);
    const std::string late_entry = "1LATE.ZIP  last-instant upload\r\n", late_more = "   | its second line\r\n";
    held_run run(dir, "rename,renameat,renameat2", 1000000, {}, "1", pauses + ",fcntl");
    ASSERT_TRUE(run.wait_until_held());
    int late = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // waits for the rename
    ASSERT_GE(late, 0);
    ASSERT_EQ(::write(late, late_entry.data(), late_entry.size()), static_cast<ssize_t>(late_entry.size()));
    int reader = ::open((dir / "files.bbs").c_str(), O_RDONLY | O_CLOEXEC);  // the new list
    int writer = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
    ASSERT_EQ(::write(late, late_more.data(), late_more.size()), static_cast<ssize_t>(late_more.size()));
    ::close(late);
    EXPECT_TRUE(run.wait_until([](const auto& calls) { return pauses_after(calls, "F_SETLEASE, F_WRLCK") >= 1; }))
        << "the run did not wait for the writer of the new list";
    ASSERT_EQ(::write(writer, upload_more.data(), upload_more.size()), static_cast<ssize_t>(upload_more.size()));
    ::close(writer);
    const process_result& result = run.finish();
    ::close(reader);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string after = dir.read("files.bbs");
    EXPECT_TRUE(upload_kept_whole(after));
    EXPECT_NE(after.find(late_entry + late_more), std::string::npos);
}

// A writer that opens the list during a try, after writers kept the first
// tries from starting, and stays open for seconds, is turned back like any
// other: its later lines go to the list, not to a replaced file.
TEST(Writers, WriterOpenTooLongDuringACarryingTryIsTurnedBack) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    scratch_directory dir;
    const std::string list = make_list(2000, 18);
    dir.write("files.bbs", list);
    // Open before the run, for the first two tries to find it busy.
    int holder = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    held_run run(dir, "fsync", 1000000, {}, "1", pauses);
    EXPECT_TRUE(run.wait_until([](const std::vector<std::string>& calls) {
        return std::count_if(calls.begin(), calls.end(), is_pause) >= 2;
    })) << "the run did not wait for the writer";
    ::close(holder);
    ASSERT_TRUE(run.wait_until_held());  // the copy of the third try, flushed
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
    // Open until the run is over: past every wait of the run for it (the
    // rename's, and the one for a replaced file's writer).
    const process_result& result = run.finish();
    ASSERT_EQ(::write(fd, upload_more.data(), upload_more.size()), static_cast<ssize_t>(upload_more.size()));
    ::close(fd);
    EXPECT_TRUE(upload_kept_whole(dir.read("files.bbs"))) << "status " << result.status << ": " << result.err;
    EXPECT_TRUE(lines_of(dir.read("files.bbs")) == lines_of(list + upload_entry + upload_more));
}

// A program that writes a new list and renames it over the old one (sed -i,
// an editor) breaks no lease. Done while the run is in its own rename, the
// edit is kept: the run sees that the name no longer holds the file it read,
// puts the editor's file back and sorts that one.
TEST(Writers, EditorRenamingItsFileOverTheListInTheLastInstantIsKept) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    scratch_directory dir;
    const std::string list = make_list(2000, 16);
    dir.write("files.bbs", list);
    const std::string edit = "EDITED.ZIP  added by the editor\r\n";
    held_run run(dir, "rename,renameat,renameat2", 1000000);
    ASSERT_TRUE(run.wait_until_held());
    dir.write("edited.new", list + edit);
    std::filesystem::rename(dir.path() / "edited.new", dir.path() / "files.bbs");
    const process_result& result = run.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string after = dir.read("files.bbs");
    EXPECT_NE(after.find(edit), std::string::npos) << "the edit was lost";
    EXPECT_TRUE(lines_of(after) == lines_of(list + edit));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// For a run held in both its exchanges (only renameat2 traced): while it is
// in the first, an editor renames its version of the list over the list;
// then waits until the run is in the second, the one that puts the editor's
// file back. False if the run never got there.
bool editor_renames_over_the_list_in_the_first_exchange(held_run& run, const scratch_directory& dir,
                                                         const std::string& version) {
    if (!run.wait_until_in_call(1)) return false;
    dir.write("edited.new", version);
    std::filesystem::rename(dir.path() / "edited.new", dir.path() / "files.bbs");
    return run.wait_until_in_call(2);
}

// Between the exchange that puts the copy in the list's place and the one
// that puts an editor's file back (the editor renamed it over the list at the
// last instant), the list's name names the copy. What happens there loses
// nothing: an uploader's append or a change in place of the copy leaves the
// copy under its name, said so, and the next run keeps it aside (nothing is
// written to the file that took the list's name: the run did not put it
// there); a run killed there leaves the editor's file under the copy's name,
// which the next run keeps aside too.
TEST(Writers, WhatHappensWhileAnEditorsFileIsPutBackLosesNothing) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    const std::string edit = "EDITED.ZIP  added by the editor\r\n";
    struct row {
        const char* name;
        // Done while the run is held in the exchange back; gives the run's status.
        std::function<int(held_run&, const scratch_directory&)> meanwhile;
        int status;
        std::function<void(const scratch_directory&, const std::string& list)> check;
    } rows[] = {
        {"an upload appended to the copy",
         [](held_run& run, const scratch_directory& dir) {
             int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // the copy, for now
             EXPECT_EQ(::write(fd, upload_entry.data(), upload_entry.size()), static_cast<ssize_t>(upload_entry.size()));
             // The second write once the run, past the exchange back, has
             // paused to wait for the uploader.
             EXPECT_TRUE(run.wait_until([](const auto& calls) { return pauses_after(calls, "renameat2(", 2) >= 1; }))
                 << "the run did not wait for the uploader";
             EXPECT_EQ(::write(fd, upload_more.data(), upload_more.size()), static_cast<ssize_t>(upload_more.size()));
             ::close(fd);
             return run.finish().status;
         },
         1,
         [&](const scratch_directory& dir, const std::string& list) {
             EXPECT_EQ(dir.read("files.bbs"), list + edit);
             EXPECT_TRUE(upload_kept_whole(dir.read("fls.bbs"))) << "the upload was lost";
             EXPECT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 3);
             EXPECT_TRUE(upload_kept_whole(dir.read("fls-k001.bbs"))) << "the upload was lost";
             EXPECT_TRUE(lines_of(dir.read("files.bbs")) == lines_of(list + edit));
             EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
         }},
        {"the copy changed in place",
         [](held_run& run, const scratch_directory& dir) {
             int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_CLOEXEC);  // the copy, for now
             EXPECT_EQ(::pwrite(fd, " Best area\r", 11, 0), 11);
             ::close(fd);
             const process_result& result = run.finish();
             EXPECT_EQ(result.err,
                       "quorvane: another program wrote to the sorted copy while it stood in the list's place: '" +
                           (dir / "fls.bbs") + "': left as it is; the next run keeps it aside\n");
             return result.status;
         },
         1,
         [&](const scratch_directory& dir, const std::string& list) {
             EXPECT_EQ(dir.read("files.bbs"), list + edit);
             EXPECT_EQ(dir.read("fls.bbs").substr(0, 11), " Best area\r");
             EXPECT_EQ(run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}).status, 3);
             EXPECT_EQ(dir.read("fls-k001.bbs").substr(0, 11), " Best area\r");
             EXPECT_TRUE(lines_of(dir.read("files.bbs")) == lines_of(list + edit));
         }},
        {"the run killed",
         [](held_run& run, const scratch_directory&) {
             EXPECT_EQ(::kill(run.pid(), SIGKILL), 0);
             return run.finish().status;
         },
         128 + SIGKILL,
         [&](const scratch_directory& dir, const std::string& list) {
             ASSERT_EQ(dir.read("fls.bbs"), list + edit);  // where the kill left it
             process_result next = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
             EXPECT_EQ(next.status, 3);
             EXPECT_EQ(next.err, "quorvane: kept a stale temporary copy that holds entries the list does not: '" +
                                     (dir / "fls.bbs") + "': moved to fls-k001.bbs; look at it\n");
             EXPECT_EQ(dir.read("fls-k001.bbs"), list + edit);
             EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
         }},
    };
    unsigned seed = 31;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        const std::string list = make_list(2000, seed++);
        dir.write("files.bbs", list);
        {
            held_run run(dir, "renameat2", 1000000, {}, "1..2", pauses);
            ASSERT_TRUE(editor_renames_over_the_list_in_the_first_exchange(run, dir, list + edit));
            EXPECT_EQ(r.meanwhile(run, dir), r.status);
        }
        r.check(dir, list);
    }
}

// Where no lease can be had (here: another user's list, and a run without
// CAP_LEASE), an editor that keeps the size and puts the last-write time
// back is seen by the change time.
TEST(Writers, SameSizeEditWithTheOldTimeRestoredIsSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the list away and drop CAP_LEASE";
    if (!have_strace() || std::system("setpriv --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace or setpriv";
    // CAP_LEASE is capability 28: make sure the run really goes without it.
    ASSERT_EQ(std::system("setpriv --bounding-set=-lease --inh-caps=-lease sh -c "
                          "'test $(( 0x$(sed -n \"s/^CapEff:\\t//p\" /proc/self/status) >> 28 & 1 )) = 0'"),
              0);
    scratch_directory dir;
    const std::string list = make_list(2000, 12);
    dir.write("files.bbs", list);
    ASSERT_EQ(::chown((dir / "files.bbs").c_str(), 65534, 65534), 0);
    struct stat before;
    ASSERT_EQ(::stat((dir / "files.bbs").c_str(), &before), 0);
    held_run run(dir, "fsync", 500000, {"setpriv", "--bounding-set=-lease", "--inh-caps=-lease"});
    ASSERT_TRUE(run.wait_until_held());
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, " Best area\r", 11, 0), 11);
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "files.bbs").c_str(), times, 0), 0);
    const process_result& result = run.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    // Seen before the rename: the run started over and sorted the edited list.
    std::string edited = list;
    edited.replace(0, 11, " Best area\r");
    scratch_directory reference;
    reference.write("files.bbs", edited);
    ASSERT_EQ(run_quorvane({reference / "files.bbs"}, {reference.path().string(), false}).status, 0);
    EXPECT_TRUE(dir.read("files.bbs") == reference.read("files.bbs"));
}

// A lease another program holds on a descriptor of its own, as a file
// server holds one for a caller's oplock: broken by an open for writing (a
// read lease) or any open (a write lease), reported with SIGURG, which the
// tests ignore, and let go after a while.
class lease_holder {
public:
    lease_holder(const std::string& file, int type) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), type_(type) {
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETSIG, SIGURG) == 0 && ::fcntl(fd_, F_SETLEASE, type) == 0;
    }
    ~lease_holder() { let_go(); }
    bool held() const { return held_; }
    // Waits, for at most 60 s, until another program's open has begun to
    // break the lease (the kernel shows the lease it is broken to), which
    // that program was told of (an open for writing or a non-blocking open
    // fails with EWOULDBLOCK) or waits for in its open.
    bool wait_until_broken() {
        for (int i = 0; held_ && i < 6000; ++i) {
            if (::fcntl(fd_, F_GETLEASE) != type_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void let_go() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    int type_;
    bool held_ = false;
};

// A list another program holds a write lease on cannot even be opened for
// reading until that program lets go: the run tries again, as for a writer.
TEST(Writers, ListLeasedByAnotherProgramIsTriedAgain) {
    scratch_directory dir;
    const std::string list = make_list(2000, 23);
    dir.write("files.bbs", list);
    lease_holder server(dir / "files.bbs", F_WRLCK);
    ASSERT_TRUE(server.held());
    process_result result;
    std::thread run([&] { result = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}); });
    // Let go once the run has asked for it, and been turned back.
    EXPECT_TRUE(server.wait_until_broken());
    server.let_go();
    run.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(dir.read("files.bbs")), lines_of(list));
}

// The look at the list for stale copies waits for such a lease too; a
// stale copy under one is no copy a run made (those have none), and its
// holder could keep every run waiting: it is kept aside unread.
TEST(Writers, LeasesOnTheListOrAStaleCopyStopNoRun) {
    scratch_directory dir;
    const std::string list = make_list(2000, 53);
    dir.write("files.bbs", list);
    dir.write("fls.bbs", list.substr(0, 1000));  // a crashed run's copy, cut short
    {
        lease_holder server(dir / "files.bbs", F_WRLCK);
        ASSERT_TRUE(server.held());
        process_result result;
        std::thread run([&] { result = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false}); });
        EXPECT_TRUE(server.wait_until_broken());
        server.let_go();
        run.join();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
    dir.write("FLS.BBS", "X.ZIP planted\r\n");
    lease_holder planted(dir / "FLS.BBS", F_WRLCK);  // held for good
    ASSERT_TRUE(planted.held());
    process_result result = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
    EXPECT_EQ(result.status, 3) << result.err;
    planted.let_go();  // before the file is read here: this process holds the lease
    EXPECT_EQ(dir.read("fls-k001.bbs"), "X.ZIP planted\r\n");
    EXPECT_EQ(lines_of(dir.read("files.bbs")), lines_of(list));
}

// Bytes carried over from a last-instant writer wait for a program that
// holds a read lease on the new list to let go, instead of being dropped.
TEST(Writers, CarriedBytesWaitForALeaseOnTheNewList) {
    if (!have_strace()) GTEST_SKIP() << "no strace";
    scratch_directory dir;
    const std::string list = make_list(2000, 29);
    dir.write("files.bbs", list);
    held_run run(dir, "rename,renameat,renameat2", 1000000);
    const int late = upload_in_the_last_instant(run, dir);
    ASSERT_GE(late, 0);
    lease_holder server(dir / "files.bbs", F_RDLCK);  // the new list
    ASSERT_TRUE(server.held());
    ::close(late);
    // Let go once the run, with the late bytes to add, has asked for it.
    EXPECT_TRUE(server.wait_until_broken());
    server.let_go();
    const process_result& result = run.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string after = dir.read("files.bbs");
    EXPECT_EQ(after.substr(after.size() - upload_entry.size()), upload_entry);
}

// A writer that keeps the list open makes the run give up after a few
// seconds of tries, with status 2, the list as it was.
TEST(Writers, RetriesGiveUpWithStatus2) {
    scratch_directory dir;
    const std::string list = make_list(1000, 13);
    dir.write("files.bbs", list);
    int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    process_result result = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
    ::close(fd);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "quorvane: list is being written by another program: '" + (dir / "files.bbs") +
                              "': left as it is; run again\n");
    EXPECT_TRUE(dir.read("files.bbs") == list);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// Runs in a loop against a steady stream of two-write uploads with pauses of
// up to 100 ms between them: no upload is lost or split from its
// continuation line, and runs still get the list sorted in the pauses.
TEST(Writers, BusyAreaLosesNoUploadAndStillGetsSorted) {
    if (quorvane_command().size() > 1) GTEST_SKIP() << breaks_late_under_emulator;
    scratch_directory dir;
    std::string list = make_list(20000, 14);
    dir.write("files.bbs", list);
    std::atomic<bool> stop{false};
    std::vector<std::string> uploads;
    std::thread uploader([&] {
        std::mt19937 random(15);
        for (int i = 0; !stop; ++i) {
            std::string entry = "UP" + std::to_string(i) + ".ZIP  upload " + std::to_string(i) + "\r\n";
            std::string more = "  | second line of upload " + std::to_string(i) + "\r\n";
            int fd = ::open((dir / "files.bbs").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) continue;
            (void)!::write(fd, entry.data(), entry.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            (void)!::write(fd, more.data(), more.size());
            ::close(fd);
            uploads.push_back(entry + more);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
        }
    });
    int sorted = 0, left = 0;
    for (int round = 0; round < 15; ++round) {
        process_result r = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
        ASSERT_TRUE(r.status == 0 || r.status == 2) << r.err;
        (r.status == 0 ? sorted : left)++;
    }
    stop = true;
    uploader.join();
    const std::string after = dir.read("files.bbs");
    std::string all = list;
    for (const std::string& u : uploads) {
        EXPECT_NE(after.find(u), std::string::npos) << u;
        all += u;
    }
    EXPECT_TRUE(lines_of(after) == lines_of(all));
    std::printf("%d of 15 runs sorted the list, %d left it; %zu uploads\n", sorted, left, uploads.size());
    EXPECT_GE(sorted, 5);
}

// The replaced list goes once the exchange has put the copy in its place; a
// removal that fails leaves it as fls.bbs beside the sorted list, which the
// run says, with status 3, and the next run removes.
TEST(Reliability, ReplacedListThatCannotBeRemovedIsReported) {
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to make unlinkat fail";
    scratch_directory dir;
    const std::string list = make_list(200, 41);
    dir.write("files.bbs", list);
    scratch_directory reference;
    reference.write("files.bbs", list);
    ASSERT_EQ(run_quorvane({reference / "files.bbs"}, {reference.path().string(), false}).status, 0);
    process_options options{dir.path().string(), false};
    options.strace = {"-e", "trace=unlinkat", "-e", "inject=unlinkat:error=EIO:when=1"};
    process_result failed = run_quorvane({dir / "files.bbs"}, options);
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.err,
              "quorvane: cannot remove the replaced list: '" + (dir / "fls.bbs") + "': Input/output error\n");
    EXPECT_TRUE(dir.read("files.bbs") == reference.read("files.bbs"));
    EXPECT_TRUE(dir.read("fls.bbs") == list);
    process_result next = run_quorvane({dir / "files.bbs"}, {dir.path().string(), false});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    EXPECT_TRUE(dir.read("files.bbs") == reference.read("files.bbs"));
}

}  // namespace
}  // namespace quorvane::testing
