// Passes over many lists with the built binary: how the arguments are read,
// the walk of a tree of areas in a hostile place, the account, and that a
// pass gives each list the bytes a run of its own gives it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"
#include "scratch_directory.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
const std::string unsorted = "B.ZIP b\r\nA.ZIP a\r\n";
const std::string sorted = "A.ZIP a\r\nB.ZIP b\r\n";

void put(const scratch_directory& dir, const std::string& path, const std::string& bytes) {
    fs::create_directories((dir.path() / path).parent_path());
    dir.write(path, bytes);
}

std::string summary(int lists, int sorted, int skipped, int failed, int unchanged = 0) {
    return "quorvane: " + std::to_string(lists) + " lists: " + std::to_string(sorted) + " sorted, " +
           std::to_string(unchanged) + " left unchanged, " + std::to_string(skipped) + " skipped, " +
           std::to_string(failed) + " failed\n";
}

TEST(Pass, ArgumentsAreListsUnlessTheyAreTodaysOrderWord) {
    struct row {
        const char* name;
        std::vector<std::string> command;  // run by sh in the scratch directory; $Q runs the binary
        std::vector<std::string> sorted_lists;
        std::vector<std::string> untouched_lists;
        std::string out;
        std::string err;
        int status;
    } rows[] = {
        {"find -exec {} +, a second list beginning with d", {"find . -iname files.bbs -exec $Q {} +"},
         {"a/files.bbs", "dos/files.bbs", "win/FILES.BBS"}, {}, "", summary(3, 3, 0, 0), 0},
        {"a glob", {"$Q */files.bbs"}, {"a/files.bbs", "dos/files.bbs"}, {"win/FILES.BBS"}, "",
         summary(2, 2, 0, 0), 0},
        {"L d: one list newest first, as always", {"$Q a/files.bbs d"}, {"a/files.bbs"},
         {"dos/files.bbs", "win/FILES.BBS"}, "\nElse:A.ZIP,0\nElse:B.ZIP,1", "", 0},
        {"L1 L2 where L2 begins with d: both by name", {"$Q a/files.bbs dos/files.bbs"},
         {"a/files.bbs", "dos/files.bbs"}, {"win/FILES.BBS"}, "", summary(2, 2, 0, 0), 0},
        {"L1 L2 d: refused, nothing touched", {"$Q a/files.bbs dos/files.bbs d"}, {},
         {"a/files.bbs", "dos/files.bbs", "win/FILES.BBS"}, "",
         "quorvane: cannot tell an order word from a list: 'd': give newest-first as -d, and a list in this "
         "directory as ./NAME\n",
         1},
        {"-d for all, each list's lines under its name", {"$Q -d a/files.bbs dos/files.bbs"},
         {"a/files.bbs", "dos/files.bbs"}, {"win/FILES.BBS"},
         "==> a/files.bbs <==\nElse:A.ZIP,0\nElse:B.ZIP,1\n==> dos/files.bbs <==\nElse:A.ZIP,0\nElse:B.ZIP,1\n",
         summary(2, 2, 0, 0), 0},
        {"--name without -r: refused, nothing touched", {"$Q --name files.bbs a/files.bbs dos/files.bbs"}, {},
         {"a/files.bbs", "dos/files.bbs", "win/FILES.BBS"}, "",
         "quorvane: option needs -r: '--name': it names the lists a walk of a tree finds\n"
         "Try 'quorvane --help' for more information.\n",
         1},
        {"a missing list and a directory fail, the others are sorted; the status is the worst",
         {"$Q -j 2 a/files.bbs gone/files.bbs dos win/FILES.BBS"}, {"a/files.bbs", "win/FILES.BBS"},
         {"dos/files.bbs"}, "",
         "quorvane: cannot enter directory: 'gone': No such file or directory\n"
         "quorvane: cannot read list: 'dos': not a regular file\n" + summary(4, 2, 0, 2),
         1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        for (const char* list : {"a/files.bbs", "dos/files.bbs", "win/FILES.BBS"}) put(dir, list, unsorted);
        // The words that run the binary are the shell's arguments.
        process_options options{dir.path().string(), false};
        options.prefix = {"/bin/sh", "-c", "Q=\"$*\"; " + r.command[0], "sh"};
        process_result got = run_quorvane({}, options);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, r.err);
        for (const std::string& list : r.sorted_lists) EXPECT_EQ(dir.read(list), sorted) << list;
        for (const std::string& list : r.untouched_lists) EXPECT_EQ(dir.read(list), unsorted) << list;
    }
}

