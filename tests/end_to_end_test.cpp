// The built binary on real files: bytes, dots, standard output, standard
// error and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "process.h"
#include "scratch_directory.h"

namespace quorvane::testing {
namespace {

using files = std::map<std::string, std::string>;

const std::string usage =
    "\n\nThis program sorts your files.bbs file."
    "\n\nUsage: quorvane <full path to files.bbs type file> {d}"
    "\ne.g.: quorvane c:\\bbsfiles\\windows\\files.bbs"
    "\n      sorts c:\\bbsfiles\\windows\\files.bbs alphabetically"
    "\nwhile: quorvane c:\\bbsfiles\\windows\\files.bbs  d"
    "\n       sorts c:\\bbsfiles\\windows\\files.bbs putting newer files first\nVersion 1.00";

struct row {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scratch directory
    files before;
    files after;
    std::string out;
    std::string err;  // "@" stands for the scratch directory
    int status;
    std::size_t dots;
};

std::string expand(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
    return text;
}

TEST(EndToEnd, Table) {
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
         "", "quorvane: cannot read list: '@/sub/': Not a directory\n", 1, 0},
        {"usage text when asked", {"@/fi?es.bbs", "d"}, {{"fi?es.bbs", "B b\nA a\n"}},
         {{"fi?es.bbs", "B b\nA a\n"}}, usage, "", 0, 0},
        {"version", {"--version"}, {}, {}, "quorvane 1.00\n", "", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        for (auto& [name, bytes] : r.before) dir.write(name, bytes);
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(expand(a, dir.path().string()));
        process_result got = run_quorvane(args, {dir.path().string()});
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, expand(r.err, dir.path().string()));
        EXPECT_EQ(got.terminal, std::string(r.dots, '.'));
        EXPECT_EQ(dir.files(), r.after);
    }
}

TEST(EndToEnd, NoUsageWithoutArguments) {
    process_result got = run_quorvane({});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, usage);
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

TEST(EndToEnd, FullStandardOutputIsAFailure) {
    process_result got = run_quorvane({"--help"}, {".", true, "/dev/full"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: cannot write: 'standard output': No space left on device\n");
}

}  // namespace
}  // namespace quorvane::testing
