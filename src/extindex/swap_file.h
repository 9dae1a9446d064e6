// extindex/swap_file.h: the swap file "Gravlinder_64bit.swp" of method Z and its node allocator.
// File layout:
//   | offset | bytes         | content                                                      |
//   | 0      | 13            | "GRAVLINDERISH", no terminator                               |
//   | 13     | 1             | 0x1A                                                         |
//   | 14     | size - 14     | 88-byte nodes placed back to back from offset 14, then zeros |
// The whole file is claimed at set-up and never grows. Every access names an absolute 64-bit
// offset. Four ways of reaching the bytes leave the same file; the first three give the same file
// at every moment:
//   * kMapped: a shared mapping of the whole file; an access is a memcpy. The file's blocks are
//     really allocated before it is mapped, so a full disk is found at set-up, never as a fault.
//   * kPositioned: pread/pwrite on the descriptor; used when the mapping cannot be made.
//   * kStream (a test seam: tests and benchmarks only): a buffered stdio stream positioned before
//     every access and zero-filled in 4 KiB writes. Far slower; kept so that the faster ways can
//     be measured and checked against it.
//   * kMemory, the run's way: the bytes are kept in a zero-filled block of memory (huge pages)
//     and written to the file, in large writes, when it is closed or when the process ends in
//     any other way than by a signal; until then the file holds the header and zeros. Ranges
//     that advanceNextFree skips are not written (the file holds their zeros already). A shared
//     mapping pays for the kernel's write-back of its dirty pages once they pass the kernel's
//     limits, over and over as nodes change; memory does not. When the memory the process may
//     still fill (util/available_memory.h, looked at after every 2 MiB of nodes) falls below
//     kMemoryFloorBytes, or is below it at set-up, the block is written out and the file mapped
//     in its place: the run goes on as kMapped.
// A failed set-up, positioning, read or write ends the run ("Can't write file" / "Can't read
// file", exit code 1).
// While the mapped file stays in the page cache, the kernel reads and maps it in large pieces,
// which is what makes the mapping fast. Once faults have to read the disk (the file no longer
// fits in memory), each such read-around would fetch many pages for one random node and push
// other nodes out of the cache; so from the first sign of it (a count of disk-reading faults,
// looked at after every 2 MiB of nodes) the mapping is advised for random access and a fault
// reads its own page only. Advice only: the bytes are the same either way.
// Invariants:
//   * 14 <= nextFree <= size; every byte from nextFree to the end of the file is zero;
//   * allocateNode never hands out a node that ends within one byte of the file's end: a node is
//     given only while more than 88 bytes remain.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/available_memory.h"

namespace grav {

inline constexpr const char* kSwapFileName = "Gravlinder_64bit.swp";
inline constexpr uint64_t kSwapHeaderBytes = 14;  // "GRAVLINDERISH" and 0x1A

// Node: 88 bytes, unaligned, little-endian.
//   | offset | bytes | field                                                      |
//   | 0      | 8     | child0: subtree of keys before key1; 0 none                |
//   | 8      | 8     | child1: keys between key1 and key2 (after key1 if no key2) |
//   | 16     | 8     | child2: keys after key2; meaningless when key2 is empty    |
//   | 24     | 32    | key1: phrase + NUL                                         |
//   | 56     | 32    | key2: phrase + NUL, or empty (first byte 0)                |
// Bytes of a key field after its NUL carry no meaning.
inline constexpr uint64_t kChild0 = 0, kChild1 = 8, kChild2 = 16;  // 8 bytes each
inline constexpr uint64_t kKey1 = 24, kKey2 = 56, kKeyBytes = 32, kSwapNodeBytes = 88;
static_assert(kKey2 + kKeyBytes == kSwapNodeBytes);

enum class SwapAccess : uint8_t {
    kMapped,
    kPositioned,
    kStream,  // test seam: never used by the tool
    kMemory,  // the tool's way
};

// kMemory moves to the file when less memory than this would remain available.
inline constexpr uint64_t kMemoryFloorBytes = uint64_t{1} << 30;

// Asks for the cache line holding `address` ahead of its use; never faults. An asm statement,
// because the compiler (GCC 12 here) drops builtin prefetches behind some branches as dead code,
// the look-ahead hints on the root table among them.
inline void PrefetchLine(const void* address) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
    __builtin_prefetch(address);
#endif
}