// The status of a pass is the most serious of its lists': a kept stale copy
// (3) over success, a list that is no list (1) over both.
TEST(Pass, MixedOutcomesGiveTheMostSeriousStatus) {
    scratch_directory dir;
    put(dir, "a/files.bbs", unsorted);
    put(dir, "a/fls.bbs", "Z.ZIP only here\r\n");
    put(dir, "dos/files.bbs", sorted);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    process_result got = run_quorvane({"-j", "3", "a/files.bbs", "dos/files.bbs", "fifo"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: kept a stale temporary copy that holds entries the list does not: 'a/fls.bbs': "
                       "moved to fls-k001.bbs; look at it\n"
                       "quorvane: cannot read list: 'fifo': not a regular file\n"
                       "quorvane: 3 lists: 1 sorted, 1 left unchanged, 0 skipped, 1 failed\n");
    EXPECT_EQ(dir.read("a/files.bbs"), sorted);
    EXPECT_EQ(dir.read("a/fls-k001.bbs"), "Z.ZIP only here\r\n");

    put(dir, "a/files.bbs", unsorted);
    put(dir, "a/fls.bbs", "Y.ZIP only here\r\n");
    got = run_quorvane({"a/files.bbs", "dos/files.bbs"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.err, "quorvane: kept a stale temporary copy that holds entries the list does not: 'a/fls.bbs': "
                       "moved to fls-k002.bbs; look at it\n"
                       "quorvane: 2 lists: 1 sorted, 1 left unchanged, 0 skipped, 0 failed\n");
}

// The reports of a pass come each under the line that names its list, that
// line ending with a line feed and no blank line after a group; a report
// lost on standard output fails the pass (1), as it fails one list.
TEST(Pass, ReportsComeUnderTheirListAndALostOneFails) {
    scratch_directory dir;
    put(dir, "a/files.bbs", "Z.ZIP z\r\nA.ZIP a\r\n");
    put(dir, "b/files.bbs", "Z.ZIP z\r\nA.ZIP a\r\n");
    dir.write("a/A.ZIP", "");
    dir.write("b/X.ZIP", "");
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    } rows[] = {
        {"--missing", {"--missing", "a/files.bbs", "b/files.bbs"},
         "==> a/files.bbs <==\na/files.bbs:1: missing: Z.ZIP\n"
         "==> b/files.bbs <==\nb/files.bbs:1: missing: Z.ZIP\nb/files.bbs:2: missing: A.ZIP\n",
         summary(2, 0, 0, 0, 2), 4},
        {"--orphans", {"--orphans", "a/files.bbs", "b/files.bbs"}, "==> b/files.bbs <==\nb/X.ZIP\n",
         summary(2, 0, 0, 0, 2), 4},
        {"both", {"-j", "2", "--missing", "--orphans", "a/files.bbs", "b/files.bbs"},
         "==> a/files.bbs <==\na/files.bbs:1: missing: Z.ZIP\n"
         "==> b/files.bbs <==\nb/files.bbs:1: missing: Z.ZIP\nb/files.bbs:2: missing: A.ZIP\nb/X.ZIP\n",
         summary(2, 0, 0, 0, 2), 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        process_result got = run_quorvane(r.args, {dir.path().string(), false});
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, r.err);
    }
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        process_options full{dir.path().string(), false};
        full.standard_output_path = "/dev/full";
        process_result got = run_quorvane({"-q", "-j", jobs, "--missing", "a/files.bbs", "b/files.bbs"}, full);
        EXPECT_EQ(got.status, 1);
        const std::string lost = "quorvane: cannot write: 'standard output': No space left on device\n";
        EXPECT_EQ(got.err, lost + lost + summary(2, 0, 0, 2));
    }
    EXPECT_EQ(dir.read("a/files.bbs"), "Z.ZIP z\r\nA.ZIP a\r\n");
}

