#include "memindex/pool_arena.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/phrase_hash.h"
#include "memindex/memindex_test_support.h"
#include "support/text_lines.h"
#include "util/fatal.h"

namespace grav {
namespace {

using memtest::ArenaFixture;
using memtest::ExpectExitCapturing;
using memtest::FailureOutput;
using testsupport::SplitLines;

// Expected slots come from a separate script of the hash's formula, checked on the first two rows.
TEST(Hash13, KnownAnswersCoverEveryTailLength) {
    struct Case {
        const char* bytes;
        uint32_t slot;
    };
    const Case cases[] = {
        {"abc", 4823},                              // no group of 8; tail of 2, then 1
        {"abcdefghijklmno", 7332},                  // one group, tail of 4, 2 and 1
        {"abcdefghijkl", 7449},                     // one group, tail of 4
        {"the_cat_sat_on", 3023},                   // one group, tail of 4 and 2
        {"abcdefghijklmnop", 6324},                 // two groups, no tail
        {"zzzz_zzzz_zzzz_zzzz_zzzz_zzzz_z", 7580},  // longest phrase: three groups, 4, 2, 1
        {"a\x80\xff", 7962},                        // bytes above 0x7F: the last one sign-extended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Hash13(c.bytes, static_cast<uint32_t>(std::strlen(c.bytes))), c.slot);
    }
}

// Pools lie letter after letter, lengths 1..31 within a letter: the pool of a letter and length,
// of a phrase, and the length of a pool, at the ends of each range.
TEST(PoolArenaPools, PoolOfALetterAndLengthAndTheLengthOfAPool) {
    struct Case {
        const char* phrase;  // its first letter and its length choose the pool
        uint32_t pool;
    };
    const Case cases[] = {
        {"a", 0},                                  // the first pool
        {"abcdefghijklmnopqrstuvwxyz_abcd", 30},   // a's longest phrases
        {"b", 31},                                 // the next letter's first pool
        {"the_cat_sat_on", 19 * 31 + 13},          // t, 14 bytes
        {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 805},  // the last pool
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phrase);
        const uint32_t length = static_cast<uint32_t>(std::strlen(c.phrase));
        EXPECT_EQ(PoolArena::poolOfPhrase(c.phrase, length), c.pool);
        EXPECT_EQ(PoolArena::poolOf(static_cast<uint32_t>(c.phrase[0] - 'a'), length), c.pool);
        EXPECT_EQ(PoolArena::lengthOf(c.pool), length);
    }
}

// A pool takes items while their bytes end before its last byte: the test allocateNode makes.
TEST(PoolArenaPools, PoolTakesItemsThatEndBeforeItsLastByte) {
    PoolArena arena;
    ASSERT_TRUE(arena.computeSizes(1023));
    const uint32_t pool = PoolArena::poolOf(2, 20);  // c, 20 bytes: 1,689,600 bytes
    arena.nextFree[pool] = arena.poolSize[20] - 12;  // 12 bytes left, the last one never used
    EXPECT_TRUE(arena.canTake(pool, 1, 11));
    EXPECT_FALSE(arena.canTake(pool, 1, 12));
    EXPECT_TRUE(arena.canTake(pool, 5, 2));
    EXPECT_FALSE(arena.canTake(pool, 4, 3));
    EXPECT_TRUE(arena.canTake(pool, 0, 100));
    EXPECT_EQ(arena.canTake(pool, 1, 11), arena.hasRoom(pool, 20, 11));
    EXPECT_EQ(arena.canTake(pool, 1, 12), arena.hasRoom(pool, 20, 12));
}

TEST(PoolArenaSizing, DefaultBufferSizeGivesTheDocumentedPools) {
    PoolArena arena;
    ASSERT_TRUE(arena.computeSizes(1023));
    const uint64_t expected[32] = {0,       33792,   33792,   33792,   33792,   33792,   33792,
                                   33792,   33792,   33792,   33792,   33792,   506880,  506880,
                                   506880,  675840,  1013760, 1351680, 1689600, 1689600, 1689600,
                                   1351680, 1351680, 1351680, 1013760, 675840,  675840,  675840,
                                   675840,  675840,  337920,  337920};
    uint64_t offset = 0;
    for (uint32_t length = 1; length <= 31; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(arena.poolSize[length], expected[length]);
        EXPECT_EQ(arena.poolOffset[length], offset);
        offset += expected[length];
    }
    EXPECT_EQ(arena.budgetBytes, 1047552u);
    EXPECT_EQ(arena.letterBlockSize, 19126272u);
    EXPECT_EQ(arena.arenaBytes, 497283137u);
    EXPECT_EQ(arena.allocatedMb(), 475u);
}

// Up to BufferSize 8,835 every figure must equal what 32-bit arithmetic gives; the reference here
// is computed in uint32_t, where any wrap would show.
TEST(PoolArenaSizing, UpTo8835TheFiguresEqualThe32BitSizing) {
    for (const int32_t kb : {1023, 1024, 4000, 8000, 8835}) {
        SCOPED_TRACE(kb);
        PoolArena arena;
        ASSERT_TRUE(arena.computeSizes(kb));
        const uint32_t budget = static_cast<uint32_t>(kb) * 1024u;
        uint32_t letterBlock = 0;
        for (uint32_t length = 1; length <= 31; ++length) {
            const uint32_t size = kLengthWeight[length] * budget / 31u;
            EXPECT_EQ(arena.poolSize[length], size);
            letterBlock += size;
        }
        EXPECT_EQ(arena.letterBlockSize, letterBlock);
        EXPECT_EQ(arena.arenaBytes, uint32_t{26u * letterBlock + 65u});
    }
    PoolArena at8000;
    ASSERT_TRUE(at8000.computeSizes(8000));
    EXPECT_EQ(at8000.poolSize[18], 13212903u);
    PoolArena at8835;
    ASSERT_TRUE(at8835.computeSizes(8835));
    EXPECT_EQ(at8835.arenaBytes, 4294717505u);  // the last arena below 2^32 bytes
    EXPECT_EQ(at8835.allocatedMb(), 4096u);
}

// Figures from a separate script of the sizing formula in unbounded integers.
TEST(PoolArenaSizing, Above8835TheFiguresAreExact) {
    PoolArena at8836;
    ASSERT_TRUE(at8836.computeSizes(8836));
    EXPECT_EQ(at8836.arenaBytes, 4295203315u);  // past 2^32: 32 bits would have wrapped

    PoolArena arena;
    ASSERT_TRUE(arena.computeSizes(20000));
    struct Row {
        uint32_t length;
        uint64_t poolSize;
    };
    const Row rows[] = {{1, 660645},    {11, 660645},   {12, 9909677},  {15, 13212903},
                        {16, 19819354}, {17, 26425806}, {18, 33032258}, {20, 33032258},
                        {24, 19819354}, {29, 13212903}, {31, 6606451}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        EXPECT_EQ(arena.poolSize[row.length], row.poolSize);
    }
    EXPECT_EQ(arena.poolOffset[31], 367318701u);
    EXPECT_EQ(arena.letterBlockSize, 373925152u);
    EXPECT_EQ(arena.arenaBytes, 9722054017u);
    EXPECT_EQ(arena.allocatedMb(), 9272u);
}

// A pool of 2^32 bytes or less is addressable by 4-byte offsets; one byte more is not. The largest
// pools (weight 50) pass that bound between 2,600,468 and 2,600,469 KB.
TEST(PoolArenaSizing, PoolsBeyondTheLinkRangeAreRefused) {
    PoolArena arena;
    EXPECT_TRUE(arena.computeSizes(2600468));
    EXPECT_EQ(arena.poolSize[18], 4294966503u);
    EXPECT_FALSE(arena.computeSizes(2600469));
    EXPECT_EQ(arena.poolSize[18], 4294968154u);
    EXPECT_FALSE(arena.computeSizes(INT32_MAX));
    EXPECT_EQ(arena.arenaBytes, 1043897619794419u);  // no wrap in the figure either
}

TEST(PoolArenaBuild, HugeBufferSizeIsDeniedAfterTheAllocatingLine) {
    RunState run;
    PoolArena arena;
    const FailureOutput out =
        ExpectExitCapturing(run, kExitFailure, [&] { arena.build(INT32_MAX); });
    EXPECT_EQ(
        out.console,
        "Allocating memory 995538349MB ... \nGravlinder: Needed memory allocation denied!\n\n");
    EXPECT_EQ(out.log, "");
}

// The heading of the log's record is the report's to write (after this OK line).
TEST(PoolArenaBuild, PrintsSizeAndLeavesTheLogAlone) {
    RunState run;
    PoolArena arena;
    const FailureOutput out = ExpectExitCapturing(run, kExitOk, [&] {
        arena.build(1023);
        Finish(kExitOk);
    });
    EXPECT_EQ(out.console, "Allocating memory 475MB ... OK\n");
    EXPECT_EQ(out.log, "");
}

TEST(PoolArenaBuild, PoolsLieBackToBackBehindAnAlignedBaseWithClearedRootTables) {
    ArenaFixture fixture(1023);
    PoolArena& arena = fixture.arena();
    const uintptr_t base = reinterpret_cast<uintptr_t>(arena.base);
    const uintptr_t start = reinterpret_cast<uintptr_t>(arena.allocation);
    EXPECT_EQ(base % 64, 0u);
    EXPECT_GE(base - start, 1u);
    EXPECT_LE(base - start, 64u);
    EXPECT_EQ(arena.poolBegin(0), 0u);
    uint64_t stretches = 0;
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = pool % 31 + 1;
        const uint64_t poolEnd = arena.poolBegin(pool) + arena.poolSize[length];
        if (pool + 1 < kPoolCount) {
            ASSERT_EQ(arena.poolBegin(pool + 1), poolEnd) << pool;
        }
        ASSERT_LE(poolEnd + 65, arena.arenaBytes) << pool;
        // One 64 KiB stretch per started 64 KiB of node area.
        ASSERT_EQ(arena.firstStretch[pool], stretches) << pool;
        stretches += (arena.poolSize[length] - 32772 + 65535) / 65536;
        ASSERT_EQ(arena.nextFree[pool], 32772u) << pool;
        for (uint32_t slot = 0; slot <= 8192; ++slot)
            ASSERT_EQ(arena.rootLink(pool, slot), 0u) << pool << " " << slot;
    }
    for (uint32_t length = 1; length <= 31; ++length) EXPECT_EQ(arena.highWater[length], 32772u);
}

