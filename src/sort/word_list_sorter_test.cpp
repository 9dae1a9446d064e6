#include "sort/word_list_sorter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sort/read_back.h"
#include "sort/sort_test_support.h"
#include "sort/sorted_write.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testing::AnyLists;
using testing::kAllMethods;
using testing::ListCase;
using testing::ReferenceRewrite;
using testsupport::ChildResult;
using testsupport::CrLfLines;
using testsupport::RunInChild;
using testsupport::ScratchDir;

// Each method rewrites any list exactly as the plain reading above does.
TEST(WordListSorterRewrite, EveryMethodMatchesThePlainReadingOfAnyList) {
    ScratchDir dir;
    for (const ListCase& c : AnyLists()) {
        SCOPED_TRACE(c.name);
        dir.write("list.txt", c.file);
        for (const SortMethod method : kAllMethods) {
            SCOPED_TRACE(static_cast<int>(method));
            EntryTable table;
            ::testing::internal::CaptureStdout();
            ASSERT_GE(ReadBack(dir.pathOf("list.txt").c_str(), table), 0);
            SortEntries(method, table);
            ::testing::internal::GetCapturedStdout();
            WriteSorted(dir.pathOf("sorted.txt").c_str(), table);
            ReleaseTable(table);
            EXPECT_EQ(dir.read("sorted.txt"), ReferenceRewrite(c.file, method));
        }
    }
}

// The step in a child over a list staged in `dir` as "staged.txt", with the room `probe` reports
// and pieces of `pieceBytes`; after `limit`, the child prints the outcome on a line of its own.
ChildResult SortStaged(const ScratchDir& dir, SortMethod method, MemoryProbe probe,
                       uint64_t pieceBytes, const std::function<void()>& limit = {}) {
    testsupport::ChildStreams streams;
    streams.captureErrors = true;
    return RunInChild(
        [&] {
            WordListSorter sorter;
            sorter.setMemoryProbe(probe);
            sorter.setPieceBytes(pieceBytes);
            if (limit) limit();
            const std::string staged = dir.pathOf("staged.txt");
            const SortOutcome outcome = sorter.run(staged.c_str(), "out.txt", method);
            std::printf("outcome %d, error %d, %s\n", static_cast<int>(outcome.kind), outcome.error,
                        outcome.failedPath.c_str());
        },
        streams);
}

// The step decides nothing about OutFile: it sorts the staging file, or tells why it could not,
// with the staging file holding the whole unsorted list then.
TEST(WordListSorter, ReturnsItsOutcomeAndLeavesAnUnsortedListWhole) {
    const std::string unsorted =
        CrLfLines({"q_a", "p_b", "o_c", "n_d", "m_e", "l_f", "k_g", "j_h", "i_i", "h_j"});
    const std::string sorted =
        CrLfLines({"h_j", "i_i", "j_h", "k_g", "l_f", "m_e", "n_d", "o_c", "p_b", "q_a"});
    // The block takes the list's 50 bytes, one NUL and the slack.
    static constexpr uint64_t kBlockBytes = 50 + 1 + kBlockSlackBytes;
    const MemoryProbe noBlock = [] { return uint64_t{kBlockBytes - 1}; };
    {
        SCOPED_TRACE("sorted");
        ScratchDir dir;
        dir.write("staged.txt", unsorted);
        const ChildResult result = SortStaged(dir, SortMethod::Insertion, nullptr, 0);
        EXPECT_EQ(result.exitCode, testsupport::kCallReturned);
        EXPECT_TRUE(result.output.ends_with("\nFlushing sorted words ...\noutcome 0, error 0, \n"))
            << result.output;
        EXPECT_EQ(dir.read("staged.txt"), sorted);
    }
    {
        SCOPED_TRACE("too large for one table");
        ScratchDir dir;
        dir.write("staged.txt", unsorted);
        const ChildResult result = SortStaged(dir, SortMethod::Insertion, noBlock, 0);
        EXPECT_EQ(result.exitCode, testsupport::kCallReturned);
        EXPECT_EQ(result.output, "outcome 1, error 0, \n");
        // The step returns what it lacked; the driver's one line says it.
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(dir.read("staged.txt"), unsorted);
    }
    {
        // The file size limit (which the captured console obeys too) lies below the list's size.
        SCOPED_TRACE("temporary file of the pieces unwritable");
        std::vector<std::string> phrases;
        for (int i = 0; i < 2000; ++i)
            phrases.push_back(std::string(1, "zyx"[i % 3]) + "_phrase_" + std::to_string(i));
        const std::string large = CrLfLines(phrases);
        ScratchDir dir;
        dir.write("staged.txt", large);
        const ChildResult result = SortStaged(dir, SortMethod::MultiKey, noBlock, 4096, [&] {
            const struct rlimit limit = {large.size() / 2, large.size() / 2};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(98);
            signal(SIGXFSZ, SIG_IGN);
        });
        EXPECT_EQ(result.exitCode, testsupport::kCallReturned);
        const std::string expected = "Allocated memory for words in MB: 1\noutcome 2, error " +
                                     std::to_string(EFBIG) + ", " + dir.pathOf("") +
                                     ".gravlinder-sort.";
        EXPECT_TRUE(result.output.starts_with(expected)) << result.output;
        EXPECT_EQ(dir.read("staged.txt"), large);
        EXPECT_EQ(dir.list(), std::vector<std::string>{"staged.txt"});
    }
}

}  // namespace
}  // namespace grav
