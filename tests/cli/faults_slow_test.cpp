// Faults injected into method Z runs, each of which maps a 1 GiB root table: a swap file on a file
// system too small to hold it, and a swap file that fills up in the middle of a split. Each case
// checks the console message, the exit code and what the run left on disk. (method_z_cli_test.cpp
// covers the swap file that cannot be created, a file size limit at set-up, the full swap file at
// a new tree and the word list that cannot be created or written.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"
#include "slow_support.h"

namespace grav::cli {
namespace {

const char kSwapFile[] = "Gravlinder_64bit.swp";
const char kSwapFull[] =
    "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";

TEST(SwapFaults, SwapFileOnAFullFileSystemEndsTheRunWithItsMessageNotASignal) {
    // At BufferSize 1023 the swap file takes 1,047,566 bytes; the file system holds half of that.
    // It lies in memory: the test directory itself gets the file list and nothing else.
    if (const std::string why = RoomShortfall(0, "the test directory"); !why.empty())
        GTEST_SKIP() << why;
    BigFilesDir dir;
    dir.write("in.lst", "");
    SmallDisk disk(dir, "disk", 512);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs CAP_SYS_ADMIN)";
    // The run works inside the small file system: its log and swap file land there.
    const RunResult result = dir.run({"../in.lst", "out.txt", "z"}, [] {
        if (chdir("disk") != 0) _exit(126);
    });
    EXPECT_EQ(result.signal, 0) << "a full disk must not end the run through a signal";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Allocating/ZEROing 1,047,566 bytes swap file ... \n"
                         "Gravlinder: Can't write file 'Gravlinder_64bit.swp'.\n"))
        << result.output;
    EXPECT_EQ(dir.read("disk/Gravlinder.LOG"), "");
    EXPECT_TRUE(dir.exists("disk/Gravlinder_64bit.swp"));
    EXPECT_FALSE(dir.exists("disk/out.txt"));
}

// Phrase `i` of a family: four words, the last one numbered.
std::string FamilyPhrase(const std::string& family, uint64_t i) {
    return family + "_w" + LetterCode(i);
}

// The text that yields exactly `phrases`, in order: underscores become spaces, and a full stop
// ends each phrase so that no two phrases share a window.
std::string TextOf(const std::vector<std::string>& phrases) {
    std::string text;
    for (std::string phrase : phrases) {
        std::replace(phrase.begin(), phrase.end(), '_', ' ');
        text += phrase + ".\n";
    }
    return text;
}

// `count` phrases whose trees (Hash27 slots) all differ and avoid `taken`.
std::vector<std::string> PhrasesInTreesOfTheirOwn(size_t count, std::set<uint32_t> taken) {
    std::vector<std::string> phrases;
    for (uint64_t i = 0; phrases.size() < count; ++i) {
        std::string phrase = FamilyPhrase("alpha_beta_gamma", i);
        if (!taken.insert(ModelHash27(phrase)).second) continue;
        phrases.push_back(std::move(phrase));
    }
    return phrases;
}

// Three phrases of one tree, in ascending order.
std::vector<std::string> ThreePhrasesOfOneTree() {
    std::vector<std::pair<uint32_t, uint64_t>> bySlot;
    for (uint64_t i = 0; i < 3000000; ++i)
        bySlot.emplace_back(ModelHash27(FamilyPhrase("delta_eps_zeta", i)), i);
    std::sort(bySlot.begin(), bySlot.end());
    for (size_t k = 0; k + 2 < bySlot.size(); ++k) {
        if (bySlot[k].first != bySlot[k + 2].first) continue;
        std::vector<std::string> three;
        for (size_t j = k; j < k + 3; ++j)
            three.push_back(FamilyPhrase("delta_eps_zeta", bySlot[j].second));
        std::sort(three.begin(), three.end());
        return three;
    }
    return {};
}

TEST(SwapFaults, SwapFileFullAtASplitCountsThePhraseAsDistinct) {
    // BufferSize 1023 holds 11,903 nodes. 11,901 phrases open a tree each; of three phrases of one
    // tree, P2 opens it, P3 joins it and P1 splits it: the right node is the 11,903rd node, the
    // new root would be the 11,904th. P1 is already counted as distinct then.
    const std::vector<std::string> three = ThreePhrasesOfOneTree();
    ASSERT_EQ(three.size(), 3u) << "no three candidates share a tree";
    std::vector<std::string> phrases = PhrasesInTreesOfTheirOwn(11901, {ModelHash27(three[0])});
    phrases.insert(phrases.end(), {three[1], three[2], three[0]});
    if (const std::string why = RoomShortfall(2 << 20, "a 1 MB swap file and its text");
        !why.empty())
        GTEST_SKIP() << why;
    BigFilesDir dir;
    dir.write("a.txt", TextOf(phrases));
    dir.write("in.lst", "a.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt", "1023", "z"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output, kSwapFull))
        << result.output.substr(result.output.size() - 300);
    EXPECT_EQ(dir.log(),
              "Gravlinder report:\n"
              "Word count: 11,904 of them 11,904 distinct\n"
              "Allocated memory: 1,047,566 bytes\n"
              "Total Attempts to Find/Put WORDs into B-trees order 3: 0\n"
              "Used value for third parameter in KB: 1023\n"
              "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n\n");
    EXPECT_EQ(dir.sizeOf(kSwapFile), 1047566u);
    EXPECT_FALSE(dir.exists("out.txt"));
}

}  // namespace
}  // namespace grav::cli
