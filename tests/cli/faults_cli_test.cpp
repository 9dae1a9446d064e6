// Faults injected into whole runs of the binary: inputs that cannot be opened, names that are no
// plain files, memory that cannot be obtained, word lists that cannot be written, and text files
// of hostile bytes. Each case checks the console message, the exit code and what the run left on
// disk. Method Z cases need a 1 GiB root table and live in faults_slow_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../fuzz/phrase_model.h"
#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

// ---- The file list and the log ----------------------------------------------------------------

TEST(StartupFaults, FileListThatIsAFifoIsRefusedWithoutBlocking) {
    CliDir dir;
    ASSERT_TRUE(MakeFifo(dir, "in.fifo"));
    const RunResult result = dir.run({"in.fifo", "out.txt"}, [] { alarm(kHangSeconds); });
    EXPECT_EQ(result.signal, 0) << "the run hung on the FIFO";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output, "Gravlinder: Can't open file in.fifo \n")) << result.output;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"in.fifo"});
}

TEST(StartupFaults, LogThatCannotBeOpenedStopsMethodZBeforeItsSwapFile) {
    CliDir dir;
    dir.write("in.lst", "");
    ASSERT_EQ(mkdir(dir.pathOf("Gravlinder.LOG").c_str(), 0700), 0);
    const RunResult result = dir.run({"in.lst", "out.txt", "z"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Size of input file with files for Gravlindering: 0\n"
                         "Gravlinder: Can't open file Gravlinder.LOG.\n"))
        << result.output;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "in.lst"}));
}

// A log whose writes fail (here a link to /dev/full) does not cost the word list: the run goes on,
// says why on stderr once, finishes with "Gravlinder: Done." and a complete word list, and exits
// with 1, so that the lost record does not pass for success.
TEST(StartupFaults, LogThatCannotBeWrittenMakesTheRunFailAfterItsWordList) {
    for (const char* method : {"x", "y", "z"}) {
        SCOPED_TRACE(method);
        CliDir dir;
        dir.write("a.txt", "the cat sat on the mat and then the dog sat on the cat ");
        dir.write("in.lst", "a.txt\n");
        ASSERT_EQ(symlink("/dev/full", dir.pathOf("Gravlinder.LOG").c_str()), 0);
        const RunResult result = dir.run({"in.lst", "out.txt", "1023", method});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output, "Gravlinder: Done.\n")) << result.output;
        EXPECT_EQ(result.errors, "gravlinder: Gravlinder.LOG: No space left on device\n");
        const std::string words = dir.read("out.txt");
        EXPECT_NE(words.find("the_cat_sat_on\r\n"), std::string::npos) << words;
        EXPECT_NE(words.find("\nsat_on_the_cat\r\n"), std::string::npos) << words;
    }
}

TEST(StartupFaults, LogInAWorkingDirectoryWithoutWriteAccess) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: directory permissions do not stop writes";
    CliDir dir;
    dir.write("in.lst", "");
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    const RunResult result = dir.run({"in.lst", "out.txt"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output, "Gravlinder: Can't open file Gravlinder.LOG.\n"))
        << result.output;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"in.lst"});
}

// ---- Names in the file list ------------------------------------------------------------------

// One small text per listed file; `i` makes its phrase distinct.
std::string NumberedText(uint64_t i) { return "alpha beta gamma w" + LetterCode(i) + ".\n"; }

