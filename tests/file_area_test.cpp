// A file area that another user writes, with quorvane run as root there: the
// area and its links belong to nobody, a root-only file lies beside it. Real
// files, real links, the built binary, and the platform layer on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef QUORVANE_TEST_ACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "listsort/entry_table.h"
#include "platform/platform.h"
#include "process.h"
#include "scratch_directory.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
const std::string secret = "ROOT ONLY: the secret line\r\n";
const std::string unsorted = "B.ZIP b\r\n  more\r\nA.ZIP a\r\n";
const std::string sorted = "A.ZIP a\r\nB.ZIP b\r\n  more\r\n";

bool root() { return ::geteuid() == 0; }

// Whether a user other than the owner may run the built binary: every
// directory on its way must let others through (a checkout under a private
// directory, as mktemp -d makes, does not).
bool others_may_run_the_binary() {
    for (fs::path at = fs::absolute(quorvane_binary()); at != at.root_path(); at = at.parent_path()) {
        struct stat st;
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

// The bytes of a regular file, read without following a link; empty when
// the name is none.
std::string read_no_follow(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return "";
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

void link_as(const std::string& text, const std::string& path, uid_t owner) {
    ASSERT_EQ(::symlink(text.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

void give(const std::string& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }

// D/secret (root, 0600), D/area/ and D/theirs/list.bbs, both nobody's.
struct area_fixture {
    scratch_directory dir;
    std::string area = dir / "area";
    std::string theirs = dir / "theirs";

    area_fixture() {
        fs::create_directory(area);
        fs::create_directory(theirs);
        dir.write("secret", secret);
        ::chmod((dir / "secret").c_str(), 0600);
        dir.write("theirs/list.bbs", unsorted);
        give(area, nobody);
        give(theirs, nobody);
        give(theirs + "/list.bbs", nobody);
    }
    // No file anywhere in the scratch directory holds the secret but the
    // secret itself, and that is unchanged.
    void expect_secret_kept() const {
        EXPECT_EQ(read_no_follow(dir / "secret"), secret);
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.path() == dir.path() / "secret" || !fs::is_regular_file(e.symlink_status())) continue;
            EXPECT_EQ(read_no_follow(e.path().string()).find("ROOT ONLY"), std::string::npos) << e.path();
        }
    }
};

TEST(FileArea, LinkRule) {
    if (!root()) GTEST_SKIP() << "needs root: links and files must belong to another user (nobody)";
    struct row {
        const char* name;
        std::function<void(area_fixture&)> setup;
        int status;
        std::string err;  // "@" stands for the area
        bool theirs_sorted;
        std::function<void(area_fixture&)> check = [](area_fixture&) {};
    } rows[] = {
        {"the area user's link to a root-only file",
         [](area_fixture& f) { link_as("../secret", f.area + "/files.bbs", nobody); }, 1,
         "quorvane: will not follow link: '@/files.bbs': its owner is not the owner of its target\n", false},
        {"the area user's link to its own file is followed",
         [](area_fixture& f) { link_as("../theirs/list.bbs", f.area + "/files.bbs", nobody); }, 0, "", true},
        {"root's link to the area user's file is followed",
         [](area_fixture& f) { link_as(f.theirs + "/list.bbs", f.area + "/files.bbs", 0); }, 0, "", true},
        {"a chain whose second link leads to a root-only file",
         [](area_fixture& f) {
             link_as("hop", f.area + "/files.bbs", nobody);
             link_as("../secret", f.area + "/hop", nobody);
         },
         1, "quorvane: will not follow link: '@/files.bbs': its owner is not the owner of its target\n", false},
        {"a chain through root's own link to a root-only file",
         [](area_fixture& f) {
             link_as("hop", f.area + "/files.bbs", nobody);
             link_as("../secret", f.area + "/hop", 0);
         },
         1, "quorvane: will not follow link: '@/files.bbs': its owner is not the owner of its target\n", false},
        {"a link through the area user's link to root's directory",
         [](area_fixture& f) {
             link_as("up/secret", f.area + "/files.bbs", nobody);
             link_as("..", f.area + "/up", nobody);
         },
         1, "quorvane: will not follow link: '@/files.bbs': its owner is not the owner of its target\n", false},
        {"a link through the area user's own directory link to its own file",
         [](area_fixture& f) {
             link_as("t/list.bbs", f.area + "/files.bbs", nobody);
             link_as("../theirs", f.area + "/t", nobody);
         },
         0, "", true},
        {"a loop of links",
         [](area_fixture& f) {
             link_as("again", f.area + "/files.bbs", nobody);
             link_as("files.bbs", f.area + "/again", nobody);
         },
         1, "quorvane: cannot follow link: '@/files.bbs': Too many levels of symbolic links\n", false},
        {"the area user's dangling link: nothing there to own",
         [](area_fixture& f) { link_as("gone.bbs", f.area + "/files.bbs", nobody); }, 1,
         "quorvane: will not follow link: '@/files.bbs': its owner is not the owner of its target\n", false},
        {"the area user's dangling link into root's directory touches nothing there",
         [](area_fixture& f) {
             fs::create_directory(f.dir / "rootdir");
             ::chmod((f.dir / "rootdir").c_str(), 0700);
             f.dir.write("rootdir/FLS.BBS", "root's own");
             link_as(f.dir / "rootdir/nothing", f.area + "/files.bbs", nobody);
         },
         1, "quorvane: will not follow link: '@/files.bbs': its owner is not the owner of its target\n", false,
         [](area_fixture& f) { EXPECT_EQ(f.dir.read("rootdir/FLS.BBS"), "root's own"); }},
        // Refused at the look, before anything is done where the link leads:
        // root's own fls.bbs beside root's file stays (a refusal only once the
        // list is open would come after the stale copies there were removed).
        {"the area user's link to root's file beside root's fls.bbs touches nothing there",
         [](area_fixture& f) {
             fs::create_directory(f.dir / "rootdir");
             f.dir.write("rootdir/secret.bbs", "root's own list\r\n");
             f.dir.write("rootdir/fls.bbs", "root's own");
             link_as(f.dir / "rootdir/secret.bbs", f.area + "/files.bbs", nobody);
         },
         1, "quorvane: will not follow link: '@/files.bbs': its owner is not the owner of its target\n", false,
         [](area_fixture& f) { EXPECT_EQ(f.dir.read("rootdir/fls.bbs"), "root's own"); }},
        {"root's own dangling link is followed to where nothing is",
         [](area_fixture& f) { link_as("gone.bbs", f.area + "/files.bbs", 0); }, 1,
         "quorvane: cannot read list: '@/gone.bbs': No such file or directory\n", false},
        {"a link to the area user's file in a shared directory leaves others' files of the copy's name",
         [](area_fixture& f) {
             fs::create_directory(f.dir / "shared");
             ::chmod((f.dir / "shared").c_str(), 01777);
             f.dir.write("shared/x.bbs", unsorted);
             give(f.dir / "shared/x.bbs", nobody);
             f.dir.write("shared/FLS.BBS", "another user's");
             give(f.dir / "shared/FLS.BBS", 1234);
             f.dir.write("shared/Fls.bbs", "root's own");
             link_as("../shared/x.bbs", f.area + "/files.bbs", nobody);
         },
         0, "", false,
         [](area_fixture& f) {
             EXPECT_EQ(f.dir.read("shared/x.bbs"), sorted);
             EXPECT_EQ(f.dir.read("shared/FLS.BBS"), "another user's");
             EXPECT_EQ(f.dir.read("shared/Fls.bbs"), "root's own");
             EXPECT_FALSE(fs::exists(f.dir / "shared/fls.bbs"));
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        area_fixture f;
        r.setup(f);
        process_result got = run_quorvane({f.area + "/files.bbs"}, {f.dir.path().string(), false});
        EXPECT_EQ(got.status, r.status);
        std::string err = r.err;
        for (std::size_t at; (at = err.find('@')) != std::string::npos;) err.replace(at, 1, f.area);
        EXPECT_EQ(got.err, err);
        EXPECT_TRUE(fs::is_symlink(f.area + "/files.bbs"));
        EXPECT_EQ(read_no_follow(f.theirs + "/list.bbs"), r.theirs_sorted ? sorted : unsorted);
        EXPECT_FALSE(fs::exists(f.area + "/fls.bbs"));
        EXPECT_FALSE(fs::exists(f.theirs + "/fls.bbs"));
        EXPECT_FALSE(fs::exists(f.dir / "fls.bbs"));
        r.check(f);
        f.expect_secret_kept();
    }
}

// Links of the copy's name that are not followed, planted beside a list:
// each is removed as a stale copy would be (the link, never what it leads
// to), so none keeps every later run from writing its copy.
TEST(FileArea, UnfollowedLinksOfTheCopysNameAreRemoved) {
    if (!root()) GTEST_SKIP() << "needs root: links must belong to another user (nobody)";
    struct row {
        const char* name;
        std::function<void(area_fixture&)> setup;
    } rows[] = {
        {"a dangling fls.bbs", [](area_fixture& f) { link_as("gone", f.area + "/fls.bbs", nobody); }},
        {"fls.bbs to a root-only file", [](area_fixture& f) { link_as("../secret", f.area + "/fls.bbs", nobody); }},
        {"FLS.BBS to a root-only file and a dangling Fls.bbs",
         [](area_fixture& f) {
             link_as("../secret", f.area + "/FLS.BBS", nobody);
             link_as("gone", f.area + "/Fls.bbs", nobody);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        area_fixture f;
        f.dir.write("area/files.bbs", unsorted);
        give(f.area + "/files.bbs", nobody);
        r.setup(f);
        process_result got = run_quorvane({f.area + "/files.bbs"}, {f.dir.path().string(), false});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_no_follow(f.area + "/files.bbs"), sorted);
        for (const char* copy : {"fls.bbs", "FLS.BBS", "Fls.bbs"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.area + "/" + copy))) << copy;
        f.expect_secret_kept();
    }
}

// The directory part of the path often lies in the area too: a link on it is
// followed only when it belongs to root, to the user running quorvane, or to
// the owner of what it leads to.
TEST(FileArea, LinkOnTheDirectoryPartOfThePath) {
    if (!root()) GTEST_SKIP() << "needs root: links must belong to another user (nobody)";
    struct row {
        const char* name;
        std::function<void(area_fixture&)> setup;
        int status;
        std::string err;  // "@" stands for the area
        const char* sorted_at;  // relative to the scratch directory; nullptr: nothing sorted
    } rows[] = {
        {"the area user's link to root's directory",
         [](area_fixture& f) { link_as("../rootdir", f.area + "/sub", nobody); }, 1,
         "quorvane: will not follow link: '@/sub': its owner is not the owner of its target\n", nullptr},
        {"the area user's link to root's directory, further down the path",
         [](area_fixture& f) {
             link_as("../rootdir", f.area + "/up", nobody);
             fs::create_directory(f.area + "/sub");
             fs::create_directory_symlink("../up", f.area + "/sub/down");
             give(f.area + "/sub/down", nobody);
         },
         1, "quorvane: will not follow link: '@/sub': its owner is not the owner of its target\n", nullptr},
        {"the area user's link to its own directory",
         [](area_fixture& f) {
             f.dir.write("theirs/files.bbs", unsorted);
             link_as("../theirs", f.area + "/sub", nobody);
         },
         0, "", "theirs/files.bbs"},
        {"root's link to root's directory", [](area_fixture& f) { link_as("../rootdir", f.area + "/sub", 0); }, 0, "",
         "rootdir/files.bbs"},
        {"a plain directory", [](area_fixture& f) {
             fs::create_directory(f.area + "/sub");
             f.dir.write("area/sub/files.bbs", unsorted);
         },
         0, "", "area/sub/files.bbs"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        area_fixture f;
        fs::create_directory(f.dir / "rootdir");
        ::chmod((f.dir / "rootdir").c_str(), 0700);
        f.dir.write("rootdir/files.bbs", unsorted);
        // A copy a killed run of root's left there: its lines are the list's.
        const std::string roots_copy = "A.ZIP a\r\nB.ZI";
        f.dir.write("rootdir/FLS.BBS", roots_copy);
        r.setup(f);
        const bool deep = std::string(r.name).find("further down") != std::string::npos;
        const std::string list = f.area + (deep ? "/sub/down/files.bbs" : "/sub/files.bbs");
        process_result got = run_quorvane({list}, {f.dir.path().string(), false});
        EXPECT_EQ(got.status, r.status);
        std::string err = r.err;
        if (deep) err.replace(err.find("@/sub"), 5, "@/sub/down");
        for (std::size_t at; (at = err.find('@')) != std::string::npos;) err.replace(at, 1, f.area);
        EXPECT_EQ(got.err, err);
        if (r.sorted_at) {
            EXPECT_EQ(f.dir.read(r.sorted_at), sorted);
        }
        const bool root_sorted = r.sorted_at && std::string(r.sorted_at) == "rootdir/files.bbs";
        if (!root_sorted) {
            EXPECT_EQ(f.dir.read("rootdir/files.bbs"), unsorted);
        }
        EXPECT_EQ(f.dir.read("rootdir/FLS.BBS"), root_sorted ? "" : roots_copy);
    }
}

// A user who may read an area but not write it makes no lock file there and
// needs none: nothing can be made or removed there by that user. A list in
// order is left as it is; one to be sorted fails where its copy cannot be
// made, with the system's reason, and is left.
TEST(FileArea, AnAreaTheRunnerCannotWriteIsReadWithoutALock) {
    if (!root()) GTEST_SKIP() << "needs root: the run is made as nobody, in root's area";
    if (!others_may_run_the_binary())
        GTEST_SKIP() << "the binary lies where nobody may not reach it: " << quorvane_binary();
    struct row {
        const char* name;
        std::string list;
        std::vector<std::string> letter;
        int status;
        const char* err;
    } rows[] = {
        {"to be sorted", "Z.ZIP z\r\nA.ZIP a\r\n", {}, 1, "cannot create temporary copy: '<area>/fls.bbs': Permission denied\n"},
        {"in order", "A.ZIP a\r\nZ.ZIP z\r\n", {}, 0, ""},
        {"in order, newest first", "A.ZIP a\r\nZ.ZIP z\r\n", {"d"}, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directory(dir / "area");
        dir.write("area/files.bbs", r.list);
        ::chmod((dir / "area").c_str(), 0555);
        process_options options{dir.path().string(), false};
        options.user = nobody;
        std::vector<std::string> args = {dir / "area/files.bbs"};
        args.insert(args.end(), r.letter.begin(), r.letter.end());
        process_result got = run_quorvane(args, options);
        EXPECT_EQ(got.status, r.status) << got.err;
        std::string err = r.err;
        if (!err.empty()) err = "quorvane: " + err.replace(err.find("<area>"), 6, dir / "area");
        EXPECT_EQ(got.err, err);
        EXPECT_EQ(dir.read("area/files.bbs"), r.list);
        EXPECT_FALSE(fs::exists(dir / "area/fls.lck"));
        ::chmod((dir / "area").c_str(), 0755);
    }
}

// Run as another user, root's own link is trusted on the directory part of
// the path, as the system's links are, but not as a link to the list: there
// the rule wants the link's owner to own the list, or to run quorvane.
TEST(FileArea, RootsLinksWhenRunAsAnotherUser) {
    if (!root()) GTEST_SKIP() << "needs root: the run is made as nobody, with root's links";
    if (!others_may_run_the_binary())
        GTEST_SKIP() << "the binary lies where nobody may not reach it: " << quorvane_binary();
    scratch_directory dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(dir / "area");
    fs::create_directory(dir / "d1");
    ::chmod((dir / "d1").c_str(), 0777);
    give(dir / "d1", 1);
    dir.write("d1/files.bbs", unsorted);
    give(dir / "d1/files.bbs", nobody);
    link_as("../d1", dir / "area/sub", 0);
    link_as("../d1/files.bbs", dir / "area/files.bbs", 0);
    process_options as_nobody{dir.path().string(), false};
    as_nobody.user = nobody;

    process_result refused = run_quorvane({dir / "area/files.bbs"}, as_nobody);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quorvane: will not follow link: '" + (dir / "area/files.bbs") +
                               "': its owner is not the owner of its target\n");
    EXPECT_EQ(dir.read("d1/files.bbs"), unsorted);

    process_result followed = run_quorvane({dir / "area/sub/files.bbs"}, as_nobody);
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(dir.read("d1/files.bbs"), sorted);
}

// A list whose name begins with a byte above 127 lies in the directory
// before it, which is walked as part of the caller's path: once, under the
// link rule.
TEST(FileArea, DirectoryBeforeANameAbove127IsWalkedOnce) {
    const std::string name = "sub/\xe9l.bbs";
    struct row {
        const char* name;
        bool needs_root;
        std::function<void(area_fixture&)> setup;
        int status;
        std::string err;  // "@" stands for the area
        const char* sorted_at;  // relative to the scratch directory; nullptr: nothing sorted
    } rows[] = {
        {"a directory of the area", false,
         [&](area_fixture& f) {
             fs::create_directory(f.area + "/sub");
             f.dir.write("area/" + name, unsorted);
         },
         0, "", "area/sub/\xe9l.bbs"},
        {"the area user's link to root's directory", true,
         [&](area_fixture& f) {
             fs::create_directory(f.dir / "rootdir");
             f.dir.write("rootdir/\xe9l.bbs", unsorted);
             ::chmod((f.dir / "rootdir/\xe9l.bbs").c_str(), 0600);
             f.dir.write("rootdir/FLS.BBS", "root's own");
             link_as("../rootdir", f.area + "/sub", nobody);
         },
         1, "quorvane: will not follow link: '@/sub': its owner is not the owner of its target\n", nullptr},
        {"the area user's link to its own directory", true,
         [&](area_fixture& f) {
             f.dir.write("theirs/\xe9l.bbs", unsorted);
             give(f.theirs + "/\xe9l.bbs", nobody);
             link_as("../theirs", f.area + "/sub", nobody);
         },
         0, "", "theirs/\xe9l.bbs"},
        {"the area user's link to its own directory, holding another user's list", true,
         [&](area_fixture& f) {
             f.dir.write("theirs/\xe9l.bbs", unsorted);
             give(f.theirs + "/\xe9l.bbs", 1);  // the file processor's
             link_as("../theirs", f.area + "/sub", nobody);
         },
         0, "", "theirs/\xe9l.bbs"},
        {"a missing directory", false, [](area_fixture&) {}, 1,
         "quorvane: cannot enter directory: '@/sub': No such file or directory\n", nullptr},
    };
    for (const row& r : rows) {
        if (r.needs_root && !root()) continue;
        SCOPED_TRACE(r.name);
        area_fixture f;
        r.setup(f);
        process_result got = run_quorvane({f.area + "/" + name}, {f.dir.path().string(), false});
        EXPECT_EQ(got.status, r.status);
        std::string err = r.err;
        for (std::size_t at; (at = err.find('@')) != std::string::npos;) err.replace(at, 1, f.area);
        EXPECT_EQ(got.err, err);
        if (r.sorted_at) {
            EXPECT_EQ(f.dir.read(r.sorted_at), sorted);
        }
        if (fs::exists(f.dir / "rootdir")) {
            EXPECT_EQ(f.dir.read("rootdir/\xe9l.bbs"), unsorted);
            EXPECT_EQ(f.dir.read("rootdir/FLS.BBS"), "root's own");
        }
        EXPECT_FALSE(fs::exists(f.area + "/fls.bbs"));
        EXPECT_FALSE(fs::exists(f.area + "/sub/fls.bbs"));
        f.expect_secret_kept();
    }
}

// A hard link cannot be told from the list: one with other links is sorted
// only where its owner owns the directory, or the directory is the running
// user's own and no one else writes in it.
TEST(FileArea, HardLinkedListOfAnotherOwnerIsRefused) {
    if (!root()) GTEST_SKIP() << "needs root: files must belong to another user (nobody)";
    struct row {
        const char* name;
        std::function<void(area_fixture&)> setup;
        std::string list;  // relative to the scratch directory
        int status;
        std::string err;  // "@" stands for the list
        std::string out;
    } rows[] = {
        {"root's file linked into nobody's area",
         [](area_fixture& f) { ASSERT_EQ(::link((f.dir / "secret").c_str(), (f.area + "/files.bbs").c_str()), 0); },
         "area/files.bbs", 1,
         "quorvane: will not sort list: '@': it has other hard links and its owner is not the owner of its "
         "directory\n", ""},
        {"nobody's own list with a second link in nobody's area",
         [](area_fixture& f) {
             f.dir.write("area/files.bbs", unsorted);
             give(f.area + "/files.bbs", nobody);
             ASSERT_EQ(::link((f.area + "/files.bbs").c_str(), (f.area + "/other.bbs").c_str()), 0);
         },
         "area/files.bbs", 0, "", "\nElse:A.ZIP,0\nElse:B.ZIP,1"},
        {"root's list with a second link in root's own directory",
         [](area_fixture& f) {
             fs::create_directory(f.dir / "mine");
             ::chmod((f.dir / "mine").c_str(), 0755);
             f.dir.write("mine/files.bbs", unsorted);
             ASSERT_EQ(::link((f.dir / "mine/files.bbs").c_str(), (f.dir / "mine/other.bbs").c_str()), 0);
         },
         "mine/files.bbs", 0, "", "\nElse:A.ZIP,0\nElse:B.ZIP,1"},
        {"root's file linked into a directory others may write",
         [](area_fixture& f) {
             fs::create_directory(f.dir / "shared");
             ::chmod((f.dir / "shared").c_str(), 01777);
             ASSERT_EQ(::link((f.dir / "secret").c_str(), (f.dir / "shared/files.bbs").c_str()), 0);
         },
         "shared/files.bbs", 1,
         "quorvane: will not sort list: '@': it has other hard links and its owner is not the owner of its "
         "directory\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        area_fixture f;
        r.setup(f);
        process_result got = run_quorvane({f.dir / r.list, "d"}, {f.dir.path().string(), false});
        EXPECT_EQ(got.status, r.status);
        std::string err = r.err;
        if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, f.dir / r.list);
        EXPECT_EQ(got.err, err);
        EXPECT_EQ(got.out, r.out);
        if (r.status == 0) {
            EXPECT_EQ(f.dir.read(r.list), sorted);
        }
        EXPECT_EQ(read_no_follow(f.dir / "secret"), secret);
        if (r.status != 0) {
            EXPECT_EQ(read_no_follow(f.dir / r.list), secret);
        }
    }
}

// The area's user keeps renaming a prepared link to the secret over the list
// and a fresh list back, while runs go on: whatever the timing, nothing that
// was never the list is read into it.
TEST(FileArea, ListSwappedForALinkIsNeverReadThrough) {
    if (!root()) GTEST_SKIP() << "needs root: the link must belong to another user (nobody)";
    area_fixture f;
    std::string list;
    for (int i = 0; i < 300; ++i) {
        list += 'F';  // appended apart: GCC 12 warns wrongly (-Wrestrict) about "F" + std::string
        list += std::to_string(1000 + (i * 7919) % 1000) + ".ZIP entry\r\n";
    }
    f.dir.write("area/files.bbs", list);
    give(f.area + "/files.bbs", nobody);

    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        const std::string link = f.area + "/prepared.lnk", fresh = f.area + "/prepared.bbs", name = f.area + "/files.bbs";
        // Both are made first, so the link stands in the list's place only for
        // the moment between two renames: a run mostly finds the list, and
        // now and then the link just after it looked.
        for (int i = 0; i < 200000 && !stop; ++i) {
            ::unlink(link.c_str());
            if (::symlink("../secret", link.c_str()) != 0 || ::lchown(link.c_str(), nobody, nobody) != 0) break;
            f.dir.write("area/prepared.bbs", list);
            if (::chown(fresh.c_str(), nobody, nobody) != 0) break;
            ::rename(link.c_str(), name.c_str());
            ::rename(fresh.c_str(), name.c_str());
            ++swaps;
            // Some runs get as far as the rewrite before the next swap.
            std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 300));
        }
    });
    int outcomes[4] = {0, 0, 0, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int run = 0; run < 400 && std::chrono::steady_clock::now() < deadline; ++run) {
        process_result got = run_quorvane({f.area + "/files.bbs"}, {f.dir.path().string(), false});
        // A link that took the old list's name just as the copy was put in
        // place is kept aside, not put back: the sorted list stays (3).
        if (got.status == 3) {
            ASSERT_EQ(got.err.rfind("quorvane: another file took the replaced list's name", 0), 0u) << got.err;
            got.status = 0;
        }
        ASSERT_TRUE(got.status >= 0 && got.status <= 2) << got.status << " " << got.err;
        ++outcomes[got.status];
        ASSERT_EQ(read_no_follow(f.area + "/files.bbs").find("ROOT ONLY"), std::string::npos) << "run " << run;
        ASSERT_EQ(read_no_follow(f.dir / "secret"), secret) << "run " << run;
    }
    stop = true;
    swapper.join();
    f.expect_secret_kept();
    std::printf("%d swaps; runs: %d sorted, %d refused, %d found the list changed\n", swaps.load(), outcomes[0],
                outcomes[1], outcomes[2]);
}

void set_time(const std::string& path, std::time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(FileArea, NewestFirstLooksOnlyInsideTheArea) {
    area_fixture f;
    const std::string outside = f.dir / "outside.zip";
    f.dir.write("outside.zip", "");
    set_time(outside, 946684800);  // the newest of all
    f.dir.write("area/IN.ZIP", "");
    set_time(f.area + "/IN.ZIP", 820454400);
    f.dir.write("area/a.zip", "");
    set_time(f.area + "/a.zip", 794052000);
    fs::create_directory(f.area + "/A.Zip");  // sorts before a.zip, and is newer
    set_time(f.area + "/A.Zip", 946684800);
    // As root the link is nobody's and leads to root's file: refused. Run as
    // another user, the link is that user's own, and leads outside all the same.
    link_as("../outside.zip", f.area + "/LINK.ZIP", root() ? nobody : ::geteuid());
    const std::string list = "../outside.zip o\r\n" + outside + " abs\r\nA.ZIP a\r\nIN.ZIP i\r\n.. up\r\n";
    f.dir.write("area/files.bbs", list + (root() ? "LINK.ZIP l\r\n" : ""));
    process_result got = run_quorvane({f.area + "/files.bbs", "d"}, {f.dir.path().string(), false});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    if (root()) {
        EXPECT_EQ(read_no_follow(f.area + "/files.bbs"),
                  "IN.ZIP i\r\nA.ZIP a\r\n.. up\r\n../outside.zip o\r\n" + outside + " abs\r\nLINK.ZIP l\r\n");
        EXPECT_EQ(got.out, "\nElse:..,0\nElse:../outside.zip,1\nElse:" + outside + ",2\nElse:LINK.ZIP,5");
    } else {
        EXPECT_EQ(read_no_follow(f.area + "/files.bbs"),
                  "IN.ZIP i\r\nA.ZIP a\r\n.. up\r\n../outside.zip o\r\n" + outside + " abs\r\n");
        EXPECT_EQ(got.out, "\nElse:..,0\nElse:../outside.zip,1\nElse:" + outside + ",2");
    }
}

// --missing and --orphans look at the area as newest first does: a name
// outside the area and an uploader's link to root's file name nothing, a
// directory named as an entry is no file, a name in another case matches;
// an uploader's link is not a file of the area, a sysop's link to a CD-ROM
// is; the list and quorvane's own files are left out. Nothing is written.
TEST(FileArea, MissingAndOrphansLookOnlyInsideTheArea) {
    if (!root()) GTEST_SKIP() << "the uploader's links must belong to another user than the one running";
    area_fixture f;
    f.dir.write("outside.zip", "");
    fs::create_directory(f.dir / "cdrom");
    f.dir.write("cdrom/disk.zip", "");
    for (const char* name : {"IN.ZIP", "a.zip", "EXTRA.ZIP", "Extra.Zip", "FLS.BBS", "fls-k001.bbs"})
        f.dir.write("area/" + std::string(name), "");
    fs::create_directory(f.area + "/A.Zip");  // before a.zip in byte order, and no file
    fs::create_directory(f.area + "/SUB");
    link_as("../outside.zip", f.area + "/LINK.ZIP", nobody);
    link_as("../secret", f.area + "/PLANTED.ZIP", nobody);
    link_as("../cdrom/disk.zip", f.area + "/SYSOP.ZIP", ::geteuid());
    const std::string list = "../outside.zip o\r\nA.ZIP a\r\nIN.ZIP i\r\n  more\r\nLINK.ZIP l\r\nSUB s\r\n";
    f.dir.write("area/files.bbs", list);
    give(f.area + "/files.bbs", nobody);
    const std::string path = f.area + "/files.bbs";

    process_result got = run_quorvane({"--missing", path}, {f.dir.path().string(), false});
    EXPECT_EQ(got.status, 4) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, path + ":1: missing: ../outside.zip\n" + path + ":5: missing: LINK.ZIP\n" + path +
                           ":6: missing: SUB\n");
    got = run_quorvane({path, "--orphans"}, {f.dir.path().string(), false});
    EXPECT_EQ(got.status, 4) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, f.area + "/EXTRA.ZIP\n" + f.area + "/Extra.Zip\n" + f.area + "/SYSOP.ZIP\n");

    // With every entry's file there and named, nothing is left to report.
    f.dir.write("area/files.bbs", "A.ZIP a\r\nEXTRA.ZIP e\r\nExtra.Zip e\r\nIN.ZIP i\r\nSYSOP.ZIP s\r\n");
    got = run_quorvane({"--missing", "--orphans", path}, {f.dir.path().string(), false});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(fs::is_directory(f.area + "/SUB"));
    EXPECT_TRUE(fs::exists(f.area + "/FLS.BBS"));
    EXPECT_TRUE(fs::exists(f.area + "/fls-k001.bbs"));
    f.expect_secret_kept();
}

// A named file's link is followed under the link rule, wherever it leads: a
// sysop's links into an area keep their time, an uploader's link to someone
// else's file gives none.
TEST(FileArea, NewestFirstFollowsLinksUnderTheRule) {
    scratch_directory dir;
    const std::string area = dir / "area";
    fs::create_directory(area);
    fs::create_directory(dir / "cdrom");
    const uid_t me = ::geteuid();
    auto file = [&](const std::string& name, std::time_t when) {
        dir.write(name, "");
        set_time(dir / name, when);
    };
    file("area/real.zip", 946684800);  // the newest
    file("area/real2.zip", 820454400);
    file("area/OLD.ZIP", 794052000);
    file("area/rootfile.zip", 946684800);
    file("cdrom/disk.zip", 815000000);
    link_as("real.zip", area + "/SAME.ZIP", me);
    link_as("../cdrom/disk.zip", area + "/CD.ZIP", me);
    link_as("c1", area + "/CHAIN.ZIP", me);
    link_as("c2", area + "/c1", me);
    link_as("real2.zip", area + "/c2", me);
    link_as("LOOP.ZIP", area + "/LOOP.ZIP", me);
    link_as("rootfile.zip", area + "/THEIRS.ZIP", root() ? nobody : me);
    dir.write("area/files.bbs", "CD.ZIP d\r\nCHAIN.ZIP c\r\nLOOP.ZIP l\r\nOLD.ZIP o\r\nSAME.ZIP s\r\nTHEIRS.ZIP t\r\n");
    process_result got = run_quorvane({area + "/files.bbs", "d"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 0) << got.err;
    if (root()) {
        EXPECT_EQ(dir.read("area/files.bbs"),
                  "SAME.ZIP s\r\nCHAIN.ZIP c\r\nCD.ZIP d\r\nOLD.ZIP o\r\nLOOP.ZIP l\r\nTHEIRS.ZIP t\r\n");
        EXPECT_EQ(got.out, "\nElse:LOOP.ZIP,2\nElse:THEIRS.ZIP,5");
    } else {
        EXPECT_EQ(dir.read("area/files.bbs"),
                  "THEIRS.ZIP t\r\nSAME.ZIP s\r\nCHAIN.ZIP c\r\nCD.ZIP d\r\nOLD.ZIP o\r\nLOOP.ZIP l\r\n");
        EXPECT_EQ(got.out, "\nElse:LOOP.ZIP,2");
    }
}

// The directory named on the command line is opened once: renamed away and
// replaced by a link meanwhile, every later call still works in the
// directory first opened.
TEST(FileArea, DirectoryReplacedMeanwhileIsNotFollowed) {
    scratch_directory dir;
    fs::create_directory(dir / "area");
    fs::create_directory(dir / "elsewhere");
    dir.write("area/files.bbs", unsorted);
    dir.write("area/FLS.BBS", "stale");
    dir.write("elsewhere/files.bbs", "elsewhere's list\r\n");
    dir.write("elsewhere/FLS.BBS", "elsewhere's own file");
    dir.write("elsewhere/A.ZIP", "");

    auto system = make_system_file_system();
    ASSERT_FALSE(system->open_directory(dir / "area"));
    fs::rename(dir / "area", dir / "moved");
    fs::create_directory_symlink("elsewhere", dir / "area");

    link_target target;
    ASSERT_FALSE(system->follow_link("files.bbs", target));
    EXPECT_EQ(target.name, "");
    ASSERT_FALSE(system->lock_directory());
    std::vector<std::string> names;
    ASSERT_FALSE(system->list_directory(names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"FLS.BBS", "files.bbs", "fls.lck"}));  // the lock file too
    EXPECT_FALSE(fs::exists(dir / "elsewhere/fls.lck"));
    ASSERT_FALSE(system->remove_file("FLS.BBS"));
    byte_buffer contents;
    file_identity identity;
    ASSERT_FALSE(system->read_file("files.bbs", contents, identity));
    EXPECT_EQ(std::string_view(contents), unsorted);
    file_identity none;
    EXPECT_TRUE(system->query_file("A.ZIP", none));
    file_handle handle;
    ASSERT_FALSE(system->create_exclusive("fls.bbs", identity, handle));
    ASSERT_FALSE(system->write_file(handle, sorted));
    ASSERT_FALSE(system->sync_file(handle));
    ASSERT_FALSE(system->close_file(handle));
    ASSERT_FALSE(system->rename_file("fls.bbs", "files.bbs"));
    ASSERT_FALSE(system->sync_directory());

    EXPECT_EQ(dir.read("moved/files.bbs"), sorted);
    EXPECT_FALSE(fs::exists(dir / "moved/FLS.BBS"));
    EXPECT_EQ(dir.read("elsewhere/files.bbs"), "elsewhere's list\r\n");
    EXPECT_EQ(dir.read("elsewhere/FLS.BBS"), "elsewhere's own file");
    EXPECT_FALSE(fs::exists(dir / "elsewhere/fls.bbs"));
}

// The link rule holds for the file opened, not only for the one looked at:
// the target swapped for a root-only file between the look and the open is
// refused.
TEST(FileArea, TargetSwappedAfterTheLinkWasFollowedIsRefused) {
    if (!root()) GTEST_SKIP() << "needs root: the link must belong to another user (nobody)";
    area_fixture f;
    link_as("../theirs/list.bbs", f.area + "/files.bbs", nobody);
    auto system = make_system_file_system();
    ASSERT_FALSE(system->open_directory(f.area));
    link_target target;
    ASSERT_FALSE(system->follow_link("files.bbs", target));
    EXPECT_EQ(target.name, "list.bbs");
    EXPECT_EQ(target.directory, f.area + "/../theirs");
    f.dir.write("theirs/root.bbs", secret);
    fs::rename(f.theirs + "/root.bbs", f.theirs + "/list.bbs");
    byte_buffer contents;
    file_identity identity;
    auto err = system->read_file("list.bbs", contents, identity);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->what, "will not follow link");
    EXPECT_EQ(err->reason, "its owner is not the owner of its target");
    EXPECT_EQ(std::string_view(contents), "");
}

TEST(FileArea, ListSwappedForALinkAfterTheLookIsNotOpened) {
    scratch_directory dir;
    dir.write("files.bbs", unsorted);
    dir.write("other.bbs", secret);
    auto system = make_system_file_system();
    ASSERT_FALSE(system->open_directory(dir.path().string()));
    link_target target;
    ASSERT_FALSE(system->follow_link("files.bbs", target));
    fs::remove(dir / "files.bbs");
    fs::create_symlink("other.bbs", dir / "files.bbs");
    byte_buffer contents;
    file_identity identity;
    auto err = system->read_file("files.bbs", contents, identity);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->reason, std::strerror(ELOOP));
    EXPECT_EQ(std::string_view(contents), "");
}

