#include "extindex/swap_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extindex/swap_test_support.h"
#include "support/scratch_dir.h"
#include "util/fatal.h"

namespace grav {
namespace {

using testing::AllocatedBytes;
using testing::FileSize;
using testing::LimitFileSize;
using testing::ReadFileRange;
using testing::ReadWholeFile;
using testsupport::WorkingScratchDir;

constexpr uint64_t kMinSwapBytes = 1023 * 1024 + 14;  // 1,047,566: BufferSize 1023
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

struct Way {
    const char* name;
    SwapAccess access;
    SpaceClaim claim;
};
const Way kEveryWay[] = {
    {"mapped, fallocate", SwapAccess::kMapped, SpaceClaim::kAllocate},
    {"mapped, zeros written", SwapAccess::kMapped, SpaceClaim::kWriteZeros},
    {"positioned, fallocate", SwapAccess::kPositioned, SpaceClaim::kAllocate},
    {"stream, 4 KiB blocks", SwapAccess::kStream, SpaceClaim::kAllocate},
    {"memory, fallocate", SwapAccess::kMemory, SpaceClaim::kAllocate},
};

// After set-up: the full size, the header, zeros everywhere else, and blocks really allocated so
// that a mapping cannot fault on a full disk later.
TEST(SwapFile, SetUpLeavesHeaderZerosAndAllocatedBlocks) {
    for (const Way& way : kEveryWay) {
        SCOPED_TRACE(way.name);
        WorkingScratchDir dir;
        {
            SwapFile file;
            ASSERT_TRUE(file.create(way.access));
            file.format(kMinSwapBytes, way.claim);
            EXPECT_EQ(file.nextFree(), 14u);
            file.close();
        }
        const std::string bytes = ReadWholeFile(kSwapFileName);
        ASSERT_EQ(bytes.size(), kMinSwapBytes);
        EXPECT_EQ(bytes.substr(0, 14), std::string("GRAVLINDERISH\x1A", 14));
        EXPECT_EQ(bytes.find_first_not_of('\0', 14), std::string::npos);
        EXPECT_GE(AllocatedBytes(kSwapFileName), kMinSwapBytes);
    }
}

TEST(SwapFile, CreateTruncatesAnEarlierFile) {
    WorkingScratchDir dir;
    {
        SwapFile first;
        ASSERT_TRUE(first.create(SwapAccess::kMapped));
        first.format(3 * kMinSwapBytes, SpaceClaim::kAllocate);
        first.writeByte(2 * kMinSwapBytes, 0xAB);
        first.close();
    }
    SwapFile second;
    ASSERT_TRUE(second.create(SwapAccess::kMapped));
    second.format(kMinSwapBytes, SpaceClaim::kAllocate);
    second.close();
    const std::string bytes = ReadWholeFile(kSwapFileName);
    ASSERT_EQ(bytes.size(), kMinSwapBytes);
    EXPECT_EQ(bytes.find_first_not_of('\0', 14), std::string::npos);
}

// The k-th node lies at 14 + 88k; a node is given only while more than 88 bytes remain, so
// BufferSize 1023 holds 11,903 nodes (88 x 11,904 is exactly the node area).
TEST(SwapFile, AllocationIsStrictAndFullEndsTheRun) {
    WorkingScratchDir dir;
    SwapFile file;
    ASSERT_TRUE(file.create(SwapAccess::kMapped));
    file.format(kMinSwapBytes, SpaceClaim::kAllocate);
    for (uint64_t k = 0; k < 11903; ++k) ASSERT_EQ(file.allocateNode(), 14 + 88 * k);
    EXPECT_EQ(file.nextFree(), 1047478u);
    file.setFullHandler([](void*) { std::exit(7); }, nullptr);
    EXPECT_EXIT(file.allocateNode(), ::testing::ExitedWithCode(7), "");
    file.setFullHandler(nullptr, nullptr);
    EXPECT_EXIT(file.allocateNode(), ::testing::ExitedWithCode(1), "");
}

TEST(SwapFile, AdvancedNextFreeLeavesExactlyTheNodesThatFit) {
    WorkingScratchDir dir;
    SwapFile file;
    ASSERT_TRUE(file.create(SwapAccess::kMapped));
    file.format(kMinSwapBytes, SpaceClaim::kAllocate);
    file.advanceNextFree(kMinSwapBytes - 89);  // 89 bytes left: one more node, then none
    EXPECT_EQ(file.allocateNode(), kMinSwapBytes - 89);
    EXPECT_EXIT(file.allocateNode(), ::testing::ExitedWithCode(1), "");
}

// Offsets past 2^32 on a sparse file: what is written lands at that exact file offset and reads
// back, through every way of access.
TEST(SwapFile, OffsetsBeyondFourGiB) {
    const Way ways[] = {
        {"mapped", SwapAccess::kMapped, SpaceClaim::kSparse},
        {"positioned", SwapAccess::kPositioned, SpaceClaim::kSparse},
        {"stream", SwapAccess::kStream, SpaceClaim::kSparse},
        {"memory", SwapAccess::kMemory, SpaceClaim::kSparse},  // the skipped 4 GiB not written
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        WorkingScratchDir dir;
        const uint64_t size = kFourGiB + 1024 * 1024 + 14;
        const uint64_t far = kFourGiB + 3000;
        {
            SwapFile file;
            ASSERT_TRUE(file.create(way.access));
            file.format(size, way.claim);
            file.advanceNextFree(far);
            const uint64_t node = file.allocateNode();
            ASSERT_EQ(node, far);
            EXPECT_EQ(file.nextFree(), far + 88);
            file.writeOffset(node + 8, 0x0102030405060708u);
            file.writeAt(node + 24, "far_away_key_bytes", 19);
            EXPECT_EQ(file.readOffset(node + 8), 0x0102030405060708u);
            char key[19];
            file.readAt(node + 24, key, sizeof key);
            EXPECT_STREQ(key, "far_away_key_bytes");
            file.close();
        }
        EXPECT_EQ(FileSize(kSwapFileName), size);
        EXPECT_EQ(ReadFileRange(kSwapFileName, far + 8, 8),
                  std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
        EXPECT_EQ(ReadFileRange(kSwapFileName, far + 24, 19),
                  std::string("far_away_key_bytes", 19));
        EXPECT_EQ(ReadFileRange(kSwapFileName, far - 8, 8), std::string(8, '\0'));
        EXPECT_LT(testing::AllocatedBytes(kSwapFileName), uint64_t{64} << 20);
    }
}

// A set-up that cannot write the whole file (the file size limit stands in for a full disk) and a
// failed access later end the run with exit code 1.
TEST(SwapFile, FailedSetUpAndAccessAreFatal) {
    const Way ways[] = {
        {"fallocate", SwapAccess::kMapped, SpaceClaim::kAllocate},
        {"zeros written", SwapAccess::kMapped, SpaceClaim::kWriteZeros},
        {"stream", SwapAccess::kStream, SpaceClaim::kAllocate},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        WorkingScratchDir dir;
        EXPECT_EXIT(
            {
                LimitFileSize(256 * 1024);
                SwapFile file;
                if (!file.create(way.access)) std::exit(3);
                file.format(kMinSwapBytes, way.claim);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "");
    }
    const SwapAccess slowWays[] = {SwapAccess::kPositioned, SwapAccess::kStream};
    for (const SwapAccess access : slowWays) {
        SCOPED_TRACE(access == SwapAccess::kStream ? "stream access" : "positioned access");
        WorkingScratchDir dir;
        SwapFile file;
        ASSERT_TRUE(file.create(access));
        file.format(kMinSwapBytes, SpaceClaim::kAllocate);
        char buffer[8];
        EXPECT_EXIT(file.readAt(kMinSwapBytes - 4, buffer, 8), ::testing::ExitedWithCode(1), "");
        EXPECT_EXIT(
            {
                LimitFileSize(4096);
                file.writeOffset(8192, 1);
                file.close();  // a stream reports the write when it is flushed
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "");
    }
}

uint64_t gAvailable = 0;
uint64_t FakeAvailable() { return gAvailable; }

// The same nodes through `access`: three nodes with keys and links, the last past 2 MiB of nodes.
// Returns the file's bytes after close().
std::string WriteSomeNodes(SwapAccess access, MemoryProbe probe = nullptr) {
    WorkingScratchDir dir;
    SwapFile file;
    file.setMemoryProbe(probe);
    EXPECT_TRUE(file.create(access));
    file.format(8 * kMinSwapBytes, SpaceClaim::kAllocate);
    const uint64_t a = file.allocateNode();
    file.writeAt(a + kKey1, "first_node_key_x", 17);
    const uint64_t b = file.allocateNode();
    file.writeOffset(a + kChild1, b);
    file.writeAt(b + kKey2, "second_node_key2", 17);
    for (int k = 0; k < 30000; ++k) file.allocateNode();
    const uint64_t c = file.allocateNode();
    file.writeOffset(b + kChild2, c);
    file.writeAt(c + kKey1, "third_node_key_z", 17);
    file.close();
    return ReadWholeFile(kSwapFileName);
}

// Kept in memory, the file gets exactly the bytes the other ways leave, when it is closed, and
// when the process ends without closing it (the way a full swap file or a failure ends a run).
TEST(SwapFile, BytesKeptInMemoryReachTheFileAtCloseAndAtExit) {
    const std::string expected = WriteSomeNodes(SwapAccess::kPositioned);
    ASSERT_EQ(expected.size(), 8 * kMinSwapBytes);
    EXPECT_EQ(WriteSomeNodes(SwapAccess::kMemory), expected);

    WorkingScratchDir dir;
    EXPECT_EXIT(
        {
            SwapFile* file = new SwapFile;  // never destroyed: only the exit writes it out
            if (!file->create(SwapAccess::kMemory)) std::exit(3);
            file->format(kMinSwapBytes, SpaceClaim::kAllocate);
            if (file->access() != SwapAccess::kMemory) std::exit(4);
            const uint64_t node = file->allocateNode();
            file->writeAt(node + kKey1, "left_at_exit_key", 17);
            Fail(kExitFailure, "ended\n");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadFileRange(kSwapFileName, 14 + kKey1, 17), std::string("left_at_exit_key", 17));
    EXPECT_EQ(ReadFileRange(kSwapFileName, 0, 14), std::string("GRAVLINDERISH\x1A", 14));
}

// Less than kMemoryFloorBytes available: at set-up the file is mapped from the start; later, at
// the next look after 2 MiB of nodes, what memory holds is written out and the file mapped, its
// bytes the same at every step.
TEST(SwapFile, MemoryRunningShortMovesTheBytesToTheFile) {
    {
        WorkingScratchDir dir;
        SwapFile file;
        file.setMemoryProbe(&FakeAvailable);
        gAvailable = kMemoryFloorBytes - 1;
        ASSERT_TRUE(file.create(SwapAccess::kMemory));
        file.format(kMinSwapBytes, SpaceClaim::kAllocate);
        EXPECT_EQ(file.access(), SwapAccess::kMapped);
        file.close();
    }
    WorkingScratchDir dir;
    SwapFile file;
    file.setMemoryProbe(&FakeAvailable);
    gAvailable = kMemoryFloorBytes;
    ASSERT_TRUE(file.create(SwapAccess::kMemory));
    file.format(8 * kMinSwapBytes, SpaceClaim::kAllocate);
    ASSERT_EQ(file.access(), SwapAccess::kMemory);
    const uint64_t first = file.allocateNode();
    file.writeAt(first + kKey1, "before_the_move_", 17);
    for (int k = 0; k < 30000; ++k) file.allocateNode();
    EXPECT_EQ(file.access(), SwapAccess::kMemory);
    gAvailable = kMemoryFloorBytes - 1;
    for (int k = 0; k < 30000; ++k) file.allocateNode();
    ASSERT_EQ(file.access(), SwapAccess::kMapped);
    EXPECT_EQ(ReadFileRange(kSwapFileName, first + kKey1, 17), std::string("before_the_move_", 17));
    char key[17];
    file.readAt(first + kKey1, key, sizeof key);
    EXPECT_STREQ(key, "before_the_move_");
    const uint64_t later = file.allocateNode();
    file.writeAt(later + kKey1, "after_the_move__", 17);
    EXPECT_EQ(ReadFileRange(kSwapFileName, later + kKey1, 17), std::string("after_the_move__", 17));
    file.close();
    EXPECT_EQ(FileSize(kSwapFileName), 8 * kMinSwapBytes);
}

// Writing memory out fails (the file size limit stands in for a full disk): at close, and at an
// exit that did not close, the run ends with exit code 1 and the message, never as a success.
TEST(SwapFile, AFailedWriteOutIsFatal) {
    for (const bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "at close" : "at exit");
        WorkingScratchDir dir;
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the console message, where the death test reads it
                SwapFile* file = new SwapFile;
                if (!file->create(SwapAccess::kMemory)) std::exit(3);
                file->format(kMinSwapBytes, SpaceClaim::kAllocate);
                file->advanceNextFree(600 * 1024);
                const uint64_t node = file->allocateNode();
                file->writeAt(node + kKey1, "beyond_the_limit", 17);
                LimitFileSize(256 * 1024);
                if (closes) file->close();
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "Can't write file 'Gravlinder_64bit.swp'");
    }
}

uint64_t gDiskFaults = 0;
uint64_t FakeDiskFaults() { return gDiskFaults; }

// The kernel's flags of the swap file's mapping ("rr": random access advised), from
// /proc/self/smaps; empty when the file is not mapped.
std::string SwapMappingFlags() {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr) return "";
    std::string flags;
    bool inSwapMapping = false;
    char line[512];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        const std::string text = line;
        if (text.find(std::string("/") + kSwapFileName + "\n") != std::string::npos) {
            inSwapMapping = true;
        } else if (inSwapMapping && text.rfind("VmFlags:", 0) == 0) {
            flags = text.substr(8);
            break;
        }
    }
    std::fclose(smaps);
    return flags;
}

bool AdvisedRandom(const std::string& flags) { return flags.find(" rr") != std::string::npos; }

// 256 faults that read the disk since the mapping was made mark a file that no longer stays in
// the page cache: the next look, after 2 MiB of nodes, advises random access. The bytes stay
// what was written, and a file that is not mapped is never advised.
TEST(SwapFile, FaultsThatReadTheDiskTurnTheMappingToRandomAccess) {
    constexpr uint64_t kTwoMiBOfNodes = (uint64_t{2} << 20) / kSwapNodeBytes + 1;
    WorkingScratchDir dir;
    SwapFile file;
    file.setDiskFaultCounter(&FakeDiskFaults);
    gDiskFaults = 1000;
    ASSERT_TRUE(file.create(SwapAccess::kMapped));
    file.format(8 * kMinSwapBytes, SpaceClaim::kAllocate);
    ASSERT_FALSE(SwapMappingFlags().empty());
    const uint64_t first = file.allocateNode();
    file.writeOffset(first + kChild0, 0x1122334455667788u);
    gDiskFaults = 1000 + 255;
    for (uint64_t k = 0; k < kTwoMiBOfNodes; ++k) file.allocateNode();
    EXPECT_FALSE(file.randomAccessAdvised());
    EXPECT_FALSE(AdvisedRandom(SwapMappingFlags()));
    gDiskFaults = 1000 + 256;
    for (uint64_t k = 0; k < kTwoMiBOfNodes; ++k) file.allocateNode();
    EXPECT_TRUE(file.randomAccessAdvised());
    EXPECT_TRUE(AdvisedRandom(SwapMappingFlags()));
    EXPECT_EQ(file.readOffset(first + kChild0), 0x1122334455667788u);
    file.close();

    SwapFile positioned;
    positioned.setDiskFaultCounter(&FakeDiskFaults);
    gDiskFaults = 0;
    ASSERT_TRUE(positioned.create(SwapAccess::kPositioned));
    positioned.format(8 * kMinSwapBytes, SpaceClaim::kAllocate);
    gDiskFaults = 1 << 20;
    for (uint64_t k = 0; k < 2 * kTwoMiBOfNodes; ++k) positioned.allocateNode();
    EXPECT_FALSE(positioned.randomAccessAdvised());
    positioned.close();
}

}  // namespace
}  // namespace grav
