// The built binary on real files: bytes, dots, standard output, standard
// error and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "process.h"
#include "scratch_directory.h"
#include "usage_text.h"

namespace quorvane::testing {
namespace {

using files = std::map<std::string, std::string>;

#ifdef _WIN32
// Standard output and error are text streams there: line feeds come out as CR LF.
std::string text_mode(std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, 1, '\r');
    return text;
}
// The test runs the binary without a console, so it shows no dots.
std::string dots(std::size_t) { return ""; }
constexpr bool posix = false;
#else
std::string text_mode(std::string text) { return text; }
std::string dots(std::size_t count) { return std::string(count, '.'); }
constexpr bool posix = true;
#endif

const std::string& usage = expected_usage;

// Names in double quotes among plain ones; "Open has no closing quote.
const std::string quoted_and_plain =
    "\"Zebra Tools v2.zip\" A toolkit\r\nALPHA.ZIP a\r\n  alpha more\r\n\"alpha beta.txt\" notes\r\n"
    "\"Open quote.zip x\r\nB.ZIP b\r\n\"Gone Away.zip\" g\r\n";

struct row {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scratch directory
    files before;
    files after;
    std::string out;
    std::string err;  // "@" stands for the scratch directory
    int status;
    std::size_t dots;
    bool posix_only = false;  // its reason text or file type exists only there
};

std::string expand(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
    return text;
}

TEST(EndToEnd, EachCaseGivesItsFilesOutputAndStatus) {
    const row rows[] = {
        {"sorts by 8.3 name, continuation lines move with their entry",
         {"@/files.bbs"},
         {{"files.bbs", "ZETA.ZIP z\r\n  zeta 2\r\nALPHA.ARJ a\r\nA.ZIP a\r\nA-B.ZIP ab\r\nREADME r\r\nREADME.TXT rt\r\n"}},
         {{"files.bbs", "A.ZIP a\r\nA-B.ZIP ab\r\nALPHA.ARJ a\r\nREADME r\r\nREADME.TXT rt\r\nZETA.ZIP z\r\n  zeta 2\r\n"}},
         "", "", 0, 7},
        {"lower case after upper case, cut extension placed as its key",
         {"@/files.bbs"},
         {{"files.bbs", "a.zip lower\r\nA.ZIPX cut\r\nZETA.ZIP z\r\nB.ZIP b\r\n"}},
         {{"files.bbs", "A.ZIPX cut\r\nB.ZIP b\r\nZETA.ZIP z\r\na.zip lower\r\n"}},
         "", "", 0, 4},
        {"bare line feeds become CR LF, Ctrl-Z ends the list, last line gets its line feed",
         {"@/files.bbs"},
         {{"files.bbs", "B.ZIP b\nA.ZIP a\x1a" "C.ZIP after eof\n"}},
         {{"files.bbs", "A.ZIP a\r\nB.ZIP b\r\n"}},
         "", "", 0, 2},
        {"quoted names sort by the name between the quotes, lines kept as they were",
         {"@/files.bbs"},
         {{"files.bbs", quoted_and_plain}},
         {{"files.bbs", "\"Open quote.zip x\r\nALPHA.ZIP a\r\n  alpha more\r\nB.ZIP b\r\n"
                        "\"Gone Away.zip\" g\r\n\"Zebra Tools v2.zip\" A toolkit\r\n\"alpha beta.txt\" notes\r\n"}},
         "", "", 0, 7},
        {"empty list stays empty",
         {"@/files.bbs"}, {{"files.bbs", ""}}, {{"files.bbs", ""}}, "", "", 0, 0},
        {"stale temporary copies in any case are removed",
         {"@/files.bbs", "x"},
         {{"files.bbs", "B b\nA a\n"}, {"FLS.BBS", "old"}, {"fls.bbs", "old"}, {"Fls.Bbs", "old"}},
         {{"files.bbs", "A a\r\nB b\r\n"}},
         "", "", 0, 2},
        {"header and duplicates: an identical pair merges, a changed one stays",
         {"@/files.bbs"},
         {{"files.bbs", " Header\r\n\r\nB.ZIP b\r\nA.ZIP a\r\nA.ZIP a\r\nA.ZIP a, new text\r\n"}},
         {{"files.bbs", " Header\r\n\r\nA.ZIP a\r\nA.ZIP a, new text\r\nB.ZIP b\r\n"}},
         "", "", 0, 5},
        {"missing list: message, nothing created",
         {"@/files.bbs"}, {}, {},
         "", "quorvane: cannot read list: '@/files.bbs': No such file or directory\n", 1, 0},
        {"directory that cannot be entered",
         {"@/nowhere/files.bbs"}, {}, {},
         "", "quorvane: cannot enter directory: '@/nowhere': No such file or directory\n", 1, 0},
        {"trailing slash: the list name keeps it, and is a directory",
         {"@/sub/"}, {{"sub", ""}}, {{"sub", ""}},
         "", "quorvane: cannot read list: '@/sub/': Not a directory\n", 1, 0, true},
        {"control bytes of the path are escaped, the message stays one line",
         {"@/x\x1b[2J\n.bbs"}, {}, {},
         "", "quorvane: cannot read list: '@/x\\033[2J\\012.bbs': No such file or directory\n", 1, 0},
        {"the empty path keeps its file part in the message",
         {""}, {}, {}, "", "quorvane: cannot read list: '': No such file or directory\n", 1, 0},
        {"usage text when asked", {"@/fi?es.bbs", "d"}, {{"files.bbs", "B b\nA a\n"}},
         {{"files.bbs", "B b\nA a\n"}}, usage, "", 0, 0},
        {"version", {"--version"}, {}, {}, "quorvane " + std::string(program_version) + "\n", "", 0, 0},
        {"an unknown option is refused and the list is not touched", {"@/files.bbs", "--bogus"},
         {{"files.bbs", "B b\nA a\n"}}, {{"files.bbs", "B b\nA a\n"}},
         "", "quorvane: unknown option: '--bogus'\nTry 'quorvane --help' for more information.\n", 1, 0},
        {"-- ends the options: a list whose name begins with -", {"--", "-odd.bbs"},
         {{"-odd.bbs", "B b\nA a\n"}}, {{"-odd.bbs", "A a\r\nB b\r\n"}}, "", "", 0, 2},
        {"-d before the path asks for newest first: files that are missing come last", {"-d", "@/files.bbs"},
         {{"files.bbs", "B b\nA a\n"}}, {{"files.bbs", "A a\r\nB b\r\n"}}, "\nElse:A,0\nElse:B,1", "", 0, 4},
    };
    for (const row& r : rows) {
        if (r.posix_only && !posix) continue;
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        for (auto& [name, bytes] : r.before) dir.write(name, bytes);
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(expand(a, dir.path().string()));
        process_result got = run_quorvane(args, {dir.path().string()});
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, text_mode(r.out));
        EXPECT_EQ(got.err, text_mode(expand(r.err, dir.path().string())));
        EXPECT_EQ(got.terminal, dots(r.dots));
        EXPECT_EQ(dir.files(), r.after);
    }
}