// The check before the run: a name the scan could not open ends the run before any text file is
// scanned or any index memory is taken, with the message the scan would print and the reason on
// stderr. The log is opened (and created) but gets no line; no word list or swap file is made.
TEST(CheckBeforeTheRun, BadNameEndsTheRunBeforeAnyFileIsScanned) {
    struct Case {
        const char* what;
        std::string badLine;  // as it stands in the list
        bool last;            // the last line of the list, without LF
        std::string message;  // the name the message shows
        const char* prepare;  // "dir", "fifo" or "" for the bad name
        const char* reason;   // after "gravlinder: NAME: " on stderr
    };
    const std::string longLine(256, 'n');
    const Case cases[] = {
        {"a missing name in the middle of a long list", "missing.txt", false, "missing.txt", "",
         "No such file or directory"},
        {"a missing last file", "missing.txt", true, "missing.txt", "",
         "No such file or directory"},
        {"a directory", "folder", false, "folder", "dir", "Is a directory"},
        {"a FIFO, which must not block", "pipe", false, "pipe", "fifo", "Not a regular file"},
        {"a line of 256 bytes, shown cut to 255", longLine, false, longLine.substr(0, 255), "",
         "File name too long"},
        {"a long last line without LF", longLine, true, longLine.substr(0, 255), "",
         "File name too long"},
        {"a line of a NUL byte: the system sees an empty name", std::string(1, '\0'), false, "", "",
         "No such file or directory"},
    };
    for (const char* method : {"x", "y", "z"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", method " + method);
            CliDir dir;
            std::string list;
            for (uint64_t i = 0; i < 40; ++i) {
                dir.write("f" + std::to_string(i) + ".txt", NumberedText(i));
                list += "f" + std::to_string(i) + ".txt\n";
                if (i == 19 && !c.last) list += c.badLine + "\n";
            }
            if (c.last) list += c.badLine;
            dir.write("in.lst", list);
            if (std::string(c.prepare) == "dir") {
                ASSERT_EQ(mkdir(dir.pathOf(c.badLine).c_str(), 0700), 0);
            } else if (std::string(c.prepare) == "fifo") {
                ASSERT_TRUE(MakeFifo(dir, c.badLine));
            }

            const RunResult result =
                dir.run({"in.lst", "out.txt", "1023", method}, [] { alarm(kHangSeconds); });
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_TRUE(EndsWith(
                result.output,
                "Size of input file with files for Gravlindering: " + std::to_string(list.size()) +
                    "\nGravlinder: Can't open file " + c.message + " \n"))
                << result.output;
            EXPECT_EQ(result.errors, "gravlinder: " + c.message + ": " + c.reason + "\n");
            EXPECT_EQ(dir.log(), "");
            EXPECT_FALSE(dir.exists("out.txt"));
            EXPECT_FALSE(dir.exists("Gravlinder_64bit.swp"));
        }
    }
}

// A list long enough to be looked at by several threads at once still reports its first bad name
// in list order, whichever thread meets it, and a bad name early in a later range does not win.
TEST(CheckBeforeTheRun, LongListReportsItsFirstBadNameInListOrder) {
    CliDir dir;
    ASSERT_EQ(mkdir(dir.pathOf("t").c_str(), 0700), 0);
    constexpr uint64_t kNames = 40000;
    dir.write("t/f.txt", NumberedText(0));
    std::string list;
    for (uint64_t i = 0; i < kNames; ++i) {
        if (i == 34999) {  // with 8 threads: the end of one thread's range of 5,000
            list += "t/first-missing.txt\n";
        } else if (i == 35000 || i == 35001) {  // the start of the next
            list += "t/later-missing.txt\n";
        } else {
            list += "t/f.txt\n";
        }
    }
    dir.write("in.lst", list);
    const RunResult result = dir.run({"in.lst", "out.txt"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output, "Gravlinder: Can't open file t/first-missing.txt \n"))
        << result.output.substr(result.output.size() > 300 ? result.output.size() - 300 : 0);
    EXPECT_EQ(result.errors, "gravlinder: t/first-missing.txt: No such file or directory\n");
    EXPECT_EQ(dir.log(), "");
}

// The word list refused by the check before the run: exit code 1, "Can't create file OUTFILE"
// right after the size line of a file list of `listBytes`, `reason` on stderr after
// "gravlinder: ", and the log opened but without a line.
void ExpectRefusedBeforeTheScan(const CliDir& dir, const RunResult& result,
                                const std::string& outFile, uint64_t listBytes,
                                const std::string& reason) {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output, "Size of input file with files for Gravlindering: " +
                                            std::to_string(listBytes) +
                                            "\nGravlinder: Can't create file " + outFile + " \n"))
        << result.output;
    EXPECT_EQ(result.errors, "gravlinder: " + reason + "\n");
    EXPECT_EQ(dir.log(), "");
}

