// The built binary on real files: bytes, dots, standard output, standard
// error and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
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
    // Inserting the carriage return moves the line feed to at + 1, so the search resumes at at +
    // 2; a smaller step would find the same line feed again. "a\n" has it at 1, becomes "a\r\n",
    // and the search goes on from 3.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, 1, '\r');
    return text;
}
// The test runs the binary without a console, so it shows no dots.
std::string dots(std::size_t) { return ""; }
// Rows marked posix_only are skipped where this is false.
constexpr bool posix = false;
#else
// Nothing is translated on output here, so the expected text is compared byte for byte as the
// tables give it.
std::string text_mode(std::string text) { return text; }
std::string dots(std::size_t count) { return std::string(count, '.'); }
constexpr bool posix = true;
#endif

const std::string& usage = expected_usage;

// Names in double quotes among plain ones; "Open has no closing quote.
const std::string quoted_and_plain =
    "\"Zebra Tools v2.zip\" A toolkit\r\nALPHA.ZIP a\r\n  alpha more\r\n\"alpha beta.txt\" notes\r\n"
    "\"Open quote.zip x\r\nB.ZIP b\r\n\"Gone Away.zip\" g\r\n";

// A CD-ROM's header above its entries, names ended by tabs, and a ruler with
// its title between two sections.
const std::string header_tabs_and_sections =
    "DEMO DISC.  Jan. 1995.\r\n----------------------\r\nName\tDescription\r\n----\t-----------\r\n"
    "ZIP.LBR\tZip tools\r\n  for the demo\r\nBAR.LBR\tBar tools\r\n--- Games ---\r\nZORK.ZIP\tZork\r\nADOM.ZIP\tAdom\r\n";

// One run of the binary: the files put into a fresh directory, the arguments, and what must be
// seen afterwards.
struct row {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scratch directory
    files before;
    // Compared with the whole content of the directory, not just the list, so a temporary copy
    // left behind or a neighbour removed by mistake fails the row.
    files after;
    std::string out;
    std::string err;  // "@" stands for the scratch directory
    int status;
    // One dot for each line written, not for each line read: the list with an identical pair has
    // six lines and expects five dots, because one of the pair is merged away. A newest-first run
    // that rewrites its list counts twice, so two lines give four.
    std::size_t dots;
    bool posix_only = false;  // its reason text or file type exists only there
};

// Puts dir in place of each "@". The search starts again from the front after each replacement, so
// dir itself must not contain an "@", or the loop would not end.
std::string expand(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
    return text;
}

