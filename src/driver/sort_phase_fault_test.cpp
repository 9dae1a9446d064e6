// Faults around the sorted rewrite, run through the sort phase as the driver runs it: the
// disk fills while the sorted list is written, the log cannot be reopened, and the memory for the
// text block or the entry table cannot be obtained. Each case checks the console, the exit code
// and the files left behind.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "driver/sort_phase.h"
#include "output/forest_fixture.h"
#include "output/out_file.h"
#include "report/run_log.h"
#include "sort/word_list_sorter.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testsupport::ChildResult;
using testsupport::CrLfLines;
using testsupport::RunInChild;
using testsupport::ScratchDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Phrase number `i` (below 26^5): 17 bytes; numbers in increasing order give unsorted phrases.
std::string PhraseNumber(uint32_t i) {
    std::string phrase = "word_";
    for (uint32_t k = 0; k < 5; ++k, i /= 26) phrase += static_cast<char>('a' + i % 26);
    return phrase + "_aa_bbb";
}

std::vector<std::string> UnsortedPhrases(uint32_t count) {
    std::vector<std::string> phrases;
    for (uint32_t i = 0; i < count; ++i) phrases.push_back(PhraseNumber(i));
    return phrases;
}

std::vector<std::string> Sorted(std::vector<std::string> phrases) {
    std::sort(phrases.begin(), phrases.end());
    return phrases;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Sorts a copy of the word list "out.txt" in `dir`, staged as the flush leaves it, as the last
// step of a run does, after `limit` has set the child's limits; never returns.
template <typename Limit>
[[noreturn]] void SortIn(const ScratchDir& dir, SortMethod method, Limit limit) {
    if (chdir(dir.pathOf("").c_str()) != 0) std::exit(101);
    // A report that began "later" than now stands for a clock that went back: 1 second.
    const int64_t flushEnd = static_cast<int64_t>(std::time(nullptr)) + 100000;
    static RunState run;
    static OutFile list("out.txt");
    testing::StageList(list, dir.read("out.txt"));
    limit();
    const WordListSorter sorter;
    RunLog::appendSortTime(run, SortAndPlaceList(list, sorter, method, nullptr, flushEnd));
    std::exit(0);
}
[[noreturn]] void SortIn(const ScratchDir& dir, SortMethod method) {
    SortIn(dir, method, [] {});
}

TEST(SortPhaseFaults, RewriteOnAFullDiskEndsTheRunAndLeavesTheOldList) {
    // 3,000 lines of 19 bytes: 57,000 bytes, more than three times the 16 KiB the disk takes.
    const std::vector<std::string> phrases = UnsortedPhrases(3000);
    const std::string sorted = CrLfLines(Sorted(phrases));
    for (const SortMethod method : {SortMethod::Insertion, SortMethod::InsertionX26,
                                    SortMethod::MultiKey, SortMethod::MultiKeyX26}) {
        SCOPED_TRACE(static_cast<int>(method));
        ScratchDir dir;
        dir.write("out.txt", CrLfLines(phrases));
        testsupport::ChildStreams streams;
        streams.captureErrors = true;
        const ChildResult result = RunInChild(
            [&dir, method] {
                SortIn(dir, method, [] {
                    signal(SIGXFSZ, SIG_IGN);
                    const struct rlimit limit = {16384, 16384};
                    setrlimit(RLIMIT_FSIZE, &limit);
                });
            },
            streams);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(
            result.output, "\nFlushing sorted words ...\nGravlinder: Can't write file out.txt \n"))
            << result.output;
        EXPECT_EQ(result.errors.rfind("gravlinder: .out.txt.gravlinder.", 0), 0u) << result.errors;
        // The list is the one that was there before, the partial rewrite is gone and the sort
        // time was never logged.
        EXPECT_EQ(dir.read("out.txt"), CrLfLines(phrases));
        EXPECT_EQ(dir.list(), std::vector<std::string>{"out.txt"});
        EXPECT_EQ(dir.read("Gravlinder.LOG"), "");
    }
}