TEST(PoolArenaLocate, PhraseGoesToThePoolOfItsLetterAndLength) {
    ArenaFixture fixture(1023);
    PoolArena& arena = fixture.arena();
    struct Case {
        const char* phrase;
        uint32_t pool;
    };
    const Case cases[] = {
        {"aaaaaaaaaaaa", 11},                      // first letter block, length 12
        {"the_cat_sat_on", 19 * 31 + 13},          // letter t, length 14
        {"zzzz_zzzz_zzzz_zzzz_zzzz_zzzz_z", 805},  // the last pool of the last letter block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phrase);
        const uint32_t length = static_cast<uint32_t>(std::strlen(c.phrase));
        const PoolLocation where = arena.locate(c.phrase, length);
        EXPECT_EQ(where.pool, c.pool);
        EXPECT_EQ(where.start, arena.nodeMap(c.pool));
        EXPECT_EQ(where.slot, Hash13(c.phrase, length));
        EXPECT_EQ(where.root, arena.rootSlot(c.pool, where.slot));
    }
}

// Above 4 GiB of arena the pool offsets still come out right, and a phrase of the last pool is
// stored and read back.
TEST(PoolArenaLocate, LastPoolOfALargeArenaIsAddressed) {
    ArenaFixture fixture(20000);
    PoolArena& arena = fixture.arena();
    const char* phrase = "zzzz_zzzz_zzzz_zzzz_zzzz_zzzz_z";
    const PoolLocation where = arena.locate(phrase, 31);
    EXPECT_EQ(arena.poolBegin(where.pool), uint64_t{9715447501});  // 25 x 373,925,152 + 367,318,701
    const uint32_t link = arena.allocateNode(where.pool, 31, 39);
    std::memcpy(PoolArena::nodeAt(where.start, link) + 8, phrase, 31);
    EXPECT_EQ(std::memcmp(PoolArena::nodeAt(arena.nodeMap(805), link) + 8, phrase, 31), 0);
}

