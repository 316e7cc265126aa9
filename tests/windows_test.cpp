// What only Windows has: drive letters, backslash paths, root lists, sharing
// modes and a command line the C runtime splits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/windows_names.h"
#include "process.h"
#include "scratch_directory.h"

namespace quorvane::testing {
namespace {

const std::string unsorted = "B.ZIP b\r\n  more\r\nA.ZIP a\r\n";
const std::string sorted = "A.ZIP a\r\nB.ZIP b\r\n  more\r\n";

TEST(Windows, DriveLettersAndBothSlashesReachTheList) {
    scratch_directory dir;
    std::string base = dir.path().string();  // C:\...\quorvane-test-N
    ASSERT_EQ(base[1], ':');
    std::string lower = base, upper = base, forward = base;
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(base[0])));
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[0])));
    for (char& c : forward)
        if (c == '\\') c = '/';
    std::filesystem::create_directory(dir.path() / "my files");
    struct row {
        const char* name;
        std::string path;
        std::string list;  // relative to the scratch directory
    } rows[] = {
        {"lower-case drive letter", lower + "\\files.bbs", "files.bbs"},
        {"upper-case drive letter", upper + "\\files.bbs", "files.bbs"},
        {"forward slashes", forward + "/files.bbs", "files.bbs"},
        {"mixed separators", base + "/my files\\files.bbs", "my files\\files.bbs"},
        {"quoted path with spaces", base + "\\my files\\files.bbs", "my files\\files.bbs"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::filesystem::path beside = std::filesystem::path(r.list).parent_path();
        dir.write(r.list, unsorted);
        dir.write((beside / "FLS.BBS").string(), sorted.substr(0, 12));  // a crashed run's copy, in upper case
        process_result got = run_quorvane({r.path}, {"C:\\"});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(dir.read(r.list), sorted);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / beside / "fls.bbs"));
    }
}

// A list named in another case than its name on disk comes back under the
// name on disk, in a directory and in a drive's root alike.
TEST(Windows, ListKeepsItsNameOnDiskWhateverCaseItIsGivenIn) {
    scratch_directory dir;
    const std::string root_name = "Quorvane-Root-" + std::to_string(GetCurrentProcessId()) + ".BBS";
    std::string root_typed = root_name;
    for (char& c : root_typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct row {
        const char* name;
        std::filesystem::path directory;
        std::string on_disk, typed;
    } rows[] = {
        {"lower case on disk, upper case given", dir.path(), "files.bbs", "FILES.BBS"},
        {"upper case on disk, lower case given", dir.path(), "FILES.BBS", "files.bbs"},
        {"a drive's root", "C:\\", root_name, root_typed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::filesystem::path list = r.directory / r.on_disk;
        { std::ofstream(list, std::ios::binary) << unsorted; }
        process_result got = run_quorvane({(r.directory / r.typed).string()}, {"C:\\"});
        EXPECT_EQ(got.status, 0) << got.err;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(r.directory)) {
            const std::string n = e.path().filename().string();
            if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, n.data(), static_cast<int>(n.size()), r.on_disk.data(),
                               static_cast<int>(r.on_disk.size())) == CSTR_EQUAL)
                names.push_back(n);
        }
        EXPECT_EQ(names, std::vector<std::string>{r.on_disk});
        std::ifstream in(list, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sorted);
        in.close();
        std::filesystem::remove(list);
    }
}