TEST(Pass, OnATerminalOneProgressLineAndNoDots) {
    scratch_directory dir;
    put(dir, "a/files.bbs", unsorted);
    put(dir, "b/files.bbs", unsorted);
    process_result got = run_quorvane({"-j", "1", "a/files.bbs", "b/files.bbs"}, {dir.path().string(), true});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.terminal, "\rquorvane: 0/2 lists, a/files.bbs\033[K\rquorvane: 1/2 lists, b/files.bbs\033[K"
                            "\r\033[K");
    // One list alone shows its dots, as it always has.
    put(dir, "a/files.bbs", unsorted);
    got = run_quorvane({"a/files.bbs"}, {dir.path().string(), true});
    EXPECT_EQ(got.terminal, "..");
    EXPECT_EQ(got.err, "");
}

// A pass gives each list the bytes, and the lines, that a run of its own
// gives it: random lists in random areas, by name and newest first, one
// after the other and side by side.
TEST(Pass, EachListGetsTheBytesOfARunOfItsOwn) {
    std::mt19937 random(2026);
    for (const char* order : {"", "-d"}) {
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(order) + " -j " + jobs);
            scratch_directory pass, alone;
            std::vector<std::string> lists;
            for (int area = 0; area < 12; ++area) {
                std::string list = "area" + std::to_string(area) + (area % 3 ? "/files.bbs" : "/FILES.BBS");
                if (area == 5) list = "area4/sub/files.bbs";
                std::string bytes = area == 7 ? " header only\r\n" : "";
                const int entries = static_cast<int>(random() % 40);
                for (int i = 0; i < entries; ++i) {
                    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "x" + std::string.
                    std::string name(1, 'F');
                    name += std::to_string(random() % 50);
                    if (random() % 4) name += ".ZIP";
                    bytes += name + " entry " + std::to_string(i) + (random() % 5 ? "\r\n" : "\n  more\r\n");
                    // Some of the files are there, with times of their own.
                    if (random() % 3 == 0) {
                        const auto written = fs::file_time_type::clock::now() -
                                             std::chrono::hours(static_cast<int>(random() % 1000));
                        for (const scratch_directory* d : {&pass, &alone}) {
                            const fs::path file = d->path() / fs::path(list).parent_path() / name;
                            put(*d, (fs::path(list).parent_path() / name).string(), "x");
                            fs::last_write_time(file, written);
                        }
                    }
                }
                put(pass, list, bytes);
                put(alone, list, bytes);
                lists.push_back(list);
            }
            std::string expected_out;
            int unchanged = 0;  // lists a run of their own leaves as they are
            for (const std::string& list : lists) {
                std::vector<std::string> args = {list};
                if (*order) args.push_back("d");
                const std::string before = alone.read(list);
                process_result own = run_quorvane(args, {alone.path().string(), false});
                ASSERT_EQ(own.status, 0) << own.err;
                unchanged += alone.read(list) == before;
                if (!own.out.empty()) expected_out += "==> " + list + " <==" + own.out + "\n";
            }
            std::vector<std::string> args = {"-j", jobs};
            if (*order) args.push_back(order);
            args.insert(args.end(), lists.begin(), lists.end());
            process_result got = run_quorvane(args, {pass.path().string(), false});
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.out, expected_out);
            EXPECT_EQ(got.err, summary(12, 12 - unchanged, 0, 0, unchanged));
            for (const std::string& list : lists) EXPECT_EQ(pass.read(list), alone.read(list)) << list;
        }
    }
}