TEST(EndToEnd, EachCaseGivesItsFilesOutputAndStatus) {
    // In the newest-first row, each Else line gives a name for which no file was found and the
    // entry's place in name order, counted from 0: A is 0 and B is 1. Each of these lines begins
    // with its line feed, so the output ends without one.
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
        {"bare line feeds become CR LF, the end mark goes, last line gets its line feed",
         {"@/files.bbs"},
         {{"files.bbs", "B.ZIP b\nA.ZIP a\x1a"}},
         {{"files.bbs", "A.ZIP a\r\nB.ZIP b\r\n"}},
         "", "", 0, 2},
        {"Ctrl-Z inside a line stays, before a line it goes, and an upload after an end mark is kept",
         {"@/files.bbs"},
         {{"files.bbs", "C.ZIP up \x1a arrow\r\nB.ZIP b\r\n\x1a\r\n\x1a" "A.ZIP uploaded\r\n\x1a"}},
         {{"files.bbs", "A.ZIP uploaded\r\nB.ZIP b\r\nC.ZIP up \x1a arrow\r\n"}},
         "", "", 0, 3},
        {"a list without line feeds: each CR ends a line",
         {"@/files.bbs"},
         {{"files.bbs", "B.ZIP b\r  more\rA.ZIP a\r"}},
         {{"files.bbs", "A.ZIP a\r\nB.ZIP b\r\n  more\r\n"}},
         "", "", 0, 3},
        {"quoted names sort by the name between the quotes, lines kept as they were",
         {"@/files.bbs"},
         {{"files.bbs", quoted_and_plain}},
         {{"files.bbs", "\"Open quote.zip x\r\nALPHA.ZIP a\r\n  alpha more\r\nB.ZIP b\r\n"
                        "\"Gone Away.zip\" g\r\n\"Zebra Tools v2.zip\" A toolkit\r\n\"alpha beta.txt\" notes\r\n"}},
         "", "", 0, 7},
        {"a header above a ruler stays on top, tabs end names, each section is sorted on its own",
         {"@/files.bbs"},
         {{"files.bbs", header_tabs_and_sections}},
         {{"files.bbs", "DEMO DISC.  Jan. 1995.\r\n----------------------\r\nName\tDescription\r\n----\t-----------\r\n"
                        "BAR.LBR\tBar tools\r\nZIP.LBR\tZip tools\r\n  for the demo\r\n--- Games ---\r\n"
                        "ADOM.ZIP\tAdom\r\nZORK.ZIP\tZork\r\n"}},
         "", "", 0, 10},
        {"empty list stays empty",
         {"@/files.bbs"}, {{"files.bbs", ""}}, {{"files.bbs", ""}}, "", "", 0, 0},
        {"stale temporary copies in any case are removed",
         {"@/files.bbs", "x"},
         {{"files.bbs", "B b\nA a\n"}, {"FLS.BBS", "A a\r\nB"}, {"fls.bbs", "A a\r\nB b\r\n"}, {"Fls.Bbs", ""}},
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
        {"trailing slash: refused, and nothing in the directory above is touched",
         {"@/sub/"}, {{"sub", ""}, {"FLS.BBS", "keep"}}, {{"sub", ""}, {"FLS.BBS", "keep"}},
         "", "quorvane: cannot sort list: '@/sub/': its name after the last separator is empty or begins with a control byte\n",
         1, 0, true},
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
    // Each row gets a scratch directory of its own, so no file of one row can be seen by the next.
    for (const row& r : rows) {
        if (r.posix_only && !posix) continue;
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        for (auto& [name, bytes] : r.before) dir.write(name, bytes);
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(expand(a, dir.path().string()));
        // The binary is started inside the scratch directory. The row that passes "-odd.bbs" after
        // "--" depends on this, since its path has no directory part.
        process_result got = run_quorvane(args, {dir.path().string()});
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, text_mode(r.out));
        // The directory's path differs from run to run, so it is filled into the expected message
        // first, and the line endings are converted after that.
        EXPECT_EQ(got.err, text_mode(expand(r.err, dir.path().string())));
        EXPECT_EQ(got.terminal, dots(r.dots));
        EXPECT_EQ(dir.files(), r.after);
    }
}

// Running without arguments counts as asking for help: the usage text goes to standard output and
// the status is 0, not that of a failure.
TEST(EndToEnd, UsageWithoutArguments) {
    process_result got = run_quorvane({});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, text_mode(usage));
    EXPECT_EQ(got.terminal, "");
}

TEST(EndToEnd, RelativePathAndNoTerminalMeansNoDots) {
    scratch_directory dir;
    dir.write("files.bbs", "B b\nA a\n");
    // The bare name is found through the working directory given here; false starts the binary
    // without a terminal.
    process_result got = run_quorvane({"files.bbs"}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 0);
    // With no terminal to show them on, the dots must not turn up on standard error instead.
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(dir.read("files.bbs"), "A a\r\nB b\r\n");
}

#ifndef _WIN32
// A list whose name begins with a byte above 127 is sorted in its own
// directory: the parent's files, a stale-looking FLS.BBS among them, stay.
TEST(EndToEnd, ListNameBeginningWithAHighByteIsSortedInItsDirectory) {
    scratch_directory dir;
    std::filesystem::create_directory(dir.path() / "area");
    // The literal is in two pieces because a hex escape takes in all hex digits that follow, and
    // the b of "bersicht" is one: unsplit, \x9cbe would be read as a single escape.
    const std::string name = "\xc3\x9c" "bersicht.bbs";  // Übersicht.bbs in UTF-8
    dir.write("area/" + name, "B b\r\nA a\r\n");
    // A sort removes FLS.BBS in any case from the list's directory as a stale temporary copy. If
    // the path were cut at the wrong place, the parent would be taken for that directory and this
    // file would be lost.
    dir.write("FLS.BBS", "the parent's own file");
    process_result got = run_quorvane({"area/" + name}, {dir.path().string(), false});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(dir.read("area/" + name), "A a\r\nB b\r\n");
    EXPECT_EQ(dir.read("FLS.BBS"), "the parent's own file");
}