TEST(EndToEnd, UsageWithoutArguments) {
    process_result got = run_quorvane({});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, text_mode(usage));
    EXPECT_EQ(got.terminal, "");
}

TEST(EndToEnd, RelativePathAndNoTerminalMeansNoDots) {
    scratch_directory dir;
    dir.write("files.bbs", "B b\nA a\n");
    process_result got = run_quorvane({"files.bbs"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(dir.read("files.bbs"), "A a\r\nB b\r\n");
}

#ifndef _WIN32
TEST(EndToEnd, FullStandardOutputIsAFailure) {
    process_result got = run_quorvane({"--help"}, {".", true, "/dev/full"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: cannot write: 'standard output': No space left on device\n");
}
#endif

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

void set_time(const scratch_directory& dir, const std::string& name, std::time_t seconds) {
    auto when = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    std::filesystem::last_write_time(dir.path() / name, std::filesystem::file_time_type::clock::from_sys(when));
}

TEST(EndToEnd, NewestFirstByTheFilesLastWriteTimes) {
    struct disk_file {
        std::string name;
        std::time_t modified;
    };
    struct newest_row {
        const char* name;
        std::string letter;
        std::string list;
        std::vector<disk_file> disk;
        std::string after;
        std::string out;
        std::size_t dots;
    } rows[] = {
        {"B newest, A and C written together", "d", "A.ZIP a\r\nC.ZIP c\r\nB.ZIP b\r\n",
         {{"A.ZIP", 794052000}, {"B.ZIP", 820454400}, {"C.ZIP", 794052000}},
         "B.ZIP b\r\nC.ZIP c\r\nA.ZIP a\r\n", "", 6},
        {"10:00:00 and 10:00:01 are equally new", "Down", "B.ZIP b\r\nA.ZIP a\r\n",
         {{"A.ZIP", 794052001}, {"B.ZIP", 794052000}}, "B.ZIP b\r\nA.ZIP a\r\n", "", 4},
        {"A.ZIPX is timed from A.ZIPX", "date", "A.ZIP a\r\nA.ZIPX ax\r\n",
         {{"A.ZIP", 794052000}, {"A.ZIPX", 820454400}}, "A.ZIPX ax\r\nA.ZIP a\r\n", "", 4},
        {"lower-case files on disk, missing file, directory and FIFO last", "d",
         "PIPE p\r\nNEW.ZIP n\r\n  more\r\nSUB s\r\nOLD.ZIP o\r\nGONE.ZIP g\r\n",
         {{"new.zip", 820454400}, {"old.zip", 794052000}},
         "NEW.ZIP n\r\n  more\r\nOLD.ZIP o\r\nGONE.ZIP g\r\nPIPE p\r\nSUB s\r\n",
         "\nElse:GONE.ZIP,0\nElse:PIPE,3\nElse:SUB,4", 12},
        {"x is alphabetical only", "x", "B.ZIP b\r\nA.ZIP a\r\n",
         {{"A.ZIP", 794052000}, {"B.ZIP", 820454400}}, "A.ZIP a\r\nB.ZIP b\r\n", "", 2},
        {"-d after the path is newest first, as d is", "-d", "A.ZIP a\r\nB.ZIP b\r\n",
         {{"A.ZIP", 794052000}, {"B.ZIP", 820454400}}, "B.ZIP b\r\nA.ZIP a\r\n", "", 4},
        {"alpha is alphabetical only", "alpha", "B.ZIP b\r\nA.ZIP a\r\n",
         {{"A.ZIP", 820454400}, {"B.ZIP", 794052000}}, "A.ZIP a\r\nB.ZIP b\r\n", "", 2},
        {"quoted names are timed by the name between the quotes", "d", quoted_and_plain,
         {{"Zebra Tools v2.zip", 820454400}, {"Alpha Beta.TXT", 802000000}, {"ALPHA.ZIP", 794052000},
          {"B.ZIP", 600000000}},
         "\"Zebra Tools v2.zip\" A toolkit\r\n\"alpha beta.txt\" notes\r\nALPHA.ZIP a\r\n  alpha more\r\n"
         "B.ZIP b\r\n\"Open quote.zip x\r\n\"Gone Away.zip\" g\r\n",
         "\nElse:\"Open,0\nElse:Gone Away.zip,3", 14},
        {"d on an empty list", "d", "", {}, "", "", 0},
    };
    for (const newest_row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", r.list);
        std::filesystem::create_directory(dir.path() / "SUB");
#ifndef _WIN32
        ASSERT_EQ(::mkfifo((dir / "PIPE").c_str(), 0600), 0);  // elsewhere PIPE is simply missing
#endif
        for (const disk_file& f : r.disk) {
            dir.write(f.name, "");
            set_time(dir, f.name, f.modified);
        }
        process_result got = run_quorvane({dir / "files.bbs", r.letter}, {dir.path().string()});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, text_mode(r.out));
        EXPECT_EQ(got.terminal, dots(r.dots));
        EXPECT_EQ(dir.read("files.bbs"), r.after);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
}

}  // namespace
}  // namespace quorvane::testing
