// The arena's looks at the room: what build() asks for, and where the stretches handed out make it
// look again. A probe stands in the figure, so the run ends (or not) where the test decides; each
// case runs in a child, whose exit code, console and stderr are read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "memindex/pool_arena.h"
#include "support/child_run.h"
#include "util/available_memory.h"

namespace grav {
namespace {

using testsupport::ChildResult;
using testsupport::ChildStreams;
using testsupport::RunInChild;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// What build() asks room for: the 806 root tables (26,414,232 bytes) and the first 64 MiB chunk.
constexpr uint64_t kBuildBytes = 26414232 + 64 * kMiB;  // 93,523,096: 89.19 MiB

uint64_t gFigure = 0;
uint64_t gProbeCalls = 0;
uint64_t Figure() {
    ++gProbeCalls;
    return gFigure;
}

const ChildStreams kBothStreams{.captureErrors = true};
const char kDenied[] = "\nGravlinder: Needed memory allocation denied!\n\n";

// Hands out the arena's next stretch: a node of one stretch's bytes (never written, so nothing is
// touched) in the first pool from `pool` on that still has room for it. Each such node starts a
// stretch of its own.
void HandOutStretch(PoolArena& arena, uint32_t& pool) {
    for (; pool < kPoolCount; ++pool) {
        const uint32_t length = PoolArena::lengthOf(pool);
        if (arena.hasRoom(pool, length, kStretchBytes)) {
            arena.allocateNode(pool, length, kStretchBytes);
            return;
        }
    }
    std::printf("out of stretches\n");
}

// The room asked for at build is that of what is touched, whatever the reservation: BufferSize
// 16384 reserves 7.4 GiB and asks no more than 1023 does.
TEST(PoolArenaRoom, BuildAsksForTheRootTablesAndTheFirstChunk) {
    struct Case {
        int32_t bufferSizeKb;
        uint64_t figure;
        int exitCode;
        const char* console;
        const char* errors;
    };
    const Case cases[] = {
        {1023, kBuildBytes, testsupport::kCallReturned,
         "Allocating memory 475MB ... OK\nprobe calls: 1\n", ""},
        {16384, kBuildBytes, testsupport::kCallReturned,
         "Allocating memory 7596MB ... OK\nprobe calls: 1\n", ""},
        {1023, kBuildBytes - 1, 1,
         "Allocating memory 475MB ... \nGravlinder: Needed memory allocation denied!\n\n",
         "gravlinder: memory limit: 89 MB left, 90 MB more needed\n"},
        {16384, 0, 1,
         "Allocating memory 7596MB ... \nGravlinder: Needed memory allocation denied!\n\n",
         "gravlinder: memory limit: 0 MB left, 90 MB more needed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bufferSizeKb << " KB, room " << c.figure);
        const ChildResult child = RunInChild(
            [&] {
                gFigure = c.figure;
                PoolArena arena;
                arena.setMemoryProbe(&Figure);
                arena.build(c.bufferSizeKb);
                std::printf("probe calls: %lu\n", static_cast<unsigned long>(gProbeCalls));
            },
            kBothStreams);
        EXPECT_EQ(child.exitCode, c.exitCode);
        EXPECT_EQ(child.output, c.console);
        EXPECT_EQ(child.errors, c.errors);
    }
}

// Stretch k (from 1) ends 64 + 65,664 k bytes into the block, so 1,022 stretches fit in the first
// 64 MiB chunk and 2,044 in the first two: the 1,023rd and the 2,045th stretch each look at the
// room once, and nothing between them does. Exactly a chunk of room goes on; a byte less ends the
// run before the stretch is returned.
TEST(PoolArenaRoom, EachChunkIsCheckedWhenTheFirstStretchReachesIntoIt) {
    const ChildResult child = RunInChild(
        [] {
            gFigure = kBuildBytes;
            PoolArena arena;
            arena.setMemoryProbe(&Figure);
            arena.build(1023);
            gFigure = 64 * kMiB;
            uint32_t pool = 0;
            uint64_t handedOut = 0;
            for (const uint64_t upTo : {uint64_t{1022}, uint64_t{1023}, uint64_t{2044}}) {
                while (handedOut < upTo) {
                    HandOutStretch(arena, pool);
                    ++handedOut;
                }
                std::printf("%lu stretches, %lu looks\n", static_cast<unsigned long>(handedOut),
                            static_cast<unsigned long>(gProbeCalls));
            }
            gFigure = 64 * kMiB - 1;
            HandOutStretch(arena, pool);
            std::printf("stretch 2045 handed out\n");
        },
        kBothStreams);
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.output, std::string("Allocating memory 475MB ... OK\n"
                                        "1022 stretches, 1 looks\n"
                                        "1023 stretches, 2 looks\n"
                                        "2044 stretches, 2 looks\n") +
                                kDenied);
    EXPECT_EQ(child.errors, "gravlinder: memory limit: 63 MB left, 64 MB more needed\n");
}

// Where the fill handler records what it is told of, as offsets from the block's base.
struct ToldFills {
    const PoolArena* arena = nullptr;
    void record(uint8_t* begin, uint64_t bytes) const {
        std::printf("told: %lu + %lu\n", static_cast<unsigned long>(begin - arena->base),
                    static_cast<unsigned long>(bytes));
    }
    static void Record(void* context, uint8_t* begin, uint64_t bytes) {
        static_cast<const ToldFills*>(context)->record(begin, bytes);
    }
};

// The fill handler hears of the bytes after the stretches handed out, each byte once and never
// beyond the room confirmed: a second announcement over the same bytes says nothing, one after
// stretches were handed out starts where they end, one beyond the first chunk stops at its end.
TEST(PoolArenaRoom, FillsAreToldOnceAndOnlyWithinTheConfirmedRoom) {
    const ChildResult child = RunInChild(
        [] {
            gFigure = kBuildBytes;
            PoolArena arena;
            ToldFills told{&arena};
            arena.setMemoryProbe(&Figure);
            arena.setFillHandler(&ToldFills::Record, &told);
            arena.build(1023);
            arena.announceFill(100000);
            arena.announceFill(50000);
            std::printf("again\n");
            uint32_t pool = 0;
            HandOutStretch(arena, pool);
            HandOutStretch(arena, pool);
            arena.announceFill(100000);
            arena.announceFill(uint64_t{1} << 30);
        },
        kBothStreams);
    EXPECT_EQ(child.exitCode, testsupport::kCallReturned);
    // The base lies 64 bytes after the block's start here (it starts on a 2 MiB boundary), so the
    // first chunk ends 67,108,800 bytes after it. Two stretches take 131,328 bytes.
    EXPECT_EQ(child.output,
              "Allocating memory 475MB ... OK\n"
              "told: 0 + 100000\n"
              "again\n"
              "told: 131328 + 100000\n"
              "told: 231328 + 66877472\n");
    EXPECT_EQ(child.errors, "");
}

// Nodes placed in stretches already handed out never look at the room, however small it is.
TEST(PoolArenaRoom, NodesInsideAStretchNeverLook) {
    const ChildResult child = RunInChild(
        [] {
            gFigure = kBuildBytes;
            PoolArena arena;
            arena.setMemoryProbe(&Figure);
            arena.build(1023);
            gFigure = 0;
            // Pool "a", length 18: 39-byte nodes; 1,680 of them fill its first stretch.
            const uint32_t pool = 17;
            for (int node = 0; node < 1680; ++node) arena.allocateNode(pool, 18, 39);
            std::printf("%lu looks\n", static_cast<unsigned long>(gProbeCalls));
        },
        kBothStreams);
    EXPECT_EQ(child.exitCode, testsupport::kCallReturned);
    EXPECT_EQ(child.output, "Allocating memory 475MB ... OK\n1 looks\n");
    EXPECT_EQ(child.errors, "");
}

}  // namespace
}  // namespace grav
