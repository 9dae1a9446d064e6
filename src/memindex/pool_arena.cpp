#include "memindex/pool_arena.h"

#include <cinttypes>
#include <cstdio>

#include "memindex/phrase_hash.h"
#include "util/fatal.h"
#include "util/number_text.h"
#include "util/zeroed_block.h"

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
    stretchCount = 0;
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        firstStretch[pool] = stretchCount;
        stretchCount += stretchesOf(pool % kMaxPhraseLength + 1);
    }
    allocationBytes = stretchCount * kStretchStride + kArenaSlackBytes;
    return addressable;
}

void PoolArena::build(RunState& runState, LengthTableWriter lengthTableWriter) {
    run = &runState;
    writeLengthTable = lengthTableWriter;
    const bool addressable = computeSizes(runState.bufferSizeKb);
    std::printf("Allocating memory %luMB ... ", static_cast<unsigned long>(allocatedMb()));
    std::fflush(stdout);
    if (!addressable) failAllocation();

    // Anonymous mappings arrive zero-filled and cost nothing until a page is touched, so neither
    // the node stretches nor the root tables are ever cleared by hand. The stretches are handed
    // out from the start of their block, which is therefore filled densely and can use huge pages
    // without holding memory that no node needs; the root tables are all in use soon enough.
    void* block = MapZeroed(allocationBytes, true);
    void* tables = MapZeroed(stretchCount * sizeof(uint8_t*), false);
    void* rootBlock = MapZeroed(kRootTablesBytes, true);
    if (block == nullptr || tables == nullptr || rootBlock == nullptr) failAllocation();
    allocation = static_cast<uint8_t*>(block);
    const uintptr_t start = reinterpret_cast<uintptr_t>(allocation);
    base = allocation + ((start & ~uintptr_t{63}) + 64 - start);
    nextStretch = base;
    stretches = static_cast<uint8_t**>(tables);
    roots = static_cast<uint8_t*>(rootBlock);

    std::printf("OK\n");
    std::fflush(stdout);  // the set-up is over: show it before the scan begins
    std::fputs("Gravlinder report:\n", runState.log);

    // The root tables arrive zero-filled from the mapping: nothing to clear.
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) nextFree[pool] = kRootTableBytes;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        highWater[length] = kRootTableBytes;
}

void PoolArena::empty(uint32_t firstPool, uint32_t endPool) {
    for (uint32_t pool = firstPool; pool < endPool; ++pool) {
        std::memset(rootSlot(pool, 0), 0, kRootTableBytes);
        uint8_t** table = stretches + firstStretch[pool];
        const uint64_t count = stretchesOf(pool % kMaxPhraseLength + 1);
        for (uint64_t k = 0; k < count; ++k)
            if (table[k] != nullptr) std::memset(table[k], 0, kStretchStride);
        nextFree[pool] = kRootTableBytes;
    }
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        highWater[length] = kRootTableBytes;
}

void PoolArena::release() {
    UnmapZeroed(allocation, allocationBytes);
    UnmapZeroed(stretches, stretchCount * sizeof(uint8_t*));
    UnmapZeroed(roots, kRootTablesBytes);
    allocation = nullptr;
    base = nullptr;
    nextStretch = nullptr;
    stretches = nullptr;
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