// A list name that begins with a control byte is not split off its
// directory: the run is refused before it touches the directory above.
TEST(EndToEnd, ListNameBeginningWithAControlByteIsRefused) {
    // The control byte is shown escaped in the message.
    const std::pair<const char*, const char*> names[] = {
        {"\tlist.bbs", "\\011list.bbs"}, {"\x01list.bbs", "\\001list.bbs"}, {"\x1elist.bbs", "\\036list.bbs"}};
    // The message shows a control byte as a backslash and three octal digits: 0x1e is 30, that is
    // 3 * 8 + 6, and so appears as \036. The tab is treated the same way and gets no short form.
    for (const auto& [name, shown] : names) {
        SCOPED_TRACE(shown);
        scratch_directory dir;
        std::filesystem::create_directory(dir.path() / "area");
        dir.write("area/" + std::string(name), "B b\r\nA a\r\n");
        dir.write("FLS.BBS", "the parent's own file");
        process_result got = run_quorvane({dir / ("area/" + std::string(name))}, {dir.path().string(), false});
        // Refusal is a plain failure with status 1; the checks below make sure that it came before
        // any change to either directory.
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "quorvane: cannot sort list: '" + (dir / ("area/" + std::string(shown))) +
                               "': its name after the last separator is empty or begins with a control byte\n");
        // The list is still out of order with its old bytes, so the run did not sort it before
        // refusing.
        EXPECT_EQ(dir.read("area/" + std::string(name)), "B b\r\nA a\r\n");
        EXPECT_EQ(dir.read("FLS.BBS"), "the parent's own file");
        // Neither directory may hold a temporary copy. The FLS.BBS written above does not count as
        // one here, as names that differ in case are different files on a case-sensitive file
        // system.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "area/fls.bbs"));
    }
}