// The word list is checked after the names: a word list that could not be written ends the run
// before anything is scanned, for every method, and nothing is created or truncated.
TEST(CheckBeforeTheRun, WordListThatCannotBeWrittenEndsTheRunBeforeTheScan) {
    struct Case {
        const char* what;
        const char* outFile;
        const char* reason;
    };
    const Case cases[] = {
        {"its directory is missing", "nodir/out.txt", "No such file or directory"},
        {"it is a directory", "adir", "Is a directory"},
        {"its directory is a file", "f0.txt/out.txt", "Not a directory"},
    };
    for (const char* method : {"x", "y", "z"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", method " + method);
            CliDir dir;
            dir.write("f0.txt", NumberedText(0));
            dir.write("in.lst", "f0.txt\n");
            ASSERT_EQ(mkdir(dir.pathOf("adir").c_str(), 0700), 0);
            const RunResult result = dir.run({"in.lst", c.outFile, "1023", method});
            ExpectRefusedBeforeTheScan(dir, result, c.outFile, 7,
                                       std::string(c.outFile) + ": " + c.reason);
            EXPECT_EQ(dir.list(),
                      (std::vector<std::string>{"Gravlinder.LOG", "adir", "f0.txt", "in.lst"}));
        }
    }
}

// A word list that is one of the run's own files would destroy it: the file list, a listed text
// file, the log (through any name or link) or the swap file (by name, or through a link). Each is
// refused before the run, for every method, and every file keeps its bytes.
TEST(CheckBeforeTheRun, WordListThatIsOneOfTheRunsOwnFilesIsRefused) {
    struct Case {
        const char* what;
        const char* outFile;
        const char* reason;  // after "gravlinder: OUTFILE: "
    };
    const Case cases[] = {
        {"the file list", "in.lst", "is also the file list"},
        {"a link to the file list", "list-link", "is also the file list"},
        {"a listed file", "f1.txt", "is also the listed file f1.txt"},
        {"a hard link to a listed file", "hard.txt", "is also the listed file f1.txt"},
        {"the log", "Gravlinder.LOG", "is also the log"},
        {"the log through another path", "./sub/../Gravlinder.LOG", "is also the log"},
        {"the swap file that does not exist yet", "Gravlinder_64bit.swp", "is also the swap file"},
        {"the swap file through another path", "sub/../Gravlinder_64bit.swp",
         "is also the swap file"},
        // The run's own descriptors (it starts with 0, 1 and 2 only): the file list is opened
        // first, then the log.
        {"the file list's descriptor", "/dev/fd/3", "is also the file list"},
        {"the log's descriptor", "/proc/self/fd/4", "is also the log"},
        // Replacing the link's target would put the list where the swap file is made.
        {"a dangling link to the swap file's name", "sub/swap-link", "is also the swap file"},
    };
    for (const char* method : {"x", "y", "z"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", method " + method);
            CliDir dir;
            dir.write("f0.txt", NumberedText(0));
            dir.write("f1.txt", NumberedText(1));
            dir.write("in.lst", "f0.txt\nf1.txt\n");
            ASSERT_EQ(mkdir(dir.pathOf("sub").c_str(), 0700), 0);
            ASSERT_EQ(symlink("in.lst", dir.pathOf("list-link").c_str()), 0);
            ASSERT_EQ(link(dir.pathOf("f1.txt").c_str(), dir.pathOf("hard.txt").c_str()), 0);
            ASSERT_EQ(symlink("../Gravlinder_64bit.swp", dir.pathOf("sub/swap-link").c_str()), 0);
            const RunResult result =
                dir.run({"in.lst", c.outFile, "1023", method}, [] { close_range(3, ~0u, 0); });
            ExpectRefusedBeforeTheScan(dir, result, c.outFile, 14,
                                       std::string(c.outFile) + ": " + c.reason);
            EXPECT_EQ(dir.read("in.lst"), "f0.txt\nf1.txt\n");
            EXPECT_EQ(dir.read("f1.txt"), NumberedText(1));
            EXPECT_FALSE(dir.exists("Gravlinder_64bit.swp"));
        }
    }
}

