// The sort step on a word list above 4 GiB, in memory (8-byte offsets) and in pieces on disk.
// Gigabytes on disk and in memory: labelled slow, and each case checks its room first.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "driver/sort_phase.h"
#include "output/out_file.h"
#include "sort/word_list_sorter.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "util/available_memory.h"

namespace grav {
namespace {

using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::ScratchDir;

// 26 letters of 6,200,000 entries each: "a" + six base-26 digits + a suffix, 27 bytes a line with
// CR LF, 4,352,400,000 bytes in all, more than 2^32.
constexpr uint64_t kPerLetter = 6200000;
constexpr uint64_t kLines = 26 * kPerLetter;
constexpr char kSuffix[] = "_sorted_list_check";
constexpr uint64_t kLineBytes = 1 + 6 + sizeof kSuffix - 1 + 2;
constexpr uint64_t kListBytes = kLines * kLineBytes;
static_assert(kListBytes > (uint64_t{1} << 32), "the list must need offsets of 8 bytes");
// Multiplying by this (prime, no factor of kPerLetter) shuffles the entries within a letter.
constexpr uint64_t kShuffle = 1000003;

// Line `j` of letter `letter` in sorted order, CR LF included, at `out` (kLineBytes bytes).
void PutLine(char* out, char letter, uint64_t j) {
    out[0] = letter;
    for (int digit = 6; digit >= 1; --digit, j /= 26) out[digit] = static_cast<char>('a' + j % 26);
    std::memcpy(out + 7, kSuffix, sizeof kSuffix - 1);
    out[kLineBytes - 2] = '\r';
    out[kLineBytes - 1] = '\n';
}

// Writes the list as the flush leaves it: grouped by first letter, shuffled within each.
bool WriteUnsorted(std::FILE* file) {
    constexpr uint64_t kBatch = 1 << 16;
    static char buffer[kBatch * kLineBytes];
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        for (uint64_t j = 0; j < kPerLetter;) {
            uint64_t lines = 0;
            for (; lines < kBatch && j < kPerLetter; ++lines, ++j)
                PutLine(buffer + lines * kLineBytes, letter, j * kShuffle % kPerLetter);
            if (std::fwrite(buffer, kLineBytes, lines, file) != lines) return false;
        }
    }
    return std::fflush(file) == 0;
}

// True when `path` holds exactly the sorted list.
bool HoldsSortedList(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    static char got[kLineBytes];
    char want[kLineBytes];
    bool same = true;
    for (char letter = 'a'; same && letter <= 'z'; ++letter) {
        for (uint64_t j = 0; same && j < kPerLetter; ++j) {
            PutLine(want, letter, j);
            same = std::fread(got, 1, kLineBytes, file) == kLineBytes &&
                   std::memcmp(got, want, kLineBytes) == 0;
        }
    }
    same = same && std::fgetc(file) == EOF;
    std::fclose(file);
    return same;
}

uint64_t FreeDiskBytes(const std::string& dir) {
    struct statvfs info;
    if (statvfs(dir.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

uint64_t gRoomForPieces = 0;
uint64_t RoomForPieces() { return gRoomForPieces; }

// The sort step in a child working in `dir`, over the list staged there, with the room `probe`
// reports.
ChildResult SortBigList(const ScratchDir& dir, SortMethod method, MemoryProbe probe) {
    return RunInChild([&dir, method, probe] {
        if (chdir(dir.pathOf("").c_str()) != 0) std::exit(99);
        static OutFile list("out.txt");
        if (!WriteUnsorted(list.create())) std::exit(98);
        list.closeStream();
        WordListSorter sorter;
        sorter.setMemoryProbe(probe);
        const int64_t flushEnd = static_cast<int64_t>(std::time(nullptr));
        SortAndPlaceList(list, sorter, method, nullptr, flushEnd);
        std::exit(0);
    });
}

std::string ExpectedMemoryLines() {
    return "Allocated memory for words in MB: " + std::to_string(kListBytes / 1048576 + 1) +
           "\nAllocated memory for pointers-to-words in MB: " +
           std::to_string(kLines * 4 / 1048576 + 1) + "\n";
}

TEST(SortPhaseSlow, ListAbove4GiBSortsInMemory) {
    // The block, and a table of 16 bytes an entry.
    const uint64_t memoryBytes = kListBytes + kLines * 16 + (uint64_t{512} << 20);
    if (!HasMemoryRoom(memoryBytes)) GTEST_SKIP() << "needs " << (memoryBytes >> 20) << " MiB";
    ScratchDir dir;
    const uint64_t diskBytes = kListBytes + (uint64_t{256} << 20);
    if (FreeDiskBytes(dir.pathOf("")) < diskBytes)
        GTEST_SKIP() << "needs " << (diskBytes >> 20) << " MiB free on disk";
    const ChildResult result = SortBigList(dir, SortMethod::MultiKeyX26, nullptr);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output.starts_with(ExpectedMemoryLines())) << result.output.substr(0, 200);
    EXPECT_TRUE(HoldsSortedList(dir.pathOf("out.txt")));
    unlink(dir.pathOf("out.txt").c_str());
}

TEST(SortPhaseSlow, ListAbove4GiBSortsInPiecesWithinARoomOf1GiB) {
    const uint64_t memoryBytes = uint64_t{1} << 30;
    if (!HasMemoryRoom(memoryBytes + (uint64_t{512} << 20)))
        GTEST_SKIP() << "needs " << (memoryBytes >> 20) << " MiB and more";
    ScratchDir dir;
    // The list, and the runs of its pieces beside it.
    const uint64_t diskBytes = 2 * kListBytes + (uint64_t{256} << 20);
    if (FreeDiskBytes(dir.pathOf("")) < diskBytes)
        GTEST_SKIP() << "needs " << (diskBytes >> 20) << " MiB free on disk";
    gRoomForPieces = memoryBytes;
    const ChildResult result = SortBigList(dir, SortMethod::MultiKey, &RoomForPieces);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output.starts_with(ExpectedMemoryLines() +
                                          "Sorting(with 'MultiKeyQuickSortSort' by J. Bentley "
                                          "and R. Sedgewick) ...\nFlushing sorted words ...\n"))
        << result.output.substr(0, 300);
    EXPECT_TRUE(HoldsSortedList(dir.pathOf("out.txt")));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out.txt"});
    unlink(dir.pathOf("out.txt").c_str());
}

}  // namespace
}  // namespace grav
