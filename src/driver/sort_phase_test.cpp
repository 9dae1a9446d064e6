// The sort phase as a run of methods X and Y goes through it: the sort step over the staging file,
// the list put in place (sorted, or unsorted when it cannot be sorted), the sort time on the
// console and in the log.
#include "driver/sort_phase.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "output/forest_fixture.h"
#include "report/run_log.h"
#include "sort/sort_test_support.h"
#include "sort/word_list_sorter.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testing::AnyLists;
using testing::ListCase;
using testing::ReferenceRewrite;
using testsupport::ChildResult;
using testsupport::CrLfLines;
using testsupport::RunInChild;
using testsupport::ScratchDir;

// The whole sort phase in a child working in `dir`: read back, sort, rewrite, time, log, exit.
// The staging file gets the bytes of "out.txt" unless `stage` fills it (given its stream).
ChildResult RunSorter(const ScratchDir& dir, SortMethod method, int64_t flushEnd,
                      const std::function<void(std::FILE*)>& stage = {},
                      MemoryProbe probe = nullptr, uint64_t pieceBytes = 0) {
    testsupport::ChildStreams streams;
    streams.captureErrors = true;
    return RunInChild(
        [&] {
            if (chdir(dir.pathOf("").c_str()) != 0) std::exit(99);
            static RunState run;
            static OutFile list("out.txt");
            if (stage) {
                stage(list.create());
                list.closeStream();
            } else {
                testing::StageList(list, dir.read("out.txt"));
            }
            WordListSorter sorter;
            sorter.setMemoryProbe(probe);
            sorter.setPieceBytes(pieceBytes);
            RunLog::appendSortTime(run, SortAndPlaceList(list, sorter, method, nullptr, flushEnd));
            std::exit(0);
        },
        streams);
}

TEST(SortPhase, SortsRewritesAndLogsATimeOfAtLeastOneSecond) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const struct {
        const char* name;
        int64_t flushEnd;
        int least;
        int most;
    } cases[] = {
        {"report began after the clock", now + 5000, 1, 1},
        {"fifty seconds", now - 50, 50, 80},  // generous: a loaded machine may be slow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("out.txt",
                  CrLfLines({"then_the_dogs_ran", "the_cats_and_dogs", "the_cat_sat_on"}));
        const ChildResult result = RunSorter(dir, SortMethod::MultiKey, c.flushEnd);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(dir.read("out.txt"),
                  CrLfLines({"the_cat_sat_on", "the_cats_and_dogs", "then_the_dogs_ran"}));
        int seconds = -1;
        const std::string log = dir.read("Gravlinder.LOG");
        ASSERT_EQ(
            std::sscanf(log.c_str(), "Time for sorting unsorted wordlist: %d second(s)", &seconds),
            1)
            << log;
        EXPECT_GE(seconds, c.least);
        EXPECT_LE(seconds, c.most);
        const std::string line =
            "Time for sorting unsorted wordlist: " + std::to_string(seconds) + " second(s)\n";
        EXPECT_EQ(log, line + "\n");
        EXPECT_EQ(result.output,
                  "Allocated memory for words in MB: 1\n"
                  "Allocated memory for pointers-to-words in MB: 1\n"
                  "Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ...\n"
                  "Flushing sorted words ...\n" +
                      line);
    }
}

// Short of room for the text block or the entry table, the insertion sorts leave the list
// unsorted as when the memory is refused, and stderr tells how much was missing.
TEST(SortPhase, ListBeyondTheMemoryLeftStaysUnsorted) {
    // Short lines, so that the table outgrows the block: the block takes the list's 50 bytes, one
    // NUL and the slack; the table 11 slots of 12 bytes.
    const std::string unsorted =
        CrLfLines({"q_a", "p_b", "o_c", "n_d", "m_e", "l_f", "k_g", "j_h", "i_i", "h_j"});
    static constexpr uint64_t kBlockBytes = 50 + 1 + kBlockSlackBytes;
    struct Case {
        const char* what;
        MemoryProbe probe;
        const char* output;
    };
    const Case cases[] = {
        {"no room for the block", [] { return uint64_t{kBlockBytes - 1}; },
         "Gravlinder: Input file too large, wordlist remains unsorted!\n"},
        {"no room for the table", [] { return uint64_t{kBlockBytes}; },
         "Allocated memory for words in MB: 1\n"
         "Gravlinder: Needed memory allocation denied!\n\n"
         "Gravlinder: Input file too large, wordlist remains unsorted!\n"},
    };
    for (const Case& c : cases) {
        for (const SortMethod method : {SortMethod::Insertion, SortMethod::InsertionX26}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(static_cast<int>(method));
            ScratchDir dir;
            dir.write("out.txt", unsorted);
            const ChildResult result = RunSorter(dir, method, 0, {}, c.probe);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.output, c.output);
            EXPECT_EQ(result.errors,
                      "gravlinder: sorting needs 1 MB and 0 MB are free; the word list is left "
                      "unsorted\n");
            EXPECT_EQ(dir.read("out.txt"), unsorted);
            EXPECT_EQ(dir.list(), std::vector<std::string>{"out.txt"});
        }
    }
}

