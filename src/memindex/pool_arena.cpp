#include "memindex/pool_arena.h"

#include <cstdio>

#include "util/fatal.h"
#include "util/zeroed_block.h"

namespace grav {

namespace {

// Links are 32-bit offsets from a pool's start, so no pool may be larger than 2^32 bytes.
constexpr uint64_t kMaxPoolBytes = uint64_t{1} << 32;

[[noreturn]] void FailArenaAllocation(uint64_t bytes) {
    std::fputs("\nGravlinder: Needed memory allocation denied!\n\n", stdout);
    PrintWhy("the system refused %lu MB for the index",
             static_cast<unsigned long>((bytes + (uint64_t{1} << 20) - 1) >> 20));
    Finish(kExitFailure);
}

// A refusal made on the room figure rather than by the system: the same console message, and the
// figures on stderr.
[[noreturn]] void FailArenaRoom(uint64_t leftBytes, uint64_t neededBytes) {
    FailMemoryLimit("\nGravlinder: Needed memory allocation denied!\n\n", leftBytes, neededBytes);
}

uint64_t Smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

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
        stretchCount += stretchesOf(lengthOf(pool));
    }
    allocationBytes = stretchCount * kStretchStride + kArenaSlackBytes;
    return addressable;
}

void PoolArena::build(int32_t kb) {
    const bool addressable = computeSizes(kb);
    std::printf("Allocating memory %luMB ... ", static_cast<unsigned long>(allocatedMb()));
    std::fflush(stdout);
    if (!addressable) {
        std::fputs("\nGravlinder: Needed memory allocation denied!\n\n", stdout);
        PrintWhy("BufferSize %d makes pools larger than the 4 GB their links can reach", kb);
        Finish(kExitFailure);
    }
    // The root tables fill up at random all over; the block's first chunk, from its start, holds
    // the first stretches. Asked for before anything is reserved.
    const uint64_t firstChunk = Smaller(kRoomCheckBytes, allocationBytes);
    uint64_t leftBytes;
    if (!hasRoomFor(kRootTablesBytes + firstChunk, leftBytes))
        FailArenaRoom(leftBytes, kRootTablesBytes + firstChunk);

    // Anonymous mappings arrive zero-filled and cost nothing until a page is touched, so neither
    // the node stretches nor the root tables are ever cleared by hand. The stretches are handed
    // out from the start of their block, which is therefore filled densely and can use huge pages
    // without holding memory that no node needs; the root tables are all in use soon enough.
    void* block = MapZeroed(allocationBytes, true);
    void* tables = MapZeroed(stretchCount * sizeof(uint8_t*), false);
    void* rootBlock = MapZeroed(kRootTablesBytes, true);
    if (block == nullptr || tables == nullptr || rootBlock == nullptr)
        FailArenaAllocation(allocationBytes + stretchCount * sizeof(uint8_t*) + kRootTablesBytes);
    allocation = static_cast<uint8_t*>(block);
    const uintptr_t start = reinterpret_cast<uintptr_t>(allocation);
    base = allocation + ((start & ~uintptr_t{63}) + 64 - start);
    nextStretch = base;
    announcedEnd = base;
    roomCheckedEnd = allocation + firstChunk;
    stretches = static_cast<uint8_t**>(tables);
    roots = static_cast<uint8_t*>(rootBlock);

    std::printf("OK\n");
    std::fflush(stdout);  // the set-up is over: show it before the scan begins

    // The root tables arrive zero-filled from the mapping: nothing to clear.
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) nextFree[pool] = kRootTableBytes;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        highWater[length] = kRootTableBytes;
}

void PoolArena::confirmNextChunk() {
    uint8_t* const blockEnd = allocation + allocationBytes;
    const uint64_t chunk =
        Smaller(kRoomCheckBytes, static_cast<uint64_t>(blockEnd - roomCheckedEnd));
    uint64_t leftBytes;
    if (!hasRoomFor(chunk, leftBytes)) FailArenaRoom(leftBytes, chunk);
    roomCheckedEnd += chunk;
}

bool PoolArena::hasRoomFor(uint64_t bytes, uint64_t& leftBytes) const {
    if (HasMemoryRoom(bytes + roomReserve, memoryProbe, &leftBytes)) return true;
    // What is left for the arena once the reserve is set aside.
    leftBytes = leftBytes > roomReserve ? leftBytes - roomReserve : 0;
    return false;
}

void PoolArena::confirmRoomFor(uint64_t bytes) {
    uint8_t* const blockEnd = allocation + allocationBytes;
    const uint64_t left = static_cast<uint64_t>(blockEnd - nextStretch);
    uint8_t* const target = nextStretch + (bytes < left ? bytes : left);
    while (roomCheckedEnd < target) confirmNextChunk();
}

void PoolArena::announceFill(uint64_t bytes) {
    if (fillHandler == nullptr) return;
    uint8_t* const begin = announcedEnd > nextStretch ? announcedEnd : nextStretch;
    const uint64_t room = static_cast<uint64_t>(roomCheckedEnd - nextStretch);
    uint8_t* const end = nextStretch + (bytes < room ? bytes : room);
    if (end <= begin) return;
    fillHandler(fillContext, begin, static_cast<uint64_t>(end - begin));
    announcedEnd = end;
}

void PoolArena::refreshHighWater() {
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = lengthOf(pool);
        if (nextFree[pool] > highWater[length]) highWater[length] = nextFree[pool];
    }
}

void PoolArena::empty(uint32_t firstPool, uint32_t endPool) {
    for (uint32_t pool = firstPool; pool < endPool; ++pool) {
        std::memset(rootSlot(pool, 0), 0, kRootTableBytes);
        uint8_t** table = stretches + firstStretch[pool];
        const uint64_t count = stretchesOf(lengthOf(pool));
        for (uint64_t k = 0; k < count; ++k)
            if (table[k] != nullptr) std::memset(table[k], 0, kStretchStride);
        nextFree[pool] = kRootTableBytes;
        phrases[pool] = 0;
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
    announcedEnd = nullptr;
    roomCheckedEnd = nullptr;
    stretches = nullptr;
    roots = nullptr;
}

void PoolArena::reportPoolFull(uint32_t pool) const {
    if (fullHandler != nullptr) fullHandler(fullContext, pool);
    Finish(kExitFailure);
}

}  // namespace grav
