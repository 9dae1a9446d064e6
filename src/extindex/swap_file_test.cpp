#include "extindex/swap_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "extindex/swap_test_support.h"

namespace grav {
namespace {

using testing::AllocatedBytes;
using testing::FileSize;
using testing::LimitFileSize;
using testing::ReadFileRange;
using testing::ReadWholeFile;
using testing::ScratchDir;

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
};

// After set-up: the full size, the header, zeros everywhere else, and blocks really allocated so
// that a mapping cannot fault on a full disk later.
TEST(SwapFile, SetUpLeavesHeaderZerosAndAllocatedBlocks) {
    for (const Way& way : kEveryWay) {
        SCOPED_TRACE(way.name);
        ScratchDir dir;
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
    ScratchDir dir;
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
    ScratchDir dir;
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
    ScratchDir dir;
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
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ScratchDir dir;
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
        ScratchDir dir;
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
        ScratchDir dir;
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
    ScratchDir dir;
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