// c:\files.bbs names the directory "c:": that drive's current directory,
// which for a run started in C:\ is the root.
TEST(Windows, RootList) {
    const std::string name = "quorvane-root-" + std::to_string(GetCurrentProcessId()) + ".bbs";
    const std::filesystem::path list = std::filesystem::path("C:\\") / name;
    { std::ofstream(list, std::ios::binary) << unsorted; }
    process_result got = run_quorvane({"c:\\" + name}, {"C:\\"});
    std::ifstream in(list, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::filesystem::remove(list);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(after, sorted);
}

TEST(Windows, MissingDriveIsAnError) {
    process_result got = run_quorvane({"q:\\nowhere\\files.bbs"}, {"C:\\"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err.rfind("quorvane: ", 0), 0u) << got.err;
}

// A writer that keeps the list open makes the run try again for a few
// seconds, then leave the list with status 2.
TEST(Windows, ListHeldOpenForWritingIsLeftAlone) {
    scratch_directory dir;
    dir.write("files.bbs", unsorted);
    HANDLE writer = CreateFileA((dir / "files.bbs").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
    CloseHandle(writer);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "quorvane: list is being written by another program: '" + (dir / "files.bbs") +
                           "': left as it is; run again\r\n");
    EXPECT_EQ(dir.read("files.bbs"), unsorted);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
}

// While a run on a large list is under way, a writer that tries again and
// again to open the list for appending is refused with a sharing violation
// from the read to the rename; every upload it did write is in the list.
TEST(Windows, WritersAreDeniedDuringTheRunAndLoseNothing) {
    scratch_directory dir;
    std::string list;
    for (int i = 0; i < 200000; ++i) list += "F" + std::to_string(1000000 + (i * 7919) % 1000000) + ".ZIP  entry\r\n";
    dir.write("files.bbs", list);
    process_result got;
    std::atomic<bool> done{false};
    std::thread run([&] {
        got = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
        done = true;
    });
    int refused = 0;
    std::string written;
    for (int i = 0; !done; ++i) {
        HANDLE writer = CreateFileA((dir / "files.bbs").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (writer == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_SHARING_VIOLATION) ++refused;
            Sleep(1);
            continue;
        }
        std::string upload = "0UP" + std::to_string(i) + ".ZIP  upload\r\n";
        DWORD put = 0;
        if (WriteFile(writer, upload.data(), static_cast<DWORD>(upload.size()), &put, nullptr) && put == upload.size())
            written += upload;
        CloseHandle(writer);
        Sleep(20);
    }
    run.join();
    EXPECT_TRUE(got.status == 0 || got.status == 2) << got.err;
    const std::string after = dir.read("files.bbs");
    for (std::size_t at = 0; at < written.size();) {
        std::size_t end = written.find('\n', at) + 1;
        EXPECT_NE(after.find(written.substr(at, end - at)), std::string::npos) << written.substr(at, end - at);
        at = end;
    }
    std::printf("%d opens for writing refused during the run\n", refused);
    EXPECT_GT(refused, 0);
}

TEST(Windows, ReplacementKeepsTheListsAttributes) {
    struct row {
        const char* name;
        DWORD attributes;
    } rows[] = {
        {"read-only", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"read-only, hidden and system", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"archive only", FILE_ATTRIBUTE_ARCHIVE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", unsorted);
        ASSERT_TRUE(SetFileAttributesA((dir / "files.bbs").c_str(), r.attributes));
        process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(dir.read("files.bbs"), sorted);
        // The archive bit is not compared: the content changed, so the list is due for a backup.
        const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        EXPECT_EQ(GetFileAttributesA((dir / "files.bbs").c_str()) & kept, r.attributes & kept);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
        SetFileAttributesA((dir / "files.bbs").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// The directory lock is the file fls.lck, held without sharing: another run,
// in another session, as another user or on another machine, that holds it
// keeps this run out; when a run ends the file is gone.
TEST(Windows, DirectoryLockIsAFileHeldWithoutSharing) {
    scratch_directory dir;
    dir.write("files.bbs", unsorted);
    dir.write("fls.bbs", sorted);  // the other run's copy
    HANDLE other = CreateFileA((dir / "fls.lck").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                               OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    process_result busy = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
    CloseHandle(other);
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err, "quorvane: cannot lock directory: '" + dir.path().string() +
                            "': another quorvane run is sorting a list there\r\n");
    EXPECT_EQ(dir.read("files.bbs"), unsorted);
    EXPECT_EQ(dir.read("fls.bbs"), sorted);

    // A lock file that nobody holds, left by a machine that lost the
    // connection, is taken over.
    dir.write("fls.lck", "");
    process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(dir.read("files.bbs"), sorted);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.lck"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));

    // A file of that name with content is someone's own: it stays.
    dir.write("fls.lck", "not a lock");
    dir.write("files.bbs", unsorted);
    process_result theirs = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
    EXPECT_EQ(theirs.status, 1);
    EXPECT_EQ(theirs.err, "quorvane: cannot lock directory: '" + dir.path().string() +
                              "': fls.lck there is not quorvane's lock file\r\n");
    EXPECT_EQ(dir.read("fls.lck"), "not a lock");
    EXPECT_EQ(dir.read("files.bbs"), unsorted);
}

// No link is followed to the list on Windows, nor to a named file's time,
// nor to the lock file: they are opened as themselves.
TEST(Windows, LinksAreNotFollowed) {
    scratch_directory dir;
    dir.write("secret.txt", "B.ZIP secret\r\nA.ZIP secret\r\n");
    if (!CreateSymbolicLinkA((dir / "files.bbs").c_str(), (dir / "secret.txt").c_str(), 0))
        GTEST_SKIP() << "symbolic links cannot be made here: " << GetLastError();
    const DWORD seen = GetFileAttributesA((dir / "files.bbs").c_str());
    if (seen == INVALID_FILE_ATTRIBUTES || !(seen & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "the link made here shows no reparse point (wine): links are refused only where "
                        "the system shows them";
    process_result got = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: will not follow link: '" + (dir / "files.bbs") +
                           "': it is a symbolic link or junction, not followed on Windows\r\n");
    EXPECT_EQ(dir.read("secret.txt"), "B.ZIP secret\r\nA.ZIP secret\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.lck"));

    // A link as the lock file: refused, and what it leads to stays.
    std::filesystem::remove(dir.path() / "files.bbs");
    dir.write("files.bbs", unsorted);
    dir.write("empty.txt", "");
    ASSERT_TRUE(CreateSymbolicLinkA((dir / "fls.lck").c_str(), (dir / "empty.txt").c_str(), 0));
    process_result locked = run_quorvane({dir / "files.bbs"}, {dir.path().string()});
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err, "quorvane: cannot lock directory: '" + dir.path().string() +
                              "': fls.lck there is not quorvane's lock file\r\n");
    EXPECT_EQ(dir.read("files.bbs"), unsorted);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "empty.txt"));

    // A named file that is a link has no time.
    std::error_code ignored;
    std::filesystem::remove(dir.path() / "fls.lck", ignored);
    dir.write("files.bbs", "LINK.ZIP l\r\nREAL.ZIP r\r\n");
    dir.write("REAL.ZIP", "");
    ASSERT_TRUE(CreateSymbolicLinkA((dir / "LINK.ZIP").c_str(), (dir / "REAL.ZIP").c_str(), 0));
    process_result timed = run_quorvane({dir / "files.bbs", "d"}, {dir.path().string()});
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_EQ(timed.out, "\r\nElse:LINK.ZIP,0");
    EXPECT_EQ(dir.read("files.bbs"), "REAL.ZIP r\r\nLINK.ZIP l\r\n");
}

TEST(Windows, DeviceAndDriveNamesAreNoFilesOfTheDirectory) {
    struct row {
        const char* name;
        bool file_here;
    } rows[] = {
        {"A.ZIP", true}, {"CON", false}, {"con", false}, {"COM1.ZIP", false}, {"lpt9", false}, {"AUX.TXT.ZIP", false},
        {"NUL .ZIP", false}, {"PRN.", false}, {"CONIN$", false}, {"COM", true}, {"COM10", true}, {"CONSOLE.ZIP", true},
        {"C:X.ZIP", false}, {"X.ZIP:stream", false}, {"sub\\X.ZIP", false}, {"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(windows::names_a_file_here(r.name), r.file_here);
    }
}

// C:X.ZIP names X.ZIP in drive C:'s current directory, which during a run is
// the list's own directory when the list is on C:; it is not timed all the
// same, as a name that could reach elsewhere.
TEST(Windows, NewestFirstTimesNoDriveRelativeName) {
    scratch_directory dir;
    const std::string drive = dir.path().string().substr(0, 2);
    dir.write("files.bbs", drive + "X.ZIP d\r\nA.ZIP a\r\n");
    dir.write("X.ZIP", "");
    dir.write("A.ZIP", "");
    process_result got = run_quorvane({dir / "files.bbs", "d"}, {dir.path().string()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "\r\nElse:" + drive + "X.ZIP,1");
    EXPECT_EQ(dir.read("files.bbs"), "A.ZIP a\r\n" + drive + "X.ZIP d\r\n");
}

}  // namespace
}  // namespace quorvane::testing