TEST(SortPhaseFaults, LogThatCannotBeReopenedLeavesTheSortedListWithoutItsTimeLine) {
    const std::vector<std::string> phrases = UnsortedPhrases(100);
    ScratchDir dir;
    dir.write("out.txt", CrLfLines(phrases));
    ASSERT_EQ(mkdir(dir.pathOf("Gravlinder.LOG").c_str(), 0700), 0);
    const ChildResult result = RunInChild([&dir] { SortIn(dir, SortMethod::MultiKeyX26); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Time for sorting unsorted wordlist: 1 second(s)\n"
                         "Gravlinder: Can't open file Gravlinder.LOG.\n"))
        << result.output;
    EXPECT_EQ(dir.read("out.txt"), CrLfLines(Sorted(phrases)));
}

// Virtual memory of this process now, in bytes.
rlim_t CurrentAddressSpace() {
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// True when the file at `path` still holds phrases 0..count-1 in number order, one CR LF line each.
bool HoldsNumberedList(const std::string& path, uint32_t count) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char line[64];
    uint32_t i = 0;
    bool same = true;
    while (same && std::fgets(line, sizeof line, file) != nullptr)
        same = i < count && PhraseNumber(i++) + "\r\n" == line;
    std::fclose(file);
    return same && i == count;
}

// The insertion sorts keep to one table in memory: refused, they leave the list unsorted. The
// quick sorts go on in pieces as small as the memory allows, to the same sorted list.
TEST(SortPhaseFaults, MemoryThatCannotBeObtainedLeavesTheListUnsortedOrSortsInPieces) {
    if (kAddressSanitizer)
        GTEST_SKIP()
            << "built with AddressSanitizer, whose shadow memory needs more address space than the limit allows";
    // 5,000,000 lines: a text block of 95,000,001 bytes (90.6 MiB) and an entry table of 40 MB
    // (38.1 MiB). The first limit leaves room for neither, the second for the block but not the
    // table. Both are larger than any block the C library would carve from memory it already
    // holds, so each of them counts against the limit.
    constexpr uint32_t kLines = 5000000;
    struct Case {
        const char* what;
        SortMethod method;
        rlim_t headroom;
        const char* console;  // null: sorted
    };
    const Case cases[] = {
        {"text block", SortMethod::InsertionX26, rlim_t{16} << 20,
         "Gravlinder: Input file too large, wordlist remains unsorted!\n"},
        {"entry table", SortMethod::InsertionX26, rlim_t{110} << 20,
         "Allocated memory for words in MB: 91\n"
         "Gravlinder: Needed memory allocation denied!\n\n"
         "Gravlinder: Input file too large, wordlist remains unsorted!\n"},
        {"text block, in pieces", SortMethod::MultiKeyX26, rlim_t{16} << 20, nullptr},
        {"entry table, in pieces", SortMethod::MultiKey, rlim_t{110} << 20, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::FILE* list = std::fopen(dir.pathOf("out.txt").c_str(), "wb");
        ASSERT_NE(list, nullptr);
        for (uint32_t i = 0; i < kLines; ++i) std::fprintf(list, "%s\r\n", PhraseNumber(i).c_str());
        std::fclose(list);
        const rlim_t headroom = c.headroom;
        const SortMethod method = c.method;
        const ChildResult result = RunInChild([&dir, headroom, method] {
            SortIn(dir, method, [headroom] {
                malloc_trim(0);  // memory this process freed earlier must not serve the sorter
                const rlim_t total = CurrentAddressSpace() + headroom;
                const struct rlimit limit = {total, total};
                setrlimit(RLIMIT_AS, &limit);
            });
        });
        if (c.console != nullptr) {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.output, c.console);
            EXPECT_TRUE(HoldsNumberedList(dir.pathOf("out.txt"), kLines))
                << "the word list changed";
            EXPECT_EQ(dir.list(), std::vector<std::string>{"out.txt"});
            EXPECT_EQ(dir.read("Gravlinder.LOG"), "");
            continue;
        }
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(
            result.output.starts_with("Allocated memory for words in MB: 91\n"
                                      "Allocated memory for pointers-to-words in MB: 20\n"))
            << result.output;
        EXPECT_TRUE(EndsWith(result.output,
                             "\nFlushing sorted words ...\n"
                             "Time for sorting unsorted wordlist: 1 second(s)\n"))
            << result.output;
        std::vector<std::string> phrases = UnsortedPhrases(kLines);
        EXPECT_TRUE(dir.read("out.txt") == CrLfLines(Sorted(phrases))) << "not the sorted list";
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "out.txt"}));
    }
}

}  // namespace
}  // namespace grav