// Nodes are placed in 64 KiB stretches handed out in order of need from one block: across
// stretch boundaries every node is whole, zero on arrival and apart from every other, and the
// block is filled densely, whichever pools ask in turn.
TEST(PoolArenaAllocate, NodesAcrossStretchesAreWholeZeroAndApart) {
    ArenaFixture fixture(9000);
    PoolArena& arena = fixture.arena();
    const uint32_t pools[] = {ArenaFixture::poolOf('t', 31), ArenaFixture::poolOf('a', 13)};
    const uint32_t sizes[] = {74, 38};                 // method Y nodes of lengths 31 and 13
    std::vector<std::pair<uint32_t, uint32_t>> nodes;  // (which pool, link)
    for (uint32_t i = 0; i < 9000; ++i) {
        const uint32_t which = i % 3 == 0 ? 1 : 0;
        const uint32_t pool = pools[which];
        const uint32_t link = arena.allocateNode(pool, pool % 31 + 1, sizes[which]);
        uint8_t* bytes = PoolArena::nodeAt(arena.nodeMap(pool), link);
        for (uint32_t b = 0; b < sizes[which]; ++b) ASSERT_EQ(bytes[b], 0) << i;
        std::memset(bytes, static_cast<int>(1 + i % 251), sizes[which]);
        nodes.emplace_back(which, link);
    }
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        const auto [which, link] = nodes[i];
        const uint8_t* bytes = PoolArena::nodeAt(arena.nodeMap(pools[which]), link);
        for (uint32_t b = 0; b < sizes[which]; ++b)
            ASSERT_EQ(bytes[b], 1 + i % 251) << i << " " << b;
    }
    // 6,000 x 74 and 3,000 x 38 bytes of node space: 7 and 2 stretches, one after another.
    EXPECT_EQ(arena.nextStretch, arena.base + 9 * (65536 + 128));
}