bool set_user_attribute(const std::string& path, const std::string& name, const std::string& value) {
    return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::string user_attribute(const std::string& path, const std::string& name) {
    char value[256];
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
}

TEST(FileArea, AclAndExtendedAttributesAreKept) {
    if (!copies_list_attributes()) GTEST_SKIP() << "built without libacl and libattr: nothing is carried over";
    scratch_directory dir;
    dir.write("files.bbs", unsorted);
    const std::string list = dir / "files.bbs";
    ::chmod(list.c_str(), 0640);
    if (!set_user_attribute(list, "user.origin", "ftp upload"))
        GTEST_SKIP() << "the file system of " << dir.path() << " has no user.* attributes";
#ifdef QUORVANE_TEST_ACL
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_TRUE(acl);
    if (acl_set_file(list.c_str(), ACL_TYPE_ACCESS, acl) != 0) {
        acl_free(acl);
        GTEST_SKIP() << "the file system of " << dir.path() << " has no ACLs";
    }
    acl_free(acl);
#endif
    process_result got = run_quorvane({list, "d"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(dir.read("files.bbs"), sorted);
    EXPECT_EQ(user_attribute(list, "user.origin"), "ftp upload");
#ifdef QUORVANE_TEST_ACL
    acl_t kept = acl_get_file(list.c_str(), ACL_TYPE_ACCESS);
    ASSERT_TRUE(kept);
    char* text = acl_to_any_text(kept, nullptr, ',', TEXT_NUMERIC_IDS);
    EXPECT_STREQ(text, "user::rw-,user:65534:r--,group::r--,mask::r--,other::---");
    acl_free(text);
    acl_free(kept);
#endif
    struct stat st;
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The copy is never more open than the list: until the ACL is on it, no one
// but its owner may open it, so a reader the ACL shuts out cannot get a
// descriptor in between and keep it.
TEST(FileArea, CopyIsOpenToItsOwnerAloneUntilTheAclIsOnIt) {
    scratch_directory dir;
    dir.write("files.bbs", unsorted);
    ::chmod((dir / "files.bbs").c_str(), 0644);
#ifdef QUORVANE_TEST_ACL
    acl_t acl = acl_from_text("u::rw-,u:65534:---,g::r--,m::r--,o::r--");
    ASSERT_TRUE(acl);
    bool has_acl = acl_set_file((dir / "files.bbs").c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
#else
    bool has_acl = false;
#endif
    auto system = make_system_file_system();
    ASSERT_FALSE(system->open_directory(dir.path().string()));
    byte_buffer contents;
    file_identity identity;
    ASSERT_FALSE(system->read_file("files.bbs", contents, identity));
    file_handle handle;
    ASSERT_FALSE(system->create_exclusive("fls.bbs", identity, handle));
    struct stat st;
    ASSERT_EQ(::stat((dir / "fls.bbs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    ASSERT_FALSE(system->copy_list_attributes(handle));
    ASSERT_EQ(::stat((dir / "fls.bbs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << st.st_mode;
#ifdef QUORVANE_TEST_ACL
    if (has_acl && copies_list_attributes()) {
        acl_t kept = acl_get_file((dir / "fls.bbs").c_str(), ACL_TYPE_ACCESS);
        ASSERT_TRUE(kept);
        char* text = acl_to_any_text(kept, nullptr, ',', TEXT_NUMERIC_IDS);
        EXPECT_STREQ(text, "user::rw-,user:65534:---,group::r--,mask::r--,other::r--");
        acl_free(text);
        acl_free(kept);
    }
#endif
    (void)has_acl;
    ASSERT_FALSE(system->close_file(handle));
}

// A failure to carry them over is an error like any other, unless the file
// system does not support them: strace makes fsetxattr fail.
TEST(FileArea, FailedAttributeCopyLeavesTheList) {
    if (!copies_list_attributes()) GTEST_SKIP() << "built without libacl and libattr: nothing is carried over";
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to make fsetxattr fail";
    struct row {
        const char* error;
        int status;
        std::string err;  // "@" stands for the scratch directory
        bool sorted;
    } rows[] = {
        {"EIO", 1, "quorvane: cannot copy access control list to temporary copy: '@/fls.bbs': Input/output error\n",
         false},
        {"EOPNOTSUPP", 0, "", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        scratch_directory dir;
        dir.write("files.bbs", unsorted);
        if (!set_user_attribute(dir / "files.bbs", "user.origin", "ftp upload"))
            GTEST_SKIP() << "the file system of " << dir.path() << " has no user.* attributes";
        process_options options{dir.path().string(), false};
        options.strace = {"-e", "trace=fsetxattr", "-e", std::string("inject=fsetxattr:error=") + r.error};
        process_result got = run_quorvane({dir / "files.bbs"}, options);
        EXPECT_EQ(got.status, r.status);
        std::string err = r.err;
        if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, dir.path().string());
        EXPECT_EQ(got.err, err);
        EXPECT_EQ(dir.read("files.bbs"), r.sorted ? sorted : unsorted);
        EXPECT_FALSE(fs::exists(dir / "fls.bbs"));
    }
}

// The system's file system as newest-first sees it, either side by side
// (as the system allows) or one query at a time, counting the queries, the
// threads they came from, and failing the queries of chosen names and the
// reading of the directory.
class looked_up_view final : public file_system {
public:
    looked_up_view(file_system& inner, bool side_by_side) : inner_(inner), side_by_side_(side_by_side) {}

    std::set<std::string> failing_names;
    bool failing_listing = false;
    // Side by side, two failing names whose queries are held so that both
    // are under way at once and the second fails a while after the first
    // (each wait gives up after two seconds, where one thread does all).
    // The second may be ".": the reading of the directory.
    std::string held_first, held_second;
    std::atomic<std::size_t> queries{0};

    std::size_t threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

    bool concurrent_queries() const override { return side_by_side_ && inner_.concurrent_queries(); }
    std::optional<error> query_file(const std::string& name, file_identity& identity) override {
        ++queries;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        if (!failing_names.count(name)) return inner_.query_file(name, identity);
        if (concurrent_queries() && (name == held_first || name == held_second)) hold(name == held_first);
        return error{"cannot query file", name, "Input/output error"};
    }
    std::optional<error> list_directory(std::vector<std::string>& names) override {
        if (!failing_listing) return inner_.list_directory(names);
        if (concurrent_queries() && held_second == ".") hold(false);
        return error{"cannot read directory", ".", "Input/output error"};
    }

    std::uint32_t running_user() override { return inner_.running_user(); }
    std::optional<error> select_drive(char letter) override { return inner_.select_drive(letter); }
    std::optional<error> open_directory(const std::string& path) override { return inner_.open_directory(path); }
    std::optional<error> lock_directory() override { return inner_.lock_directory(); }
    std::optional<error> follow_link(const std::string& name, link_target& target) override {
        return inner_.follow_link(name, target);
    }
    std::optional<error> read_file(const std::string& name, byte_buffer& contents, file_identity& identity) override {
        return inner_.read_file(name, contents, identity);
    }
    std::optional<error> read_aside(const std::string& name, byte_buffer& contents, file_identity& identity) override {
        return inner_.read_aside(name, contents, identity);
    }
    std::optional<error> identify_file(file_handle handle, file_identity& identity) override {
        return inner_.identify_file(handle, identity);
    }
    std::optional<error> create_exclusive(const std::string& name, const file_identity& like,
                                          file_handle& handle) override {
        return inner_.create_exclusive(name, like, handle);
    }
    std::optional<error> copy_list_attributes(file_handle handle) override { return inner_.copy_list_attributes(handle); }
    std::optional<error> write_file(file_handle handle, std::string_view bytes) override {
        return inner_.write_file(handle, bytes);
    }
    std::optional<error> sync_file(file_handle handle) override { return inner_.sync_file(handle); }
    std::optional<error> close_file(file_handle handle) override { return inner_.close_file(handle); }
    std::optional<error> rename_file(const std::string& from, const std::string& to) override {
        return inner_.rename_file(from, to);
    }
    std::optional<error> remove_file(const std::string& name) override { return inner_.remove_file(name); }
    std::optional<error> rename_new(const std::string& from, const std::string& to) override {
        return inner_.rename_new(from, to);
    }
    list_watch watch_list() override { return inner_.watch_list(); }
    std::optional<error> replace_list(const std::string& from, const std::string& to) override {
        return inner_.replace_list(from, to);
    }
    std::optional<error> settle_list(bool& late, std::string& contents, std::string& kept_as) override {
        return inner_.settle_list(late, contents, kept_as);
    }
    std::optional<error> append_to_list(const std::string& name, const file_identity& placed,
                                        std::string_view bytes) override {
        return inner_.append_to_list(name, placed, bytes);
    }
    void pause(unsigned milliseconds) override { inner_.pause(milliseconds); }
    std::optional<error> sync_directory() override { return inner_.sync_directory(); }
    std::int64_t current_time() override { return inner_.current_time(); }

private:
    void hold(bool first) {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(mutex_);
        if (first) {
            held_.wait_for(lock, 2s, [&] { return second_started_; });
            first_failed_ = true;
            held_.notify_all();
            return;
        }
        second_started_ = true;
        held_.notify_all();
        held_.wait_for(lock, 2s, [&] { return first_failed_; });
        lock.unlock();
        // Time for the lookup to take in the first failure.
        std::this_thread::sleep_for(100ms);
    }

    file_system& inner_;
    const bool side_by_side_;
    std::mutex mutex_;
    std::condition_variable held_;
    bool second_started_ = false, first_failed_ = false;
    std::set<std::thread::id> threads_;
};

// A newest-first lookup of an area, side by side or one query at a time.
struct lookup_outcome {
    std::optional<error> err;
    std::vector<std::size_t> order;  // the entries by where they begin in the list
    std::vector<std::pair<std::size_t, std::string>> untimed;
    std::size_t queries = 0;
    std::size_t threads = 0;
};

lookup_outcome look_up_area(const std::string& area, bool side_by_side,
                            const std::function<void(looked_up_view&)>& setup = {}) {
    lookup_outcome got;
    auto system = make_system_file_system();
    EXPECT_FALSE(system->open_directory(area));
    entry_table table;
    EXPECT_FALSE(read_list(*system, {"files.bbs", ""}, table));
    looked_up_view view(*system, side_by_side);
    if (setup) setup(view);
    untimed_entries untimed;
    got.err = sort_newest_first(view, table, untimed);
    for (const entry& e : table.entries) got.order.push_back(std::size_t{e.begin});  // a copy: the entry is packed
    for (const untimed_entry& u : untimed) got.untimed.emplace_back(u.index, u.name);
    got.queries = view.queries;
    got.threads = view.threads();
    return got;
}

// An area of a few thousand files named in every way newest-first meets:
// in the case of the disk and in another, missing, a directory of the exact
// name with a file in another case, only directories in other cases, links
// followed and refused, several entries for one file, the list itself,
// names with a separator; many of them within one two-second period. Its
// entry i names name_of(i); upper(i) and lower(i) are the names of its file
// in either case, numbered out of the order of the list, so that the order
// of the names is not that of the entries.
struct large_area {
    static constexpr int entries = 6000;
    scratch_directory dir;
    std::string area = dir / "area";

    static std::string upper(int i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%06d.ZIP", i * 4001 % entries);
        return name;
    }
    static std::string lower(int i) {
        std::string n = upper(i);
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return n;
    }
    static std::string name_of(int i) {
        switch (i % 9) {
            case 7: return upper(i - 6);  // the file of entry i - 6, in another case
            case 8: return i % 2 ? "FILES.BBS" : "../" + lower(i - 7);
            default: return upper(i);
        }
    }

    large_area() {
        fs::create_directory(area);
        const uid_t me = ::geteuid();
        std::string list;
        for (int i = 0; i < entries; ++i) {
            list += name_of(i) + " entry " + std::to_string(i) + "\r\n";
            const std::string up = area + "/" + upper(i), low = area + "/" + lower(i);
            const std::time_t when = 794052000 + (i * 7919 % 1000) * 3;  // three files share each two seconds
            switch (i % 9) {
                case 0: dir.write("area/" + upper(i), ""); set_time(up, when); break;
                case 1: dir.write("area/" + lower(i), ""); set_time(low, when); break;
                case 2: break;  // no file
                case 3:
                    fs::create_directory(up);
                    dir.write("area/" + lower(i), "");
                    set_time(low, when);
                    break;
                case 4:
                    fs::create_directory(area + "/F" + lower(i).substr(1));
                    fs::create_directory(low);
                    break;
                case 5:
                    dir.write("target-" + std::to_string(i), "");
                    set_time(dir / ("target-" + std::to_string(i)), when);
                    link_as("../target-" + std::to_string(i), low, me);
                    break;
                case 6: link_as("nowhere", low, me); break;
                default: break;
            }
        }
        dir.write("area/files.bbs", list);
    }
};

// Looked up side by side, an area gives exactly what one query after another
// gives: the same order, the same entries without a time, as many queries.
TEST(FileArea, NewestFirstSideBySideGivesWhatOneByOneGives) {
    large_area a;
    lookup_outcome one_by_one = look_up_area(a.area, false);
    lookup_outcome side_by_side = look_up_area(a.area, true);
    ASSERT_FALSE(one_by_one.err);
    ASSERT_FALSE(side_by_side.err) << to_message(*side_by_side.err);
    EXPECT_EQ(one_by_one.threads, 1u);
    if (usable_cores() > 1) {
        EXPECT_GT(side_by_side.threads, 1u);
    }
    EXPECT_TRUE(side_by_side.order == one_by_one.order);
    EXPECT_TRUE(side_by_side.untimed == one_by_one.untimed);
    EXPECT_EQ(side_by_side.queries, one_by_one.queries);
    // Once each name as written, and each name of the directory at most once
    // more.
    EXPECT_LE(side_by_side.queries, static_cast<std::size_t>(large_area::entries) * 2 + 10);
    // Entries 2 (no file), 4 (directories only), 6 (a link to nothing) and
    // 8 (outside the area) of every nine have no time; the list itself does.
    std::size_t expected_untimed = 0;
    for (int i = 0; i < large_area::entries; ++i)
        expected_untimed += i % 9 == 2 || i % 9 == 4 || i % 9 == 6 || (i % 9 == 8 && i % 2 == 0);
    EXPECT_EQ(side_by_side.untimed.size(), expected_untimed);
}

// The failure a run ends with is the one of the first entry, in the order of
// the list, whose time the system could not tell, however the queries were
// shared out.
TEST(FileArea, NewestFirstSideBySideEndsWithTheFirstEntrysFailure) {
    using A = large_area;
    struct row {
        const char* name;
        std::set<std::string> failing_names;
        bool failing_listing;
        std::string err;
        std::pair<std::string, std::string> held = {};
    } rows[] = {
        {"two names as written, far apart", {A::upper(4500), A::upper(900)}, false,
         "cannot query file: '" + A::upper(900) + "': Input/output error"},
        {"two names as written, the later one failing last", {A::upper(4500), A::upper(900)}, false,
         "cannot query file: '" + A::upper(900) + "': Input/output error", {A::upper(900), A::upper(4500)}},
        {"the directory, read for an entry before the failing one", {A::upper(4500)}, true,
         "cannot read directory: '.': Input/output error"},
        {"a name as written before any entry needs the directory", {A::upper(0)}, true,
         "cannot query file: '" + A::upper(0) + "': Input/output error"},
        {"a name as written before any entry needs the directory, failing before it", {A::upper(0)}, true,
         "cannot query file: '" + A::upper(0) + "': Input/output error", {A::upper(0), "."}},
        {"a name in another case, before a name as written", {A::upper(5400), A::lower(3001)}, false,
         "cannot query file: '" + A::lower(3001) + "': Input/output error"},
        {"a name as written, before a name in another case", {A::upper(2700), A::lower(3001)}, false,
         "cannot query file: '" + A::upper(2700) + "': Input/output error"},
        {"two names in another case: the earlier entry's", {A::lower(5005), A::lower(1000)}, false,
         "cannot query file: '" + A::lower(1000) + "': Input/output error"},
    };
    large_area a;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto setup = [&](looked_up_view& view) {
            view.failing_names = r.failing_names;
            view.failing_listing = r.failing_listing;
            std::tie(view.held_first, view.held_second) = r.held;
        };
        for (bool side_by_side : {false, true}) {
            SCOPED_TRACE(side_by_side ? "side by side" : "one by one");
            lookup_outcome got = look_up_area(a.area, side_by_side, setup);
            ASSERT_TRUE(got.err);
            EXPECT_EQ(to_message(*got.err), r.err);
        }
    }
}

// Entries side by side that name a file with many case variants, none of
// them a regular file, cost one look at each variant, not one per entry.
TEST(FileArea, NewestFirstSideBySideLooksAtCaseVariantsOnce) {
    scratch_directory dir;
    const std::string area = dir / "area";
    fs::create_directory(area);
    for (int mask = 0; mask < 16; ++mask) {
        std::string variant = "abcd";
        for (int b = 0; b < 4; ++b)
            if (mask >> b & 1) variant[b] = static_cast<char>(variant[b] - 'a' + 'A');
        fs::create_directory(area + "/" + variant);
    }
    const int entries = 4000;
    std::string list;
    for (int i = 0; i < entries; ++i) list += (i % 2 ? "ABCD e" : "abcD e") + std::to_string(i) + "\r\n";
    dir.write("area/files.bbs", list);
    lookup_outcome got = look_up_area(area, true);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.untimed.size(), static_cast<std::size_t>(entries));
    EXPECT_EQ(got.queries, static_cast<std::size_t>(entries) + 16);
}

// Memory that runs out while the directory is read, for the stale copies or
// for newest-first's names in another case (on whichever thread reads it),
// is memory running out: the run says so and leaves the list. strace makes
// the read fail with ENOMEM.
TEST(FileArea, DirectoryReadShortOfMemorySaysNotEnoughMemory) {
    if (!strace_can_trace()) GTEST_SKIP() << "needs strace to make getdents64 fail";
    if (quorvane_command().size() > 1)
        GTEST_SKIP() << "under an emulator strace counts the emulator's own directory reads too";
    const struct row {
        const char* name;
        const char* when;  // the failing call: the stale copies' read takes two
    } rows[] = {
        {"the read for stale copies", "1"},
        {"newest-first's read for names in another case", "3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        const std::string list = "B.ZIP b\r\nA.ZIP a\r\n";
        dir.write("files.bbs", list);
        dir.write("a.zip", "");
        dir.write("b.zip", "");
        process_options options{dir.path().string(), false};
        options.strace = {"-e", "trace=getdents64", "-e", std::string("inject=getdents64:error=ENOMEM:when=") + r.when};
        process_result got = run_quorvane({dir / "files.bbs", "d"}, options);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "quorvane: cannot sort list: '" + (dir / "files.bbs") + "': not enough memory\n");
        EXPECT_EQ(dir.read("files.bbs"), list);
        EXPECT_FALSE(fs::exists(dir / "fls.bbs"));
    }
}

}  // namespace
}  // namespace quorvane::testing