TEST(EndToEnd, FullStandardOutputIsAFailure) {
    // Writes to /dev/full fail as on a full disk although opening it succeeds, so the run must
    // notice the failed write itself and may not report success for a text that was lost.
    process_result got = run_quorvane({"--help"}, {".", true, "/dev/full"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quorvane: cannot write: 'standard output': No space left on device\n");
}
#endif

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Gives a file its last write time, in seconds since 1970. Call it after the file's last write,
// because writing sets the time to now.
void set_time(const scratch_directory& dir, const std::string& name, std::time_t seconds) {
#ifdef _WIN32
    auto when = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    // The file clock counts from another epoch than the system clock, so the seconds must be
    // converted and cannot be used as its count directly.
    std::filesystem::last_write_time(dir.path() / name, std::filesystem::file_time_type::clock::from_sys(when));
#else
    // utimensat itself: the C++ library of armhf is built with a 32-bit
    // time_t, and its last_write_time cuts a time after 2038 short silently.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this function: the calling test is marked as failed but carries
    // on. The last argument 0 means that a symbolic link is followed to its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
    struct stat st;
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    // The time is read back because a file system may store a narrower range than asked for.
    // Without this check such a cut would look like a wrong order in the row with the file of
    // 2040.
    ASSERT_EQ(st.st_mtim.tv_sec, seconds) << name;
#endif
}

// Times are compared in steps of two seconds, and files equally new come in reverse name order.
// 794052000 and 794052001 both halve to 397026000, so B.ZIP goes before A.ZIP although A.ZIP is a
// second newer. Entries without a usable file follow at the end, in name order.
TEST(EndToEnd, NewestFirstByTheFilesLastWriteTimes) {
    struct disk_file {
        std::string name;
        // The table needs a 64-bit type here: 2208988800 is above 2147483647, the largest signed
        // 32-bit value.
        std::time_t modified;
    };
    struct newest_row {
        const char* name;
        // The argument after the list's path. "d", "Down", "date" and "-d" ask for newest first;
        // "x" and "alpha" leave the list in name order only.
        std::string letter;
        std::string list;
        std::vector<disk_file> disk;
        std::string after;
        // The number after each name is the entry's place in name order over all sections, without
        // headers and rulers. In the list with sections BAR.LBR is 0 and ZIP.LBR is 1, so
        // ADOM.ZIP, the first of the next section, is 2.
        std::string out;
        // Newest first writes the list in name order and then by time, with a dot for each line
        // both times: the six lines of the list with PIPE and SUB give twelve.
        std::size_t dots;
        bool posix_only = false;  // its names are refused otherwise
    } rows[] = {
        {"B newest, A and C written together", "d", "A.ZIP a\r\nC.ZIP c\r\nB.ZIP b\r\n",
         {{"A.ZIP", 794052000}, {"B.ZIP", 820454400}, {"C.ZIP", 794052000}},
         "B.ZIP b\r\nC.ZIP c\r\nA.ZIP a\r\n", "", 6},
        {"10:00:00 and 10:00:01 are equally new", "Down", "A.ZIP a\r\nB.ZIP b\r\n",
         {{"A.ZIP", 794052001}, {"B.ZIP", 794052000}}, "B.ZIP b\r\nA.ZIP a\r\n", "", 4},
        {"A.ZIPX is timed from A.ZIPX", "date", "A.ZIP a\r\nA.ZIPX ax\r\n",
         {{"A.ZIP", 794052000}, {"A.ZIPX", 820454400}}, "A.ZIPX ax\r\nA.ZIP a\r\n", "", 4},
        {"lower-case files on disk, missing file, directory and FIFO last", "d",
         "PIPE p\r\nNEW.ZIP n\r\n  more\r\nSUB s\r\nOLD.ZIP o\r\nGONE.ZIP g\r\n",
         {{"new.zip", 820454400}, {"old.zip", 794052000}},
         "NEW.ZIP n\r\n  more\r\nOLD.ZIP o\r\nGONE.ZIP g\r\nPIPE p\r\nSUB s\r\n",
         "\nElse:GONE.ZIP,0\nElse:PIPE,3\nElse:SUB,4", 12},
        {"a name through a file, and a name too long for the system, name no file", "d",
         "A.ZIP/IN x\r\n" + std::string(300, 'L') + " l\r\nA.ZIP a\r\n",
         {{"A.ZIP", 794052000}},
         "A.ZIP a\r\nA.ZIP/IN x\r\n" + std::string(300, 'L') + " l\r\n",
         "\nElse:A.ZIP/IN,1\nElse:" + std::string(300, 'L') + ",2", 6, true},
        {"a file of 2040 is newer than one of the last second 32-bit time reaches", "d",
         "OLD.ZIP o\r\nY2038.ZIP y\r\nY2040.ZIP z\r\n",
         {{"OLD.ZIP", 794052000}, {"Y2038.ZIP", 2147483647}, {"Y2040.ZIP", 2208988800}},
         "Y2040.ZIP z\r\nY2038.ZIP y\r\nOLD.ZIP o\r\n", "", 6},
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
        {"a header above a ruler stays on top, tabs end names, each section is timed on its own", "d",
         header_tabs_and_sections,
         {{"ZIP.LBR", 820454400}, {"BAR.LBR", 794052000}, {"ZORK.ZIP", 802000000}},
         "DEMO DISC.  Jan. 1995.\r\n----------------------\r\nName\tDescription\r\n----\t-----------\r\n"
         "ZIP.LBR\tZip tools\r\n  for the demo\r\nBAR.LBR\tBar tools\r\n--- Games ---\r\n"
         "ZORK.ZIP\tZork\r\nADOM.ZIP\tAdom\r\n",
         "\nElse:ADOM.ZIP,2", 10},  // in that order already: left alone
        {"d on an empty list", "d", "", {}, "", "", 0},
    };
    for (const newest_row& r : rows) {
        if (r.posix_only && !posix) continue;
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        dir.write("files.bbs", r.list);
        // Made for every row, though just one list names it: a directory has a last write time as
        // well, but its entry must be placed like that of a missing file.
        std::filesystem::create_directory(dir.path() / "SUB");
#ifndef _WIN32
        // Opening a FIFO for reading waits until there is a writer, so a run that opened PIPE in
        // the ordinary way to learn its time would hang here.
        ASSERT_EQ(::mkfifo((dir / "PIPE").c_str(), 0600), 0);  // elsewhere PIPE is simply missing
#endif
        // The files are empty, so the order can come only from their names and the times set here.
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
        // The temporary copy must be gone after each run, also when the list was in the wanted
        // order already.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
    }
}

// Each mode over lists in order and not, in both orders: a sort (and a quiet
// one), -c, --missing and --orphans, with their bytes, lines and statuses.
// A.ZIP is older than B.ZIP; NOTE.TXT is in the area, named by no entry.
TEST(EndToEnd, EachModeOverListsInOrderAndNot) {
    struct row {
        const char* name;
        const char* letter;
        // Written out afresh before each sort, so the quiet run does not start from the list that
        // the run with dots has sorted.
        std::string list;
        std::string sorted;  // what a run leaves
        // A list already in name order is left alone and shows 0. With "d" the pass in name order
        // always shows its dots, and the second pass only if the list is rewritten: two lines give
        // 2 when in order and 4 when not.
        std::size_t dots;
        std::string check;   // what -c says after "quorvane: LIST:"
    } rows[] = {
        {"in order", "", "A.ZIP a\r\nB.ZIP b\r\n", "A.ZIP a\r\nB.ZIP b\r\n", 0, ""},
        {"out of order", "", "B.ZIP b\r\n  more\r\nA.ZIP a\r\n", "A.ZIP a\r\nB.ZIP b\r\n  more\r\n", 3,
         "3: disorder: A.ZIP"},
        {"in order, LF lines", "", "A.ZIP a\nB.ZIP b\n", "A.ZIP a\r\nB.ZIP b\r\n", 2, "1: line endings"},
        {"in order, an entry twice", "", "A.ZIP a\r\nA.ZIP a\r\nB.ZIP b\r\n", "A.ZIP a\r\nB.ZIP b\r\n", 2,
         "2: duplicate entry: A.ZIP"},
        {"in order, an end mark", "", "A.ZIP a\r\nB.ZIP b\r\n\x1a", "A.ZIP a\r\nB.ZIP b\r\n", 2, "3: end mark"},
        // Newest first: the row of the name order shows even for a list left alone.
        {"newest first, in order", "d", "B.ZIP b\r\nA.ZIP a\r\n", "B.ZIP b\r\nA.ZIP a\r\n", 2, ""},
        {"newest first, out of order", "d", "A.ZIP a\r\nB.ZIP b\r\n", "B.ZIP b\r\nA.ZIP a\r\n", 4,
         "2: disorder: B.ZIP"},
        {"newest first, in order, LF lines", "d", "B.ZIP b\nA.ZIP a\n", "B.ZIP b\r\nA.ZIP a\r\n", 4, "1: line endings"},
        {"newest first, in order, an entry twice", "d", "B.ZIP b\r\nB.ZIP b\r\nA.ZIP a\r\n", "B.ZIP b\r\nA.ZIP a\r\n",
         4, "2: duplicate entry: B.ZIP"},
        {"newest first, in order, an end mark", "d", "B.ZIP b\r\nA.ZIP a\r\n\x1a\x1a", "B.ZIP b\r\nA.ZIP a\r\n", 4,
         "3: end mark"},
        // Rulers and titles keep their places and name no files.
        {"sections each in order", "", "B.ZIP b\r\n--- Old ---\r\nA.ZIP a\r\n", "B.ZIP b\r\n--- Old ---\r\nA.ZIP a\r\n", 0,
         ""},
        {"a section out of order, its title the name of a file", "",
         "--- New ---\r\nB.ZIP b\r\nA.ZIP a\r\nNOTE.TXT\r\n========\r\n",
         "--- New ---\r\nA.ZIP a\r\nB.ZIP b\r\nNOTE.TXT\r\n========\r\n", 5, "3: disorder: A.ZIP"},
        {"newest first, sections each in order", "d", "A.ZIP a\r\n=====\r\nTITLE\r\n=====\r\nB.ZIP b\r\n",
         "A.ZIP a\r\n=====\r\nTITLE\r\n=====\r\nB.ZIP b\r\n", 5, ""},
        {"newest first, a section out of order", "d", "A.ZIP a\r\nB.ZIP b\r\n--- End ---\r\n",
         "B.ZIP b\r\nA.ZIP a\r\n--- End ---\r\n", 6, "2: disorder: B.ZIP"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_directory dir;
        // Restores the starting state. The times are set after all files are written, since each
        // write would renew them and with them the order the "d" rows rely on.
        auto prepare = [&] {
            dir.write("files.bbs", r.list);
            for (const char* f : {"A.ZIP", "B.ZIP", "NOTE.TXT"}) dir.write(f, "");
            set_time(dir, "A.ZIP", 794052000);
            set_time(dir, "B.ZIP", 820454400);
        };
        const std::string list = dir / "files.bbs";
        // The letter goes last, behind the list's path. For an empty one nothing is added, as an
        // empty string would still be passed as an argument.
        auto with_letter = [&](std::vector<std::string> args) {
            if (*r.letter) args.push_back(r.letter);
            return args;
        };
        // What the directory must hold after -c, --missing and --orphans, which only look. They
        // run one after the other on the same files, so a change made by one would also spoil the
        // next.
        const files untouched = {{"files.bbs", r.list}, {"A.ZIP", ""}, {"B.ZIP", ""}, {"NOTE.TXT", ""}};
        prepare();
        process_result got = run_quorvane(with_letter({"-c", list}), {dir.path().string()});
        // Status 4 says that something was found and is kept apart from 1, the status of a failed
        // run.
        EXPECT_EQ(got.status, r.check.empty() ? 0 : 4);
        EXPECT_EQ(got.err, r.check.empty() ? "" : text_mode("quorvane: " + list + ":" + r.check + "\n"));
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.terminal, "");
        EXPECT_EQ(dir.files(), untouched);

        // Both files named by entries exist, so nothing is printed. This also shows that titles
        // are not taken for entries: TITLE between two rulers has no file and is not reported.
        got = run_quorvane(with_letter({"--missing", list}), {dir.path().string()});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, "");
        // NOTE.TXT is the only file reported: the list itself is not counted as an orphan. In the
        // row where NOTE.TXT is a section's title it is still one, because a title names no file.
        got = run_quorvane(with_letter({"--orphans", list}), {dir.path().string()});
        EXPECT_EQ(got.status, 4);
        EXPECT_EQ(got.out, text_mode(dir / "NOTE.TXT") + text_mode("\n"));
        EXPECT_EQ(dir.files(), untouched);

        for (bool quiet : {false, true}) {
            SCOPED_TRACE(quiet ? "quiet" : "with dots");
            prepare();
            got = run_quorvane(with_letter(quiet ? std::vector<std::string>{"-q", list} : std::vector<std::string>{list}),
                               {dir.path().string()});
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.err, "");
            // -q takes away the dots only; the bytes written and the status must be the same as
            // without it.
            EXPECT_EQ(got.terminal, dots(quiet ? 0 : r.dots));
            EXPECT_EQ(dir.read("files.bbs"), r.sorted);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "fls.bbs"));
            // Sorted, the list is in order.
            got = run_quorvane(with_letter({"--check", list}), {dir.path().string()});
            // Ties the two modes together: whatever a sort leaves behind, the check must accept in
            // the same order, or a list could be reported again after every run.
            EXPECT_EQ(got.status, 0) << got.err;
        }
    }
}