// What the end would refuse when it puts the list in place is refused before the scan, with the
// message the end would print: a descriptor that is not open for writing, a new file at the end of
// a link into a missing directory, and a staging folder ($TMPDIR) that is missing when the list
// must be staged there (a FIFO, a descriptor).
TEST(CheckBeforeTheRun, PlacementThatWouldFailIsRefusedBeforeTheScan) {
    struct Case {
        const char* what;
        const char* outFile;
        bool tmpMissing;     // $TMPDIR names a folder that does not exist
        std::string reason;  // stderr after "gravlinder: "; DIR stands for the test directory
    };
    const Case cases[] = {
        {"a descriptor that is not open", "/dev/fd/9", false, "/dev/fd/9: Bad file descriptor"},
        {"stdin, open for reading only", "/dev/stdin", false, "/dev/stdin: Bad file descriptor"},
        {"a dangling link into a missing directory", "dangling", false,
         "dangling: No such file or directory"},
        {"a FIFO, $TMPDIR missing", "fifo", true,
         "DIR/missing/.fifo.gravlinder.XXXXXX: No such file or directory"},
        {"stdout, $TMPDIR missing", "/dev/stdout", true,
         "DIR/missing/.stdout.gravlinder.XXXXXX: No such file or directory"},
    };
    for (const char* method : {"x", "z"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", method " + method);
            CliDir dir;
            dir.write("f0.txt", NumberedText(0));
            dir.write("in.lst", "f0.txt\n");
            ASSERT_EQ(symlink("nodir/list.txt", dir.pathOf("dangling").c_str()), 0);
            ASSERT_TRUE(MakeFifo(dir, "fifo"));
            const std::string missing = dir.pathOf("missing");
            const bool tmpMissing = c.tmpMissing;
            const RunResult result = dir.run({"in.lst", c.outFile, "1023", method}, [&] {
                if (tmpMissing) setenv("TMPDIR", missing.c_str(), 1);
                close_range(3, ~0u, 0);  // descriptor 9 is not open, whatever the caller left
                alarm(kHangSeconds);
            });
            std::string reason = c.reason;
            if (reason.rfind("DIR", 0) == 0) reason.replace(0, 3, dir.path());
            // A word list that is stdout sends the console to stderr, before the reason.
            RunResult shown = result;
            if (std::string(c.outFile) == "/dev/stdout") {
                EXPECT_EQ(result.output, "");
                const size_t last = result.errors.rfind("gravlinder: ");
                ASSERT_NE(last, std::string::npos) << result.errors;
                shown.output = result.errors.substr(0, last);
                shown.errors = result.errors.substr(last);
            }
            ExpectRefusedBeforeTheScan(dir, shown, c.outFile, 7, reason);
            EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "dangling", "f0.txt",
                                                            "fifo", "in.lst"}));
        }
    }
}