// How set-up claims the file's space. kStream writes its zeros in 4 KiB blocks for both kAllocate
// and kWriteZeros.
enum class SpaceClaim : uint8_t {
    kAllocate,    // the tool's way: fallocate; where the file system cannot, write zeros
    kWriteZeros,  // write the zeros in 1 MiB blocks
    kSparse,      // test seam: only set the size, for tests that place nodes far into a huge file
};

class SwapFile {
  public:
    // Called when a node is needed and 88 bytes or fewer remain. It must end the run; if it
    // returns, the run ends with exit code 1 all the same.
    using FullHandler = void (*)(void* context);

    SwapFile() = default;
    SwapFile(const SwapFile&) = delete;
    SwapFile& operator=(const SwapFile&) = delete;
    ~SwapFile();

    // Creates "Gravlinder_64bit.swp" in the working directory, or truncates it, after taking the
    // lock that keeps a second run in the same directory away (held until the process ends).
    // Returns false, with createFailure() saying why, when it cannot be created, when a symbolic
    // link stands in its place (never followed) or a file with other hard links ("has N hard
    // links"), or when another run holds it ("in use by another run (process PID)"); the file is
    // then left as it was.
    bool create(SwapAccess access);

    // Where create() makes the file: kSwapFileName (in the working directory) unless set before.
    // `path` must outlive the swap file.
    void setPath(const char* path) { path_ = path; }
    const char* createFailure() const { return createFailure_; }

    // Claims `sizeBytes` (at least 14) of zeros, writes the header and places nextFree at 14.
    // Ends the run when the space cannot be claimed or written; a claim that fails part of the way
    // gives back what it claimed first (the file is left as its 14-byte header).
    void format(uint64_t sizeBytes, SpaceClaim claim);

    void setFullHandler(FullHandler handler, void* context) {
        fullHandler_ = handler;
        fullContext_ = context;
    }

    // Offset of a fresh node, all zero bytes. Ends the run through the full handler when 88 bytes
    // or fewer remain.
    uint64_t allocateNode() {
        if (sizeBytes_ - nextFree_ <= kSwapNodeBytes) [[unlikely]]
            reportFull();
        const uint64_t node = nextFree_;
        nextFree_ += kSwapNodeBytes;
        if (nextFree_ >= pressureCheckAt_) [[unlikely]]
            checkCachePressure();
        return node;
    }

    // Counts the page faults of the process that had to read the disk; getrusage by default.
    using DiskFaultCounter = uint64_t (*)();
    // Tests stand in their own count.
    void setDiskFaultCounter(DiskFaultCounter counter) { diskFaults_ = counter; }
    // The memory the process may still fill (util/available_memory.h); AvailableMemoryBytes by
    // default. Tests stand in their own figure.
    void setMemoryProbe(MemoryProbe probe) { memoryProbe_ = probe; }
    // True once the mapping has been advised for random access.
    bool randomAccessAdvised() const { return randomAccess_; }

    // Whether accesses are copies from and to memory (kMemory, kMapped): those never end the run
    // and share no position, so several threads may read and write disjoint bytes at once while
    // no node is allocated. The other ways are for one thread: a positioned access that fails
    // ends the run, and the stream has one position.
    bool reachedThroughMemory() const { return map_ != nullptr; }

    // REQUIRES: offset + bytes <= size.
    void readAt(uint64_t offset, void* buffer, uint32_t bytes) {
        if (map_ != nullptr) [[likely]] {
            std::memcpy(buffer, map_ + offset, bytes);
            return;
        }
        readSlow(offset, buffer, bytes);
    }
    void writeAt(uint64_t offset, const void* buffer, uint32_t bytes) {
        if (map_ != nullptr) [[likely]] {
            std::memcpy(map_ + offset, buffer, bytes);
            return;
        }
        writeSlow(offset, buffer, bytes);
    }