#ifndef _WIN32
// A list that names itself through a symbolic link and a hard link, sorted
// newest first through the symbolic link: the link leads to the list as
// replaced, which is the newest file; the hard link keeps the old file and
// its old time. A second run changes nothing.
TEST(EndToEnd, NewestFirstTimesALinkToTheListAsTheListAndAHardLinkAsTheOldFile) {
    scratch_directory dir;
    dir.write("real.bbs", "B.ZIP bee\r\nLINK.BBS the link\r\nA.ZIP ay\r\nHARD.BBS hard\r\n");
    // The target is relative and is looked up from the directory the link is in, not from the
    // working directory.
    std::filesystem::create_symlink("real.bbs", dir.path() / "LINK.BBS");
    // Both names share one file until the sort puts a new file in place of real.bbs; from then on
    // HARD.BBS alone keeps the old bytes and the old time.
    std::filesystem::create_hard_link(dir.path() / "real.bbs", dir.path() / "HARD.BBS");
    dir.write("A.ZIP", "");
    dir.write("B.ZIP", "");
    set_time(dir, "A.ZIP", 1577836800);     // 2020-01-01
    set_time(dir, "B.ZIP", 1609459200);     // 2021-01-01
    // This sets the time of HARD.BBS as well, since it is still the same file, and makes it the
    // oldest of all.
    set_time(dir, "real.bbs", 1546300800);  // 2019-01-01
    // LINK.BBS leads to the list just replaced and comes first, followed by B.ZIP of 2021, A.ZIP
    // of 2020 and HARD.BBS of 2019. Timed by the list as it was before the run, LINK.BBS would
    // have gone near the end.
    const std::string finished = "LINK.BBS the link\r\nB.ZIP bee\r\nA.ZIP ay\r\nHARD.BBS hard\r\n";
    // The second run starts with real.bbs already newer than the rest and must arrive at the same
    // order.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        process_result got = run_quorvane({dir / "LINK.BBS", "d"}, {dir.path().string(), false});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(dir.read("real.bbs"), finished);
        // The new list has to replace the link's target. Renamed over the path as given, it would
        // turn LINK.BBS into an ordinary file and leave real.bbs unsorted.
        EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "LINK.BBS"));
    }
}
#endif

}  // namespace
}  // namespace quorvane::testing