// Short of room, the quick sorts sort in pieces on disk: the same list, console and log as in
// memory, for any list and pieces from one byte (each then takes one line that is not empty) up,
// and nothing left beside OutFile.
TEST(SortPhase, QuickSortsShortOfRoomSortInPiecesLikeInMemory) {
    // Room for neither the block nor the table of any of the lists.
    const MemoryProbe tight = [] { return uint64_t{40}; };
    // The report ended in the future: the sort time is 1 second in every run.
    const int64_t flushEnd = static_cast<int64_t>(std::time(nullptr)) + 100000;
    for (const ListCase& c : AnyLists()) {
        SCOPED_TRACE(c.name);
        for (const SortMethod method : {SortMethod::MultiKey, SortMethod::MultiKeyX26}) {
            SCOPED_TRACE(static_cast<int>(method));
            ScratchDir whole;
            whole.write("out.txt", c.file);
            const ChildResult inMemory = RunSorter(whole, method, flushEnd);
            ASSERT_EQ(inMemory.exitCode, 0);
            ASSERT_EQ(whole.read("out.txt"), ReferenceRewrite(c.file, method));
            for (const uint64_t pieceBytes :
                 {uint64_t{1}, uint64_t{7}, uint64_t{100}, uint64_t{4096}, uint64_t{0}}) {
                SCOPED_TRACE(pieceBytes);
                ScratchDir dir;
                dir.write("out.txt", c.file);
                const ChildResult pieces = RunSorter(dir, method, flushEnd, {}, tight, pieceBytes);
                EXPECT_EQ(pieces.exitCode, 0);
                EXPECT_EQ(pieces.output, inMemory.output);
                EXPECT_EQ(pieces.errors, "");
                EXPECT_EQ(dir.read("out.txt"), whole.read("out.txt"));
                EXPECT_EQ(dir.read("Gravlinder.LOG"), whole.read("Gravlinder.LOG"));
                EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "out.txt"}));
            }
        }
    }
}

// The temporary file of the pieces cannot be written (the file size limit is below the list's
// size): the write message for OutFile, the reason for the temporary file, exit code 1; OutFile
// stays as it was, and the complete unsorted list is kept in the staging file beside it, named on
// stderr.
TEST(SortPhase, PiecesThatCannotBeWrittenKeepTheUnsortedListAndTheOldOutFile) {
    std::vector<std::string> phrases;
    for (int i = 0; i < 2000; ++i)
        phrases.push_back(std::string(1, "zyx"[i % 3]) + "_phrase_" +
                          std::to_string(7919 * i % 2000));
    const std::string unsorted = CrLfLines(phrases);
    const std::string old = "an_old_word_list\r\n";
    ScratchDir dir;
    dir.write("out.txt", old);
    const ChildResult result = RunSorter(
        dir, SortMethod::MultiKey, 0,
        [&unsorted](std::FILE* staged) {
            // Staged in full first, then the limit: writes of the temporary file pass it.
            if (std::fwrite(unsorted.data(), 1, unsorted.size(), staged) != unsorted.size() ||
                std::fflush(staged) != 0)
                std::exit(97);
            const struct rlimit limit = {unsorted.size() / 2, unsorted.size() / 2};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(98);
            signal(SIGXFSZ, SIG_IGN);
        },
        [] { return uint64_t{40}; }, 4096);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              "Allocated memory for words in MB: 1\nGravlinder: Can't write file out.txt \n");
    const std::vector<std::string> errors = testsupport::SplitLines(result.errors);
    ASSERT_EQ(errors.size(), 2u) << result.errors;
    EXPECT_TRUE(errors[0].starts_with("gravlinder: " + dir.pathOf("") + ".gravlinder-sort.") ||
                errors[0].starts_with("gravlinder: .gravlinder-sort."))
        << result.errors;
    EXPECT_TRUE(errors[0].ends_with(": File too large")) << result.errors;
    const std::string kept = testsupport::KeptListPath(result.errors);
    EXPECT_TRUE(errors[1].starts_with("gravlinder: the unsorted word list is kept in .out.txt."))
        << result.errors;
    EXPECT_EQ(dir.read("out.txt"), old);
    EXPECT_EQ(dir.read(kept), unsorted);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{kept, "out.txt"}));
}

}  // namespace
}  // namespace grav
