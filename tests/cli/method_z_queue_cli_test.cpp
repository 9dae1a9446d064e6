// Whole TreeMethod Z runs whose figures depend on the index storing every phrase before anything
// is reported, however many phrases it holds back to look ahead: a swap file that fills while
// later phrases of the same file are already scanned, or while the file's last phrases wait for
// its end. (The progress line after 2^18 phrases is checked for every method in driver_cli_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "method_z_support.h"

namespace grav::cli {
namespace {

// BufferSize 1023 holds 11,903 nodes and every phrase here opens a tree of its own, so the
// 11,904th finds no room. Whether the index holds it back while more phrases of the file are
// scanned, or until the file's end, the run ends as it would at once: the console stops right
// after the progress lines of the first four words (drawn while the count is still 0), the report
// counts 11,904 phrases of which 11,903 are distinct, and the swap file holds the first 11,903
// phrases and nothing of the later ones.
TEST(MethodZQueueCli, SwapFullWhileLaterPhrasesWait) {
    const std::vector<std::string> phrases = PhrasesInDistinctTrees(11904 + 40, "queued_phrase_");
    std::string expectedSwap = kHeader;
    for (size_t k = 0; k < 11903; ++k) {
        expectedSwap += std::string(24, '\0') + phrases[k];
        expectedSwap += std::string(64 - phrases[k].size(), '\0');
    }
    expectedSwap.resize(kMinSwapBytes, '\0');
    for (const long after : {40L, 5L}) {
        SCOPED_TRACE(after);
        CliDir dir;
        const std::string text =
            Sentences(std::vector<std::string>(phrases.begin(), phrases.begin() + 11904 + after));
        dir.write("text.txt", text);
        dir.write("in.lst", "text.txt\n");
        const RunResult result = dir.run({"in.lst", "out.txt", "Z"});
        EXPECT_EQ(result.exitCode, 1);
        const std::string ending =
            "Size of Input TEXTual file: " + Grouped(text.size()) +
            "\n|; Word count: 0 of them 0 distinct; Done: 0/64\r"
            "/; Word count: 0 of them 0 distinct; Done: 0/64\r"
            "-; Word count: 0 of them 0 distinct; Done: 0/64\r"
            "\\; Word count: 0 of them 0 distinct; Done: 0/64\r"
            "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";
        EXPECT_TRUE(EndsWith(result.output, ending))
            << result.output.substr(result.output.size() - 300);
        EXPECT_FALSE(dir.exists("out.txt"));
        EXPECT_TRUE(dir.read(kSwapName) == expectedSwap);  // byte for byte (too long to print)
        EXPECT_EQ(LastLogRecord(dir.log()), kSwapFullRecordAt1023);
    }
}

}  // namespace
}  // namespace grav::cli
