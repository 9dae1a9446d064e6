// The report of a full swap file (method Z), reached the way a run reaches it: the forest asks the
// swap file for a node that does not fit, and the swap file hands over to the report, which shows
// the counts of that moment (through the look-ahead queue: those of the phrase's hand-over) and
// ends the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/phrase_hash.h"
#include "extindex/external_forest.h"
#include "extindex/external_prefetch.h"
#include "extindex/swap_test_support.h"
#include "report/report_test_support.h"
#include "report/run_log.h"
#include "support/scratch_dir.h"

namespace grav {
namespace {

using reporttest::SwapFullReporter;
using testing::Key;
using testing::LoadOffset;
using testing::MakePhrase;
using testing::Phrase;
using testing::ReadWholeFile;
using testsupport::WorkingScratchDir;

// The first key of a node on disk, and its second (empty when absent).
std::string Key1At(const std::string& file, uint64_t node) { return file.c_str() + node + 24; }
std::string Key2At(const std::string& file, uint64_t node) { return file.c_str() + node + 56; }

std::string SwapBytes() { return ReadWholeFile(kSwapFileName); }

// A forest of BufferSize 1023 opened in the working directory as the run opens it: the log holds
// the heading, and a full swap file is reported with the fixture's run record.
class ReportedForest : public testing::OpenForest {
  public:
    explicit ReportedForest(SwapAccess access = SwapAccess::kMapped)
        : OpenForest(1023, access), reporter_(run(), forest(), 1023) {
        RunLog::writeHeading(run().log);
        std::fflush(run().log);  // a forked death test must not write the heading a second time
    }

    bool put(uint32_t slot, const std::string& text) {
        const Phrase buffer = MakePhrase(text, '#');
        return forest().findOrPutInSlot(slot, buffer.bytes, buffer.length);
    }

  private:
    SwapFullReporter reporter_;
};

// The swap-space failure: five log lines, exit code 1. A phrase that needs a split is already
// counted as distinct; a new tree's phrase is not. Each level of a split is written before the
// next node is asked for, so the file shows the levels done so far.
TEST(SwapFullReport, FullSwapFileReportsAndEnds) {
    struct Case {
        const char* name;
        std::vector<int> labels;  // stored first
        int failing;              // then this one needs more nodes than remain
        uint32_t nodesLeft;
        uint64_t distinct;  // in the report
        uint64_t attempts;  // added by the failing lookup
    };
    const Case cases[] = {
        {"new tree", {}, 50, 0, 0, 0},
        {"leaf split", {10, 20}, 30, 0, 3, 1},
        {"parent split after the leaf split", {20, 40, 10, 30, 50, 5}, 7, 1, 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingScratchDir dir;
        ReportedForest forest;
        for (const int label : c.labels) forest.put(9, Key(label));
        SwapFile& file = forest.forest().swapFile();
        file.advanceNextFree(file.sizeBytes() - 88 * c.nodesLeft - 1);
        const uint64_t rootBefore = forest.forest().root(9);
        forest.run().phraseCount = 4321;
        forest.run().index.attemptCount = 1234567;
        const std::string before = SwapBytes();
        EXPECT_EXIT(forest.put(9, Key(c.failing)), ::testing::ExitedWithCode(1), "");
        char expectedLog[512];
        std::snprintf(
            expectedLog, sizeof expectedLog,
            "Gravlinder report:\n"
            "Word count: 4,321 of them %llu distinct\n"
            "Allocated memory: 1,047,566 bytes\n"
            "Total Attempts to Find/Put WORDs into B-trees order 3: 1,234,%llu\n"
            "Used value for third parameter in KB: 1023\n"
            "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n\n",
            static_cast<unsigned long long>(c.distinct), 567ULL + c.attempts);
        EXPECT_EQ(forest.log(), expectedLog);
        const std::string after = SwapBytes();
        if (c.nodesLeft == 0) {
            EXPECT_EQ(after, before);
        } else {
            // The leaf (05 10) split around 07: 05 stays, 10 went to the last node; the full
            // root above is untouched.
            const uint64_t leaf = LoadOffset(before, rootBefore);
            const uint64_t right = file.sizeBytes() - 89;
            EXPECT_EQ(Key1At(after, leaf), Key(5));
            EXPECT_EQ(Key2At(after, leaf), "");
            EXPECT_EQ(Key1At(after, right), Key(10));
            EXPECT_EQ(after.substr(rootBefore, 88), before.substr(rootBefore, 88));
        }
    }
}

// The swap file fills while phrases wait in the queue: the report shows the phrase count of the
// moment the phrase that found no room was handed over, not the count the scanner has reached.
// BufferSize 1023 holds 11,903 nodes; each phrase here opens a tree of its own.
TEST(SwapFullReport, ShowsTheCountsOfHandOverThroughTheQueue) {
    WorkingScratchDir dir;
    ReportedForest fixture(SwapAccess::kMemory);
    ExternalPrefetch queue(fixture.run(), fixture.forest());
    const SwapFullReporter reporter(fixture.run(), fixture.forest(), 1023, &queue);
    std::mt19937 random(7);
    std::vector<std::string> phrases;
    std::set<uint32_t> slots;
    while (phrases.size() < 11904 + 20) {
        std::string text(20, 'a');
        for (char& c : text) c = static_cast<char>('a' + random() % 26);
        if (slots.insert(Hash27(text.data(), 20)).second) phrases.push_back(text);
    }
    EXPECT_EXIT(
        {
            for (size_t i = 0; i < phrases.size(); ++i) {
                fixture.run().phraseCount = i + 1;  // raised by the scanner before the hand-over
                fixture.run().lineCount = 3 * i;
                const Phrase buffer = MakePhrase(phrases[i], '#');
                ExternalPrefetch::put(&queue, buffer.bytes, buffer.length);
            }
            ExternalPrefetch::drain(&queue);  // as at the file's end
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(fixture.log(),
              "Gravlinder report:\n"
              "Word count: 11,904 of them 11,903 distinct\n"
              "Allocated memory: 1,047,566 bytes\n"
              "Total Attempts to Find/Put WORDs into B-trees order 3: 0\n"
              "Used value for third parameter in KB: 1023\n"
              "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n\n");
}

}  // namespace
}  // namespace grav