// Existing word lists that can be written pass the check untouched: a regular file keeps its bytes
// until the list replaces it, and a device takes the list (/dev/null) or fails only when the
// finished list is written to it (/dev/full), with the reason on stderr.
TEST(CheckBeforeTheRun, WritableWordListsPass) {
    CliDir dir;
    dir.write("f0.txt", NumberedText(0));
    dir.write("in.lst", "f0.txt\n");
    const RunResult toNull = dir.run({"in.lst", "/dev/null"});
    EXPECT_EQ(toNull.exitCode, 0) << toNull.output;
    EXPECT_TRUE(EndsWith(toNull.output, "Gravlinder: Done.\n"));
    EXPECT_EQ(toNull.errors, "");
    const std::string tmp = StagingFolderIn(dir);
    const RunResult toFull =
        dir.run({"in.lst", "/dev/full"}, [&tmp] { setenv("TMPDIR", tmp.c_str(), 1); });
    EXPECT_EQ(toFull.exitCode, 1);
    EXPECT_TRUE(EndsWith(toFull.output,
                         "Flushing sorted words ...\nGravlinder: Can't write file /dev/full \n"))
        << toFull.output;
    const std::string kept = KeptListPath(toFull.errors);
    EXPECT_EQ(toFull.errors,
              "gravlinder: /dev/full: No space left on device\n"
              "gravlinder: the word list is kept in " +
                  kept + "\n");
    EXPECT_EQ(dir.read(kept.substr(dir.path().size() + 1)),
              model::SortedWordList(model::Phrases({NumberedText(0)})));
}

// A listed file whose read does not end where its measured size says ends the run, after the
// files before it, instead of passing for a file of that size: its bytes are not lost in silence.
TEST(ListedFileFaults, ReadThatDoesNotEndAtTheMeasuredSizeEndsTheRun) {
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        // A file of /proc measures 0 bytes and then delivers its content.
        {"/proc/self/status", "Longer than its measured size"},
        // Measures 0 bytes too; its first read fails (EIO): an error, not the file's end.
        {"/proc/self/mem", "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        dir.write("f0.txt", NumberedText(0));
        dir.write("in.lst", std::string("f0.txt\n") + c.name + "\n");
        const RunResult result = dir.run({"in.lst", "out.txt"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output, std::string("Size of Input TEXTual file: 0\n"
                                                        "Gravlinder: Can't read file ") +
                                                c.name + " \n"))
            << result.output;
        EXPECT_EQ(result.errors, std::string("gravlinder: ") + c.name + ": " + c.reason + "\n");
        EXPECT_EQ(Count(result.output, "Size of Input TEXTual file: "), 2u);
        EXPECT_FALSE(dir.exists("out.txt"));
    }
}

TEST(ListedNames, AreOpenedExactlyAsTheyStand) {
    CliDir dir;
    const std::string longName = std::string(251, 'l') + ".txt";  // 255 bytes
    const std::vector<std::string> names = {" lead.txt", "two  words.txt", "trail.txt ",
                                            longName,    "nul.txt",        "last.txt"};
    std::vector<std::string> texts;
    for (size_t i = 0; i < names.size(); ++i) {
        texts.push_back(NumberedText(i));
        dir.write(names[i], texts.back());
    }
    // CR LF and LF line ends, an empty line, a NUL that hides the rest of its line from the
    // system, and a last line without LF.
    const std::string list = " lead.txt\r\ntwo  words.txt\n\ntrail.txt \r\n" + longName + "\n" +
                             std::string("nul.txt\0ignored", 15) + "\nlast.txt";
    dir.write("in.lst", list);
    const RunResult result = dir.run({"in.lst", "out.txt"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const std::string& text : texts)
        EXPECT_TRUE(LogHas(result.output,
                           "Size of Input TEXTual file: " + std::to_string(text.size()) + "\n"));
    EXPECT_EQ(dir.read("out.txt"), model::SortedWordList(model::Phrases(texts)));
    EXPECT_TRUE(LogHas(dir.log(), "Number Of Files: 6\n"));
}

// ---- Memory that cannot be obtained ----------------------------------------------------------

TEST(MemoryFaults, IndexMemoryBeyondTheAddressSpaceLimitIsDenied) {
    if (kAddressSanitizer)
        GTEST_SKIP()
            << "built with AddressSanitizer, whose shadow memory needs more address space than the limit allows";
    struct Case {
        const char* method;
        rlim_t limit;
        const char* allocating;
    };
    const Case cases[] = {
        {"x", rlim_t{256} << 20, "Allocating memory 475MB ... "},
        {"y", rlim_t{256} << 20, "Allocating memory 475MB ... "},
        {"z", rlim_t{512} << 20, "Allocating HASH memory 1,073,741,889 bytes ... "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        CliDir dir;
        dir.write("a.txt", "one two three four five ");
        dir.write("in.lst", "a.txt\n");
        const rlim_t limit = c.limit;
        const RunResult result =
            dir.run({"in.lst", "out.txt", c.method}, [limit] { LimitResource(RLIMIT_AS, limit); });
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(
            result.output,
            std::string(c.allocating) + "\nGravlinder: Needed memory allocation denied!\n\n"))
            << result.output;
        EXPECT_EQ(dir.log(), "");  // opened before the index, nothing written
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "a.txt", "in.lst"}));
    }
}

