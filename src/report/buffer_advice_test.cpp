// The BufferSize advice of a run that filled up part-way. Expected figures come from a short
// script of the estimate (scale each fill by total / scanned, add a quarter, find the BufferSize
// whose pools hold it, round up to two significant digits), worked independently of this code.
#include "report/buffer_advice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memindex/pool_arena.h"
#include "report/run_log.h"

namespace grav {
namespace {

constexpr uint64_t kGib = uint64_t{1} << 30;
__extension__ using Wide = unsigned __int128;

struct Fill {
    char letter;
    uint32_t length;
    uint64_t nextFree;
};

// An arena sized for `bufferSizeKb` (nothing allocated), every pool at its bare root table as
// build() leaves it, then the fills. `sharedArena` leaves highWater behind, as an arena shared by
// index threads does until refreshHighWater.
void FillArena(PoolArena& arena, int32_t bufferSizeKb, const std::vector<Fill>& fills,
               bool sharedArena) {
    ASSERT_TRUE(arena.computeSizes(bufferSizeKb));
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) arena.nextFree[pool] = kRootTableBytes;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        arena.highWater[length] = kRootTableBytes;
    for (const Fill& f : fills) {
        ASSERT_LT(f.nextFree, arena.poolSize[f.length]);
        arena.nextFree[PoolArena::poolOf(static_cast<uint32_t>(f.letter - 'a'), f.length)] =
            f.nextFree;
    }
    if (!sharedArena) arena.refreshHighWater();
}

std::string PoolLine(const BufferAdvice& advice, char letter, uint32_t length) {
    char line[256];
    const size_t n = FormatPoolFullAdvice(advice, letter, length, line, sizeof line);
    EXPECT_EQ(n, std::string(line).size());
    return line;
}

std::string SwapLine(const BufferAdvice& advice) {
    char line[256];
    const size_t n = FormatSwapFullAdvice(advice, line, sizeof line);
    EXPECT_EQ(n, std::string(line).size());
    return line;
}

TEST(AdviseInMemory, EstimatesFitsShardsAndLineForKnownFills) {
    // The line names the first fill's pool ('a', 12 when there is none).
    const std::vector<Fill> none;
    const std::vector<Fill> nearlyFull = {{'e', 18, 16516119}};
    const std::vector<Fill> twoOfLength20 = {{'b', 20, 12000000}, {'a', 20, 9000000}};
    // Scaled up, the first would end exactly at the end of a pool of BufferSize 31,000, where the
    // last byte is never used; the second, one byte less, fits it.
    const std::vector<Fill> atPoolEnd = {{'m', 18, kRootTableBytes + 40933782}};
    const std::vector<Fill> oneByteBefore = {{'m', 18, kRootTableBytes + 40933781}};
    const std::vector<Fill> lightAndHeavy = {{'t', 11, 3000000}, {'t', 18, 10000000}};
    const std::vector<Fill> tiny = {{'a', 12, kRootTableBytes + 1000}};
    std::vector<Fill> allOfLength18;
    for (char c = 'a'; c <= 'z'; ++c) allOfLength18.push_back({c, 18, 3000000000});
    struct Case {
        const char* name;
        int32_t bufferSizeKb;
        const std::vector<Fill>& fills;
        bool sharedArena;
        uint64_t scannedBytes, totalBytes, roomBytes;
        uint64_t tryKb;
        bool fits;
        uint64_t needBytes;
        uint32_t shards;
        const char* line;
    };
    const Case cases[] = {
        // Half the text read: node bytes doubled plus a quarter; 24,971 KB rounds up to 25,000.
        {"half scanned", 10000, nearlyFull, false, 1, 2, kGib, 25000, true, 67622600, 0,
         "the index is full after 50% of the text (pool 'e', length 18); try BufferSize 25000"},
        {"all scanned", 10000, nearlyFull, false, 7, 7, kGib, 13000, true, 47018416, 0,
         "the index is full after 100% of the text (pool 'e', length 18); try BufferSize 13000"},
        // The index threads have not brought highWater up to date: nextFree still counts.
        {"shared arena", 10000, nearlyFull, true, 1, 2, kGib, 25000, true, 67622600, 0,
         "the index is full after 50% of the text (pool 'e', length 18); try BufferSize 25000"},
        // More read than the total (a file that grew): counts as all read.
        {"scanned past total", 10000, nearlyFull, false, 150, 100, kGib, 13000, true, 47018416, 0,
         "the index is full after 100% of the text (pool 'e', length 18); try BufferSize 13000"},
        // The fuller pool of a length decides M; both pools count in the memory needed.
        {"two pools of one length", 10000, twoOfLength20, false, 1, 3, kGib, 28000, true, 104918442,
         0, "the index is full after 33% of the text (pool 'b', length 20); try BufferSize 28000"},
        {"ends at the pool end", 30000, atPoolEnd, false, 1, 1, kGib, 32000, true, 77581460, 0,
         "the index is full after 100% of the text (pool 'm', length 18); try BufferSize 32000"},
        {"ends one byte before", 30000, oneByteBefore, false, 1, 1, kGib, 31000, true, 77581459, 0,
         "the index is full after 100% of the text (pool 'm', length 18); try BufferSize 31000"},
        // A length of weight 1 decides although the length-18 pool holds more bytes.
        {"light length decides", 100000, lightAndHeavy, false, 9, 10, kGib, 130000, true, 44378755,
         0, "the index is full after 90% of the text (pool 't', length 11); try BufferSize 130000"},
        // Bare root tables: the estimate (1,000) is below the smallest advice.
        {"nothing stored", 1024, none, false, 1, 2, kGib, 1024, true, kRootTablesBytes, 0,
         "the index is full after 50% of the text (pool 'a', length 12); try BufferSize 1024"},
        // 364 GB against 64 GB: ceil(1.5 x 390,022,153,872 / 64 GiB) = 9 shards.
        {"more than the memory", 2000000, allOfLength18, false, 25, 100, 64 * kGib, 9100000, false,
         390022153872, 9,
         "the index is full after 25% of the text (pool 'a', length 18); BufferSize 9100000 needs "
         "about 364 GB, more than the 64 GB here: use method Z or gravlinder-parallel -n 9"},
        // One byte of 2^64 - 1 read: M is clamped, the need saturates, nothing wraps.
        {"clamped", 1024, tiny, false, 1, UINT64_MAX, 16 * kGib, INT32_MAX, false, UINT64_MAX,
         1610612736,
         "the index is full after 0% of the text (pool 'a', length 12); BufferSize 2147483647 "
         "needs about 17179869184 GB, more than the 16 GB here: use method Z or "
         "gravlinder-parallel -n 1610612736"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolArena arena;
        FillArena(arena, c.bufferSizeKb, c.fills, c.sharedArena);
        const BufferAdvice advice =
            AdviseInMemory(arena, c.scannedBytes, c.totalBytes, c.roomBytes);
        EXPECT_TRUE(advice.known);
        EXPECT_EQ(advice.tryKb, c.tryKb);
        EXPECT_EQ(advice.fits, c.fits);
        EXPECT_EQ(advice.needBytes, c.needBytes);
        EXPECT_EQ(advice.haveBytes, c.roomBytes);
        EXPECT_EQ(advice.shards, c.shards);
        const Fill named = c.fills.empty() ? Fill{'a', 12, 0} : c.fills.front();
        EXPECT_EQ(PoolLine(advice, named.letter, named.length), c.line);

        // Never below what the log advises for the same fill.
        std::FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        EXPECT_GE(advice.tryKb, RunLog::writeLengthTable(log, arena).advice);
        std::fclose(log);

        // The arena of the advised BufferSize holds every fill scaled to the whole text, margin
        // aside.
        PoolArena advised;
        if (!advised.computeSizes(static_cast<int32_t>(advice.tryKb))) continue;
        const uint64_t scanned = c.scannedBytes < c.totalBytes ? c.scannedBytes : c.totalBytes;
        for (const Fill& f : c.fills) {
            const uint64_t nodes = f.nextFree - kRootTableBytes;
            const auto whole =
                static_cast<uint64_t>((Wide{nodes} * c.totalBytes + scanned - 1) / scanned);
            EXPECT_LT(kRootTableBytes + whole, advised.poolSize[f.length]) << f.letter << f.length;
        }
    }
}

TEST(AdviseInMemory, HalfScannedNeedsTwiceTheNodeBytes) {
    PoolArena arena;
    FillArena(arena, 10000, {{'e', 18, 16516119}, {'s', 22, 5000000}, {'t', 12, 400000}}, false);
    const BufferAdvice half = AdviseInMemory(arena, 500, 1000, kGib);
    const BufferAdvice whole = AdviseInMemory(arena, 1000, 1000, kGib);
    // Node bytes, each rounded up once: twice, give or take a byte.
    const auto halfNodes = static_cast<int64_t>(half.needBytes - kRootTablesBytes);
    const auto wholeNodes = static_cast<int64_t>(whole.needBytes - kRootTablesBytes);
    EXPECT_LE(std::llabs(halfNodes - 2 * wholeNodes), 1) << halfNodes << " vs " << wholeNodes;
    EXPECT_GT(half.tryKb, whole.tryKb * 18 / 10);
    EXPECT_LT(half.tryKb, whole.tryKb * 22 / 10);
}

TEST(AdviseInMemory, NothingScannedGivesTheHeadAlone) {
    PoolArena arena;
    FillArena(arena, 10000, {{'a', 12, 400000}}, false);
    struct Case {
        uint64_t scannedBytes, totalBytes;
    };
    for (const Case c : {Case{0, 1000}, Case{0, 0}, Case{1000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.scannedBytes << " of " << c.totalBytes);
        const BufferAdvice advice = AdviseInMemory(arena, c.scannedBytes, c.totalBytes, kGib);
        EXPECT_FALSE(advice.known);
        EXPECT_TRUE(advice.fits);
        EXPECT_EQ(advice.tryKb, 0u);
        EXPECT_EQ(advice.percent, 0u);
        EXPECT_EQ(PoolLine(advice, 'a', 12),
                  "the index is full after 0% of the text (pool 'a', length 12)");
        char tail[8] = "x";
        EXPECT_EQ(FormatAdviceTail(advice, false, tail, sizeof tail), 0u);
        EXPECT_STREQ(tail, "");
    }
}

TEST(AdviseExternal, EstimatesFitsShardsAndLineForKnownFills) {
    constexpr uint64_t kMillionNodes = 14 + 88 * uint64_t{1000000};
    struct Case {
        const char* name;
        uint64_t nextFree, scannedBytes, totalBytes, diskBytes;
        uint64_t tryKb;
        bool fits;
        uint64_t needBytes;
        uint32_t shards;
        const char* line;
    };
    const Case cases[] = {
        // 88,000,000 node bytes, doubled plus a quarter: 214,844 KB rounds up to 220,000.
        {"half scanned", kMillionNodes, 1, 2, 100 * kGib, 220000, true, 225280014, 0,
         "the swap file is full after 50% of the text; try BufferSize 220000"},
        {"all scanned", kMillionNodes, 5, 5, 100 * kGib, 110000, true, 112640014, 0,
         "the swap file is full after 100% of the text; try BufferSize 110000"},
        {"more than the disk", kMillionNodes, 1, 2, 150 << 20, 220000, false, 225280014, 3,
         "the swap file is full after 50% of the text; BufferSize 220000 needs about 0.3 GB, "
         "more than the 0.1 GB here: use gravlinder-parallel -n 3"},
        {"nothing stored", 14, 1, 2, kGib, 1024, true, 1024 * 1024 + 14, 0,
         "the swap file is full after 50% of the text; try BufferSize 1024"},
        // Before a tenth is read the margin grows, up to twice: 1% read, 88 x 10^8 bytes scaled,
        // times 1.25 x 1.9; 5% read, times 1.25 x 1.5.
        {"a hundredth scanned", kMillionNodes, 1, 100, 100 * kGib, 21000000, true, 21504000014, 0,
         "the swap file is full after 1% of the text; try BufferSize 21000000"},
        {"a twentieth scanned", kMillionNodes, 1, 20, 100 * kGib, 3300000, true, 3379200014, 0,
         "the swap file is full after 5% of the text; try BufferSize 3300000"},
        // A full 2^31 KB file after a third: M is clamped; the need is the whole run's.
        {"clamped", uint64_t{1} << 41, 1, 3, uint64_t{1} << 42, INT32_MAX, false, 8294400000014, 3,
         "the swap file is full after 33% of the text; BufferSize 2147483647 needs about 7725 GB, "
         "more than the 4096 GB here: use gravlinder-parallel -n 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BufferAdvice advice =
            AdviseExternal(c.nextFree, 0, c.scannedBytes, c.totalBytes, c.diskBytes);
        EXPECT_TRUE(advice.known);
        EXPECT_EQ(advice.tryKb, c.tryKb);
        EXPECT_EQ(advice.fits, c.fits);
        EXPECT_EQ(advice.needBytes, c.needBytes);
        EXPECT_EQ(advice.haveBytes, c.diskBytes);
        EXPECT_EQ(advice.shards, c.shards);
        EXPECT_EQ(SwapLine(advice), c.line);
        // The file of the advice leaves more than one node's bytes after the scaled fill.
        if (advice.tryKb < INT32_MAX) {
            const uint64_t whole = (c.nextFree - 14) * c.totalBytes / c.scannedBytes;
            EXPECT_GT(advice.tryKb * 1024, whole + 88);
            EXPECT_GE(advice.tryKb, (c.nextFree + 1) / 1024 + 1);  // the log's advice
        }
    }
}

TEST(AdviseExternal, RoundsUpToTwoSignificantDigitsWithinTheLimits) {
    // All read and room to spare, so M is the estimate (1.25 x node bytes + 88) div 1024 + 1 KB,
    // rounded; the node bytes are picked to land on each estimate.
    struct Case {
        uint64_t nodeBytes;
        uint64_t estimateKb;
        uint64_t tryKb;
        bool fits;
    };
    const Case cases[] = {
        {31303200, 38213, 39000, true},    // the usual case
        {31128711, 38000, 38000, true},    // two digits already: stays
        {31129530, 38001, 39000, true},    // one step past
        {81918292, 99999, 100000, true},   // gains a digit
        {81919111, 100000, 100000, true},  // stays
        {81919930, 100001, 110000, true},  // then rounds in steps of 10,000
        {838791, 1025, 1100, true},        // just above the smallest advice
        {819130, 1001, 1100, true},        // rounds up past it
        {818311, 1000, 1024, true},        // rounds to 1,000: raised to the smallest advice
        {1759218072711, 2147483000, INT32_MAX, false},  // rounding passes the limit: clamped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.estimateKb);
        const BufferAdvice advice = AdviseExternal(14 + c.nodeBytes, 0, 10, 10, UINT64_MAX);
        EXPECT_EQ(advice.tryKb, c.tryKb);
        EXPECT_EQ(advice.fits, c.fits);
        EXPECT_EQ(advice.shards, c.fits ? 0u : 2u);
    }
}

TEST(FormatAdviceTail, GibFiguresRoundNeedUpAndRoomDown) {
    struct Case {
        uint64_t needBytes, haveBytes;
        const char* tail;
    };
    const Case cases[] = {
        {kGib, kGib - 1, "BufferSize 5000 needs about 1.0 GB, more than the 0.9 GB here"},
        {kGib + 1, 0, "BufferSize 5000 needs about 1.1 GB, more than the 0.0 GB here"},
        // 9.9 GiB is 10,630,044,057.6 bytes: one byte past it shows 10.
        {10630044057, 10630044058, "BufferSize 5000 needs about 9.9 GB, more than the 9.9 GB here"},
        {10630044058, 10 * kGib - 1,
         "BufferSize 5000 needs about 10 GB, more than the 9.9 GB here"},
        {10 * kGib + 1, 10 * kGib, "BufferSize 5000 needs about 11 GB, more than the 10 GB here"},
        {UINT64_MAX, 26 * kGib - 1,
         "BufferSize 5000 needs about 17179869184 GB, more than the 25 GB here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        BufferAdvice advice;
        advice.known = true;
        advice.tryKb = 5000;
        advice.fits = false;
        advice.needBytes = c.needBytes;
        advice.haveBytes = c.haveBytes;
        advice.shards = 4;
        char tail[200];
        FormatAdviceTail(advice, true, tail, sizeof tail);
        EXPECT_EQ(std::string(tail), std::string(c.tail) + ": use gravlinder-parallel -n 4");
        FormatAdviceTail(advice, false, tail, sizeof tail);
        EXPECT_EQ(std::string(tail),
                  std::string(c.tail) + ": use method Z or gravlinder-parallel -n 4");
    }
}

TEST(FormatMemoryFullAdvice, HasTheMemoryHeadAndTheInMemoryTail) {
    BufferAdvice advice;
    advice.percent = 40;
    advice.known = true;
    advice.tryKb = 25000;
    char line[200];
    FormatMemoryFullAdvice(advice, line, sizeof line);
    EXPECT_STREQ(line, "the memory is full after 40% of the text; try BufferSize 25000");
    advice.fits = false;
    advice.needBytes = 3 * kGib;
    advice.haveBytes = 2 * kGib;
    advice.shards = 3;
    FormatMemoryFullAdvice(advice, line, sizeof line);
    EXPECT_STREQ(line,
                 "the memory is full after 40% of the text; BufferSize 25000 needs about 3.0 GB, "
                 "more than the 2.0 GB here: use method Z or gravlinder-parallel -n 3");
    FormatAdviceTail(advice, false, line, sizeof line);
    EXPECT_STREQ(line,
                 "BufferSize 25000 needs about 3.0 GB, more than the 2.0 GB here: use method Z or "
                 "gravlinder-parallel -n 3");
}

TEST(FormatSwapFullAdvice, CutsToTheCapacityAndAlwaysEndsInNul) {
    BufferAdvice advice;
    advice.percent = 7;
    advice.known = true;
    advice.tryKb = 1024;
    const std::string full = "the swap file is full after 7% of the text; try BufferSize 1024";
    for (const size_t capacity : {full.size() + 1, full.size(), size_t{30}, size_t{1}}) {
        SCOPED_TRACE(capacity);
        char line[100];
        std::memset(line, '#', sizeof line);
        const size_t n = FormatSwapFullAdvice(advice, line, capacity);
        const size_t kept = capacity - 1 < full.size() ? capacity - 1 : full.size();
        EXPECT_EQ(n, kept);
        EXPECT_EQ(std::string(line), full.substr(0, kept));
        EXPECT_EQ(line[capacity], '#');  // nothing written past the capacity
    }
    char untouched = '#';
    EXPECT_EQ(FormatSwapFullAdvice(advice, &untouched, 0), 0u);
    EXPECT_EQ(untouched, '#');
}

}  // namespace
}  // namespace grav