    // Asks for the node at `offset` to be brought into the cache ahead of its use (mapped only).
    // An unaligned node spans two or three cache lines; the three hints cover them all.
    void prefetchNode(uint64_t offset) const {
        if (map_ != nullptr) {
            const uint8_t* const node = map_ + offset;
            PrefetchLine(node);
            PrefetchLine(node + kSwapNodeBytes / 2);
            PrefetchLine(node + kSwapNodeBytes - 1);
        }
    }

    // Little-endian 64-bit fields and single bytes.
    uint64_t readOffset(uint64_t offset) {
        uint64_t value;
        readAt(offset, &value, 8);
        return value;
    }
    void writeOffset(uint64_t offset, uint64_t value) { writeAt(offset, &value, 8); }
    uint8_t readByte(uint64_t offset) {
        uint8_t value;
        readAt(offset, &value, 1);
        return value;
    }
    void writeByte(uint64_t offset, uint8_t value) { writeAt(offset, &value, 1); }

    // Unmaps and closes the file, which stays on disk. Ends the run when the stream cannot be
    // written out.
    void close();

    uint64_t sizeBytes() const { return sizeBytes_; }
    uint64_t nextFree() const { return nextFree_; }
    // The way the bytes are reached now: kMapped falls back to kPositioned without a mapping.
    SwapAccess access() const { return access_; }

    // ---- Test seam: for tests and benchmarks, never called by the tool ----
    // Moves nextFree forward to `offset` (at most the size); the bytes skipped stay zero and are
    // never used. Lets tests place nodes beyond 4 GiB without storing millions of phrases. Nodes
    // that a forest hangs into its root table must stay on the grid 14 + 88k (see
    // extindex/external_forest.h), so a test that stores phrases afterwards names such an offset.
    void advanceNextFree(uint64_t offset);

    // kStream: hands buffered stream writes to the file, so that other readers see them (the
    // other ways write through at once). Ends the run when they cannot be written.
    void flush();

  private:
    [[noreturn]] void reportFull();
    // kMemory: moves to the file when memory runs short. kMapped: advises random access when
    // disk-reading faults have appeared since the mapping was made.
    void checkCachePressure();
    // Maps the file (kMapped); without a mapping, access falls back to kPositioned.
    void mapFile();
    // kMemory: writes the block out and maps the file over it.
    void moveToFile();
    // Writes the block's [0, nextFree) to the file, less the skipped ranges. False on a failed
    // write.
    bool writeBlock() const;
    // Ends kMemory without writing (the block has been written, or is given up).
    void releaseBlock();
    static void writeBlockAtExit();
    void readSlow(uint64_t offset, void* buffer, uint32_t bytes);
    void writeSlow(uint64_t offset, const void* buffer, uint32_t bytes);
    // False (errno set) when a write fails.
    bool claimByWriting(uint64_t sizeBytes);
    // Cuts the file back to its header and ends the run with the write failure.
    [[noreturn]] void failReservation();
    void formatStream(uint64_t sizeBytes, SpaceClaim claim);

    SwapAccess access_ = SwapAccess::kMapped;
    const char* path_ = kSwapFileName;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    uint8_t* map_ = nullptr;
    uint64_t sizeBytes_ = 0;
    uint64_t nextFree_ = kSwapHeaderBytes;
    uint64_t pressureCheckAt_ = UINT64_MAX;  // nextFree at which checkCachePressure runs next
    DiskFaultCounter diskFaults_ = nullptr;  // nullptr: the process's own count
    uint64_t diskFaultsAtMapping_ = 0;
    bool randomAccess_ = false;
    MemoryProbe memoryProbe_ = nullptr;  // nullptr: AvailableMemoryBytes
    uint64_t blockBytes_ = 0;            // kMemory: the size the block was obtained with
    // Ranges advanceNextFree skipped while in memory: never written, so not written out.
    static constexpr uint32_t kMaxSkips = 8;
    uint64_t skipFrom_[kMaxSkips] = {};
    uint64_t skipTo_[kMaxSkips] = {};
    uint32_t skips_ = 0;
    FullHandler fullHandler_ = nullptr;
    void* fullContext_ = nullptr;
    char createFailure_[64] = {};
};

}  // namespace grav