bool root() { return ::geteuid() == 0; }

void link_as(const std::string& text, const std::string& path, uid_t owner) {
    ASSERT_EQ(::symlink(text.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// A tree of areas in a place others write: links to directories are entered
// only under the owner rule, a loop is walked once, a read-only area is
// skipped.
TEST(Pass, TheWalkKeepsTheLinkRuleAndSkipsAReadOnlyArea) {
    if (!root()) GTEST_SKIP() << "needs root: links must belong to another user (nobody), and a mount is made";
    scratch_directory dir;
    put(dir, "tree/a/files.bbs", unsorted);
    put(dir, "tree/b/Files.Bbs", unsorted);
    put(dir, "tree/b/other.bbs", unsorted);
    put(dir, "outside/root/files.bbs", unsorted);   // root's
    put(dir, "outside/theirs/files.bbs", unsorted); // nobody's
    ASSERT_EQ(::chown((dir / "outside/theirs").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown((dir / "outside/theirs/files.bbs").c_str(), nobody, nobody), 0);
    // nobody's link to root's directory: refused. nobody's to nobody's:
    // followed. A loop back to the tree: walked once.
    link_as("../outside/root", dir / "tree/uploaded", nobody);
    link_as("../outside/theirs", dir / "tree/theirs", nobody);
    link_as("..", dir / "tree/a/loop", 0);
    // A CD-ROM area: a file system mounted read-only.
    fs::create_directories(dir.path() / "tree/cd");
    const std::string cd = dir / "tree/cd";
    if (::mount("tmpfs", cd.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct unmount {
        std::string at;
        ~unmount() { ::umount(at.c_str()); }
    } mounted{cd};
    dir.write("tree/cd/FILES.BBS", unsorted);
    ASSERT_EQ(::mount(nullptr, cd.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    process_result got = run_quorvane({"-r", "tree"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "quorvane: will not follow link: 'tree/uploaded': its owner is not the owner of its target\n"
              "quorvane: skipped list: 'tree/cd/FILES.BBS': it is on a read-only file system\n"
              "quorvane: 4 lists: 3 sorted, 0 left unchanged, 1 skipped, 0 failed; 1 directory not walked\n");
    EXPECT_EQ(dir.read("tree/a/files.bbs"), sorted);
    EXPECT_EQ(dir.read("tree/b/Files.Bbs"), sorted);
    EXPECT_EQ(dir.read("tree/b/other.bbs"), unsorted);
    EXPECT_EQ(dir.read("outside/theirs/files.bbs"), sorted);
    EXPECT_EQ(dir.read("outside/root/files.bbs"), unsorted);

    // Another name, newest first.
    got = run_quorvane({"-d", "--name", "OTHER.BBS", "--recursive", "tree"}, {dir.path().string(), false});
    EXPECT_EQ(got.out, "==> tree/b/other.bbs <==\nElse:A.ZIP,0\nElse:B.ZIP,1\n");
    EXPECT_EQ(dir.read("tree/b/other.bbs"), sorted);
}

// Every link of a chain the walk follows answers for what it leads to, as on
// a list's path: root's link into an uploader's directory, where the
// uploader's link leads to root's, is not entered; a chain whose every link
// passes is.
TEST(Pass, TheWalkChecksEveryLinkOfAChain) {
    if (!root()) GTEST_SKIP() << "needs root: links must belong to another user (nobody)";
    scratch_directory dir;
    put(dir, "outside/files.bbs", unsorted);        // root's
    put(dir, "outside/deeper/files.bbs", unsorted); // root's
    put(dir, "mid/sub/files.bbs", unsorted);        // nobody's
    fs::create_directories(dir.path() / "tree");
    for (const char* path : {"mid", "mid/sub", "mid/sub/files.bbs"})
        ASSERT_EQ(::chown((dir / path).c_str(), nobody, nobody), 0) << path;
    link_as("../outside", dir / "mid/x", nobody);  // nobody's link to root's directory
    link_as("sub", dir / "mid/y", nobody);         // nobody's link to nobody's
    link_as("../mid/x", dir / "tree/cd", 0);
    link_as("../mid/y", dir / "tree/ok", 0);
    process_result got = run_quorvane({"-r", "tree"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "quorvane: will not follow link: 'tree/cd': its owner is not the owner of its target\n"
              "quorvane: 1 list: 1 sorted, 0 left unchanged, 0 skipped, 0 failed; 1 directory not walked\n");
    EXPECT_EQ(dir.read("mid/sub/files.bbs"), sorted);
    EXPECT_EQ(dir.read("outside/files.bbs"), unsorted);
    EXPECT_EQ(dir.read("outside/deeper/files.bbs"), unsorted);
}

// A tree deeper than the walk goes: the directories down to 4000 levels
// below its top are walked, the one below them is named as not walked, the
// walk goes on after it, and a chain of 20,000 levels does not end the
// process.
TEST(Pass, ATreeTooDeepIsWalkedDownToItsBound) {
    scratch_directory dir;
    put(dir, "deep/z/files.bbs", unsorted);
    // Made level by level relative to the one above: a path of 20,000
    // levels is far longer than any one call takes.
    int at = ::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int depth = 1; depth <= 20000; ++depth) {
        ASSERT_EQ(::mkdirat(at, "a", 0755), 0) << depth;
        const int next = ::openat(at, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0) << depth;
        at = next;
        if (depth == 4000 || depth == 4001 || depth == 20000) {
            const int list = ::openat(at, "files.bbs", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(list, 0);
            ASSERT_EQ(::write(list, unsorted.data(), unsorted.size()), static_cast<ssize_t>(unsorted.size()));
            ::close(list);
        }
    }
    ::close(at);
    std::string levels;
    for (int depth = 1; depth <= 4000; ++depth) levels += "a/";
    process_result got = run_quorvane({"-q", "-r", "deep/"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: cannot walk directory: 'deep/" + levels +
                           "a': more than 4000 levels below the top of the tree\n"
                           "quorvane: 2 lists: 2 sorted, 0 left unchanged, 0 skipped, 0 failed; 1 directory not walked\n");
    EXPECT_EQ(dir.read("deep/z/files.bbs"), sorted);
}

// A directory swapped under the walk, between its look and its open, for a
// link out of the tree or for another directory, is not entered.
TEST(Pass, ADirectoryChangedUnderTheWalkIsNotEntered) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    if (quorvane_command().size() > 1) GTEST_SKIP() << "under an emulator its own look-ups would be counted";
    struct row {
        const char* name;
        bool as_link;
    } rows[] = {{"swapped for a link out of the tree", true}, {"swapped for another directory", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir, logs;
        put(dir, "tree/a/files.bbs", unsorted);
        put(dir, "tree/b/files.bbs", unsorted);
        put(dir, "outside/files.bbs", unsorted);
        process_options options{dir.path().string(), false};
        // The walk's looks in the tree: the tree itself twice, its listing,
        // then tree/a; the run is held just after that one, before the open.
        const fs::path tree = fs::canonical(dir.path()) / "tree";
        options.strace = {"-P", tree.string(), "-e", "trace=newfstatat", "-e",
                          "inject=newfstatat:signal=SIGSTOP:when=4"};
        options.strace_log = logs / "trace";
        options.while_stopped = [&] {
            fs::rename(dir.path() / "tree/a", dir.path() / "a-moved");
            if (r.as_link)
                fs::create_directory_symlink("../outside", dir.path() / "tree/a");
            else
                fs::rename(dir.path() / "outside", dir.path() / "tree/a");
        };
        process_result got = run_quorvane({"-j", "1", "-r", "tree"}, options);
        ASSERT_TRUE(got.held);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "quorvane: directory changed while the tree was walked: 'tree/a': not entered\n"
                           "quorvane: 1 list: 1 sorted, 0 left unchanged, 0 skipped, 0 failed; 1 directory not "
                           "walked\n");
        EXPECT_EQ(dir.read("tree/b/files.bbs"), sorted);
        EXPECT_EQ(dir.read("a-moved/files.bbs"), unsorted);
        EXPECT_EQ(dir.read("tree/a/files.bbs"), unsorted);  // what it was swapped for
    }
}

// A directory the running user may not read is named, and the walk goes on.
TEST(Pass, AnUnreadableDirectoryIsReportedAndTheWalkGoesOn) {
    if (!root()) GTEST_SKIP() << "needs root: the run is made as nobody";
    scratch_directory dir;
    put(dir, "tree/a/files.bbs", unsorted);
    put(dir, "tree/locked/files.bbs", unsorted);
    put(dir, "tree/z/files.bbs", unsorted);
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::chown(e.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0), 0);
    process_options options{dir.path().string(), false};
    options.user = static_cast<int>(nobody);
    process_result got = run_quorvane({"-r", "tree"}, options);
    if (got.status == 126 || got.status == 127) GTEST_SKIP() << "nobody cannot run the binary from here";
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: cannot read directory: 'tree/locked': Permission denied\n"
                       "quorvane: 2 lists: 2 sorted, 0 left unchanged, 0 skipped, 0 failed; 1 directory not walked\n");
    EXPECT_EQ(dir.read("tree/a/files.bbs"), sorted);
    EXPECT_EQ(dir.read("tree/z/files.bbs"), sorted);
    ::chmod((dir / "tree/locked").c_str(), 0755);
    EXPECT_EQ(dir.read("tree/locked/files.bbs"), unsorted);
}

// The process of the binary under test that pid is, or its parent when that
// is one too (the pass whose worker pid is).
pid_t pass_process(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) return pid;
    std::istringstream rest(text.substr(after_name + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Its command line names the binary (after an emulator's, in a cross build).
    std::ifstream cmdline("/proc/" + std::to_string(parent) + "/cmdline");
    const std::string words((std::istreambuf_iterator<char>(cmdline)), {});
    return words.find(quorvane_binary() + '\0') != std::string::npos ? parent : pid;
}

// SIGINT while the first list is being flushed: that list is finished, no
// other is begun, the account so far is given, the status is 128 + 2.
TEST(Pass, AStopSignalFinishesTheListInHandAndSortsNoFurther) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        scratch_directory dir, logs;
        // Lists of one directory, however it is named, are sorted one after
        // the other also side by side, so the second is not begun while the
        // first is held.
        for (const char* list : {"a/files.bbs", "a/second.bbs", "a/third.bbs"}) put(dir, list, unsorted);
        process_options options{dir.path().string(), false};
        const fs::path copy = fs::canonical(dir.path()) / "a" / "fls.bbs";
        options.strace = {"-P", copy.string(), "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=1"};
        options.strace_log = logs / "trace";
        options.while_stopped = [&] {
            std::ifstream in(options.strace_log);
            for (std::string line; std::getline(in, line);) {
                if (line.find("--- stopped by SIGSTOP ---") == std::string::npos) continue;
                const pid_t held = static_cast<pid_t>(std::atol(line.c_str()));
                // As Ctrl-C does: to the pass, and to the process in hand.
                ::kill(pass_process(held), SIGINT);
                if (pass_process(held) != held) ::kill(held, SIGINT);
                break;
            }
        };
        process_result got = run_quorvane({"-j", jobs, "a/files.bbs", "./a/second.bbs", "a/../a/third.bbs"}, options);
        ASSERT_TRUE(got.held);
        EXPECT_EQ(got.status, 130);
        EXPECT_EQ(got.err, "quorvane: 3 lists: 1 sorted, 0 left unchanged, 0 skipped, 0 failed; interrupted by "
                           "SIGINT, 2 not begun\n");
        EXPECT_EQ(dir.read("a/files.bbs"), sorted);
        EXPECT_EQ(dir.read("a/second.bbs"), unsorted);
        EXPECT_EQ(dir.read("a/third.bbs"), unsorted);
        EXPECT_FALSE(fs::exists(dir.path() / "a" / "fls.bbs"));
    }
}

// A link to a list and the list it leads to, or two names of one directory,
// are one directory to the pass: with the first held while it holds the
// directory, the other is not begun, and is left unchanged after it rather
// than skipped as if another run held the directory.
TEST(Pass, ListsThatReallyLieInOneDirectoryAreSortedOneAfterTheOther) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    struct row {
        const char* name;
        std::string link, target;
        std::vector<std::string> lists;
    } rows[] = {
        {"a link to the list", "b/files.bbs", "../a/files.bbs", {"a/files.bbs", "b/files.bbs"}},
        {"a link named otherwise, given first", "b/link.bbs", "../a/files.bbs", {"b/link.bbs", "a/files.bbs"}},
        {"a link to the directory", "c", "a", {"a/files.bbs", "c/files.bbs"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir, logs;
        put(dir, "a/files.bbs", unsorted);
        fs::create_directories(dir.path() / "b");
        fs::create_symlink(r.target, dir.path() / r.link);
        process_options options{dir.path().string(), false};
        const fs::path copy = fs::canonical(dir.path()) / "a" / "fls.bbs";
        options.strace = {"-P", copy.string(), "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=1"};
        options.strace_log = logs / "trace";
        options.while_stopped = [] {};
        std::vector<std::string> args = {"-q", "-j", "2"};
        args.insert(args.end(), r.lists.begin(), r.lists.end());
        process_result got = run_quorvane(args, options);
        ASSERT_TRUE(got.held);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, summary(2, 1, 0, 0, 1));
        EXPECT_EQ(dir.read("a/files.bbs"), sorted);
    }
}

// SIGINT while the walk reads a directory: the walk ends there, and the
// lists found before it are not begun.
TEST(Pass, AStopSignalEndsTheWalk) {
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    scratch_directory dir, logs;
    for (const char* list : {"tree/a/files.bbs", "tree/b/files.bbs", "tree/c/files.bbs"}) put(dir, list, unsorted);
    process_options options{dir.path().string(), false};
    const fs::path held = fs::canonical(dir.path()) / "tree" / "b";
    options.strace = {"-P", held.string(), "-e", "trace=getdents64", "-e", "inject=getdents64:signal=SIGSTOP:when=1"};
    options.strace_log = logs / "trace";
    options.while_stopped = [&] {
        std::ifstream in(options.strace_log);
        for (std::string line; std::getline(in, line);) {
            if (line.find("--- stopped by SIGSTOP ---") == std::string::npos) continue;
            ::kill(static_cast<pid_t>(std::atol(line.c_str())), SIGINT);
            break;
        }
    };
    process_result got = run_quorvane({"-r", "tree"}, options);
    ASSERT_TRUE(got.held);
    EXPECT_EQ(got.status, 130);
    EXPECT_EQ(got.err, "quorvane: 1 list: 0 sorted, 0 left unchanged, 0 skipped, 0 failed; interrupted by "
                       "SIGINT, 1 not begun\n");
    for (const char* list : {"tree/a/files.bbs", "tree/b/files.bbs", "tree/c/files.bbs"})
        EXPECT_EQ(dir.read(list), unsorted) << list;
}

}  // namespace
}  // namespace quorvane::testing
