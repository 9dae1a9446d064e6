#include "memindex/pool_arena.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>

#include "memindex/phrase_hash.h"
#include "util/fatal.h"
#include "util/number_text.h"

namespace grav {

namespace {

// Links are 32-bit offsets from a pool's start, so no pool may be larger than 2^32 bytes.
constexpr uint64_t kMaxPoolBytes = uint64_t{1} << 32;

[[noreturn]] void failAllocation() {
    Fail(kExitFailure, "\nGravlinder: Needed memory allocation denied!\n\n");
}

}  // namespace

bool PoolArena::computeSizes(int32_t kb) {
    bufferSizeKb = kb;
    budgetBytes = static_cast<uint64_t>(kb) * 1024;
    uint64_t offset = 0;
    bool addressable = true;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length) {
        poolSize[length] = kLengthWeight[length] * budgetBytes / kMaxPhraseLength;
        poolOffset[length] = offset;
        offset += poolSize[length];
        if (poolSize[length] > kMaxPoolBytes) addressable = false;
    }
    letterBlockSize = offset;
    arenaBytes = kLetters * letterBlockSize + kArenaSlackBytes;
    return addressable;
}

void PoolArena::build(RunState& runState, LengthTableWriter lengthTableWriter) {
    run = &runState;
    writeLengthTable = lengthTableWriter;
    const bool addressable = computeSizes(runState.bufferSizeKb);
    std::printf("Allocating memory %luMB ... ", static_cast<unsigned long>(allocatedMb()));
    std::fflush(stdout);
    if (!addressable) failAllocation();

    // An anonymous mapping arrives zero-filled and costs nothing until a page is touched, so the
    // node areas are never cleared by hand.
    void* block =
        mmap(nullptr, arenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) failAllocation();
    allocation = static_cast<uint8_t*>(block);
    const uintptr_t start = reinterpret_cast<uintptr_t>(allocation);
    base = allocation + ((start & ~uintptr_t{63}) + 64 - start);

    void* tables =
        mmap(nullptr, kRootTablesBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (tables == MAP_FAILED) failAllocation();
    roots = static_cast<uint8_t*>(tables);
    madvise(tables, kRootTablesBytes, MADV_HUGEPAGE);
    adviseHugePages();

    std::printf("OK\n");
    std::fputs("Gravlinder report:\n", runState.log);

    // The root tables arrive zero-filled from the mapping: nothing to clear.
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) nextFree[pool] = kRootTableBytes;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        highWater[length] = kRootTableBytes;
}

// Node areas are filled from their start by bump allocation, so every 2 MiB-aligned stretch of a
// node area that is touched at all is soon touched throughout: there huge pages cost almost no
// extra memory, spare one page fault per 4 KiB on first touch and, above all, keep the random
// descents of the index from missing the TLB. The unaligned ends of each node area keep small
// pages, so that pools which stay nearly empty cost only what they use.
void PoolArena::adviseHugePages() const {
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = pool % kMaxPhraseLength + 1;
        const uintptr_t areaStart = reinterpret_cast<uintptr_t>(poolStart(pool)) + kRootTableBytes;
        const uintptr_t areaEnd = reinterpret_cast<uintptr_t>(poolStart(pool)) + poolSize[length];
        const uintptr_t first = (areaStart + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
        const uintptr_t last = areaEnd & ~(kHugePageBytes - 1);
        if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void PoolArena::empty(uint32_t firstPool, uint32_t endPool) {
    for (uint32_t pool = firstPool; pool < endPool; ++pool) {
        std::memset(rootSlot(pool, 0), 0, kRootTableBytes);
        std::memset(poolStart(pool), 0, nextFree[pool]);
        nextFree[pool] = kRootTableBytes;
    }
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        highWater[length] = kRootTableBytes;
}

void PoolArena::release() {
    if (allocation != nullptr) munmap(allocation, arenaBytes);
    if (roots != nullptr) munmap(roots, kRootTablesBytes);
    allocation = nullptr;
    base = nullptr;
    roots = nullptr;
}

void PoolArena::reportPoolFull() const {
    const RunState& r = *run;
    std::FILE* log = r.log;
    NumberText a;
    NumberText b;
    std::fprintf(log, "Input File with a list of TEXTual Files: %s\n", r.inFilePath);
    std::fprintf(log, "Size of all TEXTual Files: %s\n", FormatGrouped(r.totalBytes, a, 10));
    std::fprintf(log, "Word count: %s of them %s distinct\n", FormatGrouped(r.phraseCount, a, 10),
                 FormatGrouped(r.distinctCount, b, 10));
    std::fprintf(log, "Number Of Files: %lu\n", static_cast<unsigned long>(r.fileCount));
    std::fprintf(log, "Number Of Lines: %lu\n", static_cast<unsigned long>(r.lineCount));
    std::fprintf(log, "Allocated memory in MB: %lu\n", static_cast<unsigned long>(allocatedMb()));
    if (r.treeMethod == TreeMethod::X) {
        std::fprintf(log, "Total Attempts to Find/Put WORDs into Binary-Search-Trees: %s\n",
                     FormatGrouped(r.attemptCount, a, 10));
    } else {
        std::fprintf(log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
                     FormatGrouped(r.attemptCount, a, 10));
    }
    if (writeLengthTable != nullptr) writeLengthTable(log, *this);
    std::fprintf(log, "Used value for third parameter in KB: %lu\n",
                 static_cast<unsigned long>(bufferSizeKb));
    std::fputs("Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n\n",
               log);
    Fail(kExitFailure,
         "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n");
}

}  // namespace grav