// The stretches a pool can begin while more nodes are placed: those the new nodes can start in,
// less the pool's current one when it is handed out already. Each row places `before` bytes of
// nodes, asks for `bytes` more, then places them as nodes of `node` bytes and checks that no more
// stretches were begun than the figure says (for nodes that fill the bytes exactly, just as many).
TEST(PoolArenaAllocate, NewStretchesForCountsTheStretchesNotYetBegun) {
    struct Case {
        const char* what;
        uint64_t before;  // node bytes placed first, in nodes of 1,000 (and one of the rest)
        uint64_t bytes;
        uint32_t node;
        uint64_t stretches;
    };
    const Case cases[] = {
        {"empty pool, one node", 0, 20, 20, 1},
        {"empty pool, exactly one stretch", 0, 65536, 32, 1},
        {"empty pool, one byte more", 0, 65537, 1, 2},
        {"within the current stretch", 1000, 64536, 8, 0},
        {"one byte past the current stretch", 1000, 64537, 1, 1},
        {"the current stretch ends where the nodes do", 65536, 40, 40, 1},
        {"the last node ran into the spill bytes", 65574, 10, 10, 1},
        {"several stretches at once", 3000, 5 * 65536, 64, 5},
        {"nothing asked", 3000, 0, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArenaFixture fixture(1023);
        PoolArena& arena = fixture.arena();
        const uint32_t pool = 17;  // letter a, length 18: 1,689,600 bytes
        for (uint64_t placed = 0; placed < c.before;) {
            const uint64_t node = c.before - placed >= 1074 ? 1000 : c.before - placed;
            arena.allocateNode(pool, 18, static_cast<uint32_t>(node));
            placed += node;
        }
        EXPECT_EQ(arena.newStretchesFor(pool, c.bytes), c.stretches);
        uint8_t* const before = arena.nextStretch;
        for (uint64_t placed = 0; placed < c.bytes; placed += c.node)
            arena.allocateNode(pool, 18, c.node);
        EXPECT_EQ(static_cast<uint64_t>(arena.nextStretch - before), c.stretches * kStretchStride);
    }
}

// Pool 11 (letter a, length 12) holds 506,880 bytes at BufferSize 1023.
TEST(PoolArenaAllocate, NodeEndingOneByteBeforeThePoolEndIsAccepted) {
    ArenaFixture fixture(1023);
    PoolArena& arena = fixture.arena();
    const uint32_t first = arena.allocateNode(11, 12, 1000);
    EXPECT_EQ(first, 32772u);
    const uint32_t last = arena.allocateNode(11, 12, 506880 - 33772 - 1);
    EXPECT_EQ(last, 33772u);
    EXPECT_EQ(arena.nextFree[11], 506879u);
    EXPECT_EQ(arena.highWater[12], 506879u);
    EXPECT_EQ(PoolArena::nodeAt(arena.nodeMap(11), last),
              PoolArena::nodeAt(arena.nodeMap(11), first) + 1000);
}

TEST(PoolArenaAllocate, NodeEndingExactlyAtThePoolEndIsRefused) {
    ArenaFixture fixture(1023);
    PoolArena& arena = fixture.arena();
    arena.allocateNode(11, 12, 506880 - 32772 - 20);
    EXPECT_EXIT(arena.allocateNode(11, 12, 20), ::testing::ExitedWithCode(1), "");
}

TEST(PoolArenaAllocate, HighWaterFollowsTheFullestPoolOfALength) {
    ArenaFixture fixture(1023);
    PoolArena& arena = fixture.arena();
    arena.allocateNode(ArenaFixture::poolOf('a', 12), 12, 100);
    arena.allocateNode(ArenaFixture::poolOf('b', 12), 12, 300);
    arena.allocateNode(ArenaFixture::poolOf('a', 12), 12, 150);
    EXPECT_EQ(arena.highWater[12], 32772u + 300);  // b's 300, not a's 250 nor the sum
    arena.allocateNode(ArenaFixture::poolOf('a', 12), 12, 100);
    EXPECT_EQ(arena.highWater[12], 32772u + 350);
    EXPECT_EQ(arena.highWater[13], 32772u);
}

}  // namespace
}  // namespace grav