TEST(MemoryFaults, BufferSizeWhosePoolsPassFourGibibytesIsDenied) {
    // 2,600,469 KB is the smallest budget whose weight-50 pools (4,294,968,154 bytes) pass what a
    // 32-bit link reaches; the arena would be 1,264,095,026,935 bytes, shown as 1,205,535 MB.
    CliDir dir;
    dir.write("in.lst", "");
    const RunResult result = dir.run({"in.lst", "out.txt", "2600469"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Allocating memory 1205535MB ... \n"
                         "Gravlinder: Needed memory allocation denied!\n\n"))
        << result.output;
    EXPECT_EQ(dir.log(), "");
    EXPECT_FALSE(dir.exists("out.txt"));
}

// ---- The word list ---------------------------------------------------------------------------

// A corpus of `count` distinct phrases, one file.
std::string DistinctPhrasesText(uint64_t count) {
    std::string text;
    for (uint64_t i = 0; i < count; ++i) text += NumberedText(i);
    return text;
}

// The list cannot be written: to a full device it goes only once it is complete and sorted (the
// report is in the log then, the sort time is not), and the finished list is kept in $TMPDIR; a
// file beside its old self fails while its staging file is written, which names the reason, and
// no list file is left.
TEST(WordListFaults, ListThatCannotBeWritten) {
    struct Case {
        const char* what;
        const char* method;
        const char* outFile;
        const char* console;   // the end of stdout
        rlim_t fileSizeLimit;  // 0: none
        const char* errors;    // the start of stderr
        bool reported;         // the log has the run report
    };
    // The list holds 2,000 lines of 24 to 26 bytes, far more than the 16 KiB limit; the
    // console and the log stay below it. (A word list in a missing directory is refused before
    // the run: see CheckBeforeTheRun.)
    const Case cases[] = {
        {"X, full device", "x", "/dev/full",
         "Flushing sorted words ...\nGravlinder: Can't write file /dev/full \n", 0,
         "gravlinder: /dev/full: No space left on device\n", true},
        {"Y, full device", "y", "/dev/full",
         "Flushing sorted words ...\nGravlinder: Can't write file /dev/full \n", 0,
         "gravlinder: /dev/full: No space left on device\n", true},
        {"X, file size limit", "x", "out.txt",
         "Flushing unsorted words ...\nGravlinder: Can't write file out.txt \n", 16384,
         "gravlinder: .out.txt.gravlinder.", false},
        {"Y, file size limit", "y", "out.txt",
         "Flushing unsorted words ...\nGravlinder: Can't write file out.txt \n", 16384,
         "gravlinder: .out.txt.gravlinder.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir dir;
        dir.write("a.txt", DistinctPhrasesText(2000));
        dir.write("in.lst", "a.txt\n");
        const rlim_t limit = c.fileSizeLimit;
        const std::string tmp = StagingFolderIn(dir);
        const RunResult result = dir.run({"in.lst", c.outFile, "1023", c.method}, [limit, &tmp] {
            setenv("TMPDIR", tmp.c_str(), 1);
            if (limit != 0) LimitFileSize(limit);
        });
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output, c.console)) << result.output;
        EXPECT_EQ(result.errors.rfind(c.errors, 0), 0u) << result.errors;
        if (limit != 0) {
            EXPECT_TRUE(EndsWith(result.errors, ": File too large\n"));
        }
        const std::string kept = KeptListPath(result.errors);
        if (c.reported) {
            EXPECT_TRUE(EndsWith(dir.log(), "Time for making unsorted wordlist: 1 second(s)\n"))
                << dir.log();
            EXPECT_TRUE(
                EndsWith(result.errors, "gravlinder: the word list is kept in " + kept + "\n"));
            EXPECT_EQ(dir.read(kept.substr(dir.path().size() + 1)),
                      model::SortedWordList(model::Phrases({DistinctPhrasesText(2000)})));
            std::remove(kept.c_str());
        } else {
            EXPECT_EQ(kept, "");
            // No report: the record is its heading alone; nothing was sorted.
            EXPECT_EQ(dir.log(), "Gravlinder report:\n");
            EXPECT_EQ(result.output.find("Sorting"), std::string::npos);
        }
        EXPECT_EQ(dir.list(),
                  (std::vector<std::string>{"Gravlinder.LOG", "a.txt", "in.lst", "tmp"}));
    }
}

// ---- Hostile bytes in the text files ---------------------------------------------------------

std::string ReadWholeFile(const char* path) {
    std::string bytes;
    if (std::FILE* file = std::fopen(path, "rb")) {
        char block[65536];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
        std::fclose(file);
    }
    return bytes;
}

TEST(HostileBytes, BinaryFilesGiveTheModelsPhrasesAndCounts) {
    std::vector<std::string> texts;
    texts.push_back(ReadWholeFile("/bin/ls"));
    ASSERT_GT(texts.back().size(), 10000u) << "no executable to copy at /bin/ls";
    texts.push_back(std::string(300000, '\0'));
    std::string high;
    for (int i = 0; i < 300000; ++i) high += static_cast<char>(0x80 + i % 128);
    texts.push_back(high);
    // Seeded random bytes over the whole range, with letters and separators common enough to
    // make words, overlong words and phrases.
    std::minstd_rand random(20240601);
    std::string mixed;
    static const char kAlphabet[] = "abcdEFGHxyz .,;\t\n\r\0\x80\xff'-_";
    const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
    for (int i = 0; i < 400000; ++i) {
        const uint32_t r = static_cast<uint32_t>(random());
        mixed +=
            (r & 1) != 0 ? alphabet[(r >> 1) % alphabet.size()] : static_cast<char>(r >> 8 & 0xFF);
    }
    texts.push_back(mixed);
    texts.push_back("closing words for the run ");

    const std::vector<std::string> phrases = model::Phrases(texts);
    ASSERT_GT(phrases.size(), 1000u);
    uint64_t lines = 0;
    std::string list;
    for (size_t i = 0; i < texts.size(); ++i) {
        for (const char c : texts[i]) lines += c == '\n';
        list += "t" + std::to_string(i) + ".bin\n";
    }
    for (const char* method : {"x", "y"}) {
        SCOPED_TRACE(method);
        CliDir dir;
        for (size_t i = 0; i < texts.size(); ++i)
            dir.write("t" + std::to_string(i) + ".bin", texts[i]);
        dir.write("in.lst", list);
        const RunResult result = dir.run({"in.lst", "out.txt", "1023", method});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(dir.read("out.txt"), model::SortedWordList(phrases));
        const std::string log = dir.log();
        EXPECT_TRUE(
            LogHas(log, "Word count: " + Grouped(phrases.size()) + " of them " +
                            Grouped(std::set<std::string>(phrases.begin(), phrases.end()).size()) +
                            " distinct\n"))
            << log;
        EXPECT_TRUE(LogHas(log, "Number Of Lines: " + std::to_string(lines) + "\n")) << log;
        EXPECT_TRUE(LogHas(log, "Number Of Files: 5\n")) << log;
    }
}

}  // namespace
}  // namespace grav::cli
