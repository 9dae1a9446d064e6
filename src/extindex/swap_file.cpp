#include "extindex/swap_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/available_memory.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/zeroed_block.h"

namespace grav {

namespace {

constexpr char kSwapHeader[kSwapHeaderBytes] = {'G', 'R', 'A', 'V', 'L', 'I', 'N',
                                                'D', 'E', 'R', 'I', 'S', 'H', 0x1A};
constexpr uint32_t kStreamBlockBytes = 4096;
constexpr uint32_t kZeroBlockBytes = 1 << 20;

// Nodes allocated between two looks at the count of disk-reading faults, and the count that shows
// the file has begun to leave the page cache (a stray fault or two is no sign of it).
constexpr uint64_t kPressureCheckBytes = uint64_t{2} << 20;
constexpr uint64_t kDiskFaultsBeforeRandom = 256;

uint64_t CountDiskFaults(SwapFile::DiskFaultCounter counter) {
    if (counter != nullptr) return counter();
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<uint64_t>(usage.ru_majflt);
}

// kMemory's block goes to the file in writes of this size.
constexpr uint64_t kWriteOutBytes = uint64_t{8} << 20;

// The swap file whose bytes are in memory and not yet in the file: written out if the process
// ends before it is closed.
SwapFile* gUnwrittenSwap = nullptr;

// Shared by every zero-filling write; never written.
const uint8_t gZeroBlock[kZeroBlockBytes] = {};

// The failed call's reason goes to stderr: call these right after it.
[[noreturn]] void FailSwapWrite() {
    FailBecause(kExitFailure, kSwapFileName, LastReason(),
                "\nGravlinder: Can't write file 'Gravlinder_64bit.swp'.\n");
}
[[noreturn]] void FailSwapRead() {
    FailBecause(kExitFailure, kSwapFileName, LastReason(),
                "\nGravlinder: Can't read file 'Gravlinder_64bit.swp'.\n");
}

// WriteAt with the failed write's reason in errno: false when the bytes could not all be written.
bool WriteSwapAt(int fd, const void* buffer, uint64_t bytes, uint64_t offset) {
    const int error = WriteAt(fd, buffer, bytes, offset);
    if (error != 0) errno = error;
    return error == 0;
}

void WriteSwapOrFail(int fd, const void* buffer, uint64_t bytes, uint64_t offset) {
    if (!WriteSwapAt(fd, buffer, bytes, offset)) FailSwapWrite();
}

void ReadSwapOrFail(int fd, void* buffer, uint64_t bytes, uint64_t offset) {
    const int error = ReadAt(fd, buffer, bytes, offset);
    if (error == 0) return;
    errno = error < 0 ? EIO : error;  // -1: the file ends before the bytes asked for
    FailSwapRead();
}

}  // namespace

SwapFile::~SwapFile() {
    if (access_ == SwapAccess::kMemory) {
        // Nothing can be reported from here: the file gets what can be written.
        writeBlock();
        releaseBlock();
    }
    if (map_ != nullptr) munmap(map_, sizeBytes_);
    if (fd_ >= 0) ::close(fd_);
    if (stream_ != nullptr) std::fclose(stream_);
}

bool SwapFile::create(SwapAccess access) {
    access_ = access;
    skips_ = 0;
    createFailure_[0] = '\0';
    // A symbolic link in the swap file's place is refused, not followed: truncating and filling
    // whatever it points to would destroy a file that is not ours.
    const int fd = ::open(path_, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        std::snprintf(createFailure_, sizeof createFailure_, "%s", std::strerror(errno));
        return false;
    }
    // Nor is a hard link: the same file under another name, which would be destroyed as well.
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_nlink > 1) {
        std::snprintf(createFailure_, sizeof createFailure_, "has %lu hard links",
                      static_cast<unsigned long>(info.st_nlink));
        ::close(fd);
        return false;
    }
    // One run at a time in a directory: the lock is held until the process ends, and taken
    // before the file is changed. It is taken both ways a program may ask (flock, and a POSIX
    // record lock, which also names the process that holds it).
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_SETLK, &whole) != 0) {
        struct flock holder = {};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
            std::snprintf(createFailure_, sizeof createFailure_,
                          "in use by another run (process %ld)", static_cast<long>(holder.l_pid));
        } else {
            std::snprintf(createFailure_, sizeof createFailure_, "in use by another run");
        }
        ::close(fd);
        return false;
    }
    if (ftruncate(fd, 0) != 0) {
        std::snprintf(createFailure_, sizeof createFailure_, "%s", std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (access == SwapAccess::kStream) {
        stream_ = fdopen(fd, "wb+");
        if (stream_ == nullptr) ::close(fd);
        return stream_ != nullptr;
    }
    fd_ = fd;
    return true;
}

void SwapFile::format(uint64_t sizeBytes, SpaceClaim claim) {
    sizeBytes_ = sizeBytes;
    nextFree_ = kSwapHeaderBytes;
    if (sizeBytes > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        FailSwapWrite();
    }
    if (access_ == SwapAccess::kStream) {
        formatStream(sizeBytes, claim);
        return;
    }
    switch (claim) {
        case SpaceClaim::kAllocate: {
            // The blocks are reserved and read as zeros; nothing is written.
            int result;
            do {
                result = fallocate(fd_, 0, 0, static_cast<off_t>(sizeBytes));
            } while (result != 0 && errno == EINTR);
            if (result == 0) break;
            if (errno != EOPNOTSUPP && errno != ENOSYS) failReservation();
            if (!claimByWriting(sizeBytes)) failReservation();
            break;
        }
        case SpaceClaim::kWriteZeros:
            if (!claimByWriting(sizeBytes)) failReservation();
            break;
        case SpaceClaim::kSparse:
            if (ftruncate(fd_, static_cast<off_t>(sizeBytes)) != 0) FailSwapWrite();
            break;
    }
    WriteSwapOrFail(fd_, kSwapHeader, kSwapHeaderBytes, 0);
    if (access_ == SwapAccess::kMemory) {
        // Without the exit handler a failing run would leave its nodes unwritten: the file then.
        static const bool exitWrites = std::atexit(&SwapFile::writeBlockAtExit) == 0;
        void* block = nullptr;
        if (exitWrites && MemoryRoomOf(memoryProbe_) >= kMemoryFloorBytes)
            block = MapZeroed(sizeBytes, true);
        if (block == nullptr) {
            access_ = SwapAccess::kMapped;  // no room in memory: the file itself from the start
        } else {
            map_ = static_cast<uint8_t*>(block);
            blockBytes_ = sizeBytes;
            std::memcpy(map_, kSwapHeader, kSwapHeaderBytes);
            pressureCheckAt_ = nextFree_ + kPressureCheckBytes;
            gUnwrittenSwap = this;
            return;
        }
    }
    if (access_ == SwapAccess::kMapped) mapFile();
}

void SwapFile::mapFile() {
    void* map = mmap(nullptr, sizeBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
        access_ = SwapAccess::kPositioned;  // same bytes, one system call per access
        map_ = nullptr;
        pressureCheckAt_ = UINT64_MAX;
        return;
    }
    access_ = SwapAccess::kMapped;
    map_ = static_cast<uint8_t*>(map);
    diskFaultsAtMapping_ = CountDiskFaults(diskFaults_);
    pressureCheckAt_ = nextFree_ + kPressureCheckBytes;
}

bool SwapFile::writeBlock() const {
    uint64_t at = 0;
    while (at < nextFree_) {
        uint64_t end = at + kWriteOutBytes < nextFree_ ? at + kWriteOutBytes : nextFree_;
        // A piece within a skipped range is zero in the block and in the file.
        bool skipped = false;
        for (uint32_t k = 0; k < skips_ && !skipped; ++k) {
            if (at >= skipFrom_[k] && at < skipTo_[k]) {
                skipped = true;
                end = skipTo_[k] < nextFree_ ? skipTo_[k] : nextFree_;
            } else if (skipFrom_[k] > at && skipFrom_[k] < end) {
                end = skipFrom_[k];
            }
        }
        if (!skipped && !WriteSwapAt(fd_, map_ + at, end - at, at)) return false;
        at = end;
    }
    return true;
}

void SwapFile::releaseBlock() {
    if (gUnwrittenSwap == this) gUnwrittenSwap = nullptr;
    UnmapZeroed(map_, blockBytes_);
    map_ = nullptr;
    blockBytes_ = 0;
}

void SwapFile::moveToFile() {
    const bool written = writeBlock();
    releaseBlock();
    if (!written) FailSwapWrite();
    mapFile();
}

void SwapFile::writeBlockAtExit() {
    SwapFile* const file = gUnwrittenSwap;
    if (file == nullptr) return;
    const bool written = file->writeBlock();
    // Written once: the file's destructor, which also runs at exit, has nothing left to write.
    file->releaseBlock();
    file->access_ = SwapAccess::kPositioned;
    if (written) return;
    // The run is ending already; its swap file is incomplete, which must not pass for success.
    const char* reason = LastReason();
    std::printf("\nGravlinder: Can't write file 'Gravlinder_64bit.swp'.\n");
    std::fflush(nullptr);
    PrintReason(kSwapFileName, reason);
    std::_Exit(kExitFailure);
}

bool SwapFile::claimByWriting(uint64_t sizeBytes) {
    for (uint64_t offset = 0; offset < sizeBytes; offset += kZeroBlockBytes) {
        const uint64_t left = sizeBytes - offset;
        if (!WriteSwapAt(fd_, gZeroBlock, left < kZeroBlockBytes ? left : kZeroBlockBytes, offset))
            return false;
    }
    return true;
}

// A reservation that failed part of the way (a full disk keeps the blocks fallocate or the zeros
// did claim) gives its space back before the run ends: the file is cut to its header, so that a
// failed run does not leave the file system full for every other program.
void SwapFile::failReservation() {
    const int error = errno;  // the reason of the failed claim, reported below
    if (ftruncate(fd_, 0) == 0) WriteSwapAt(fd_, kSwapHeader, kSwapHeaderBytes, 0);
    errno = error;
    FailSwapWrite();
}

// Set-up through the stream: 4 KiB blocks of zeros, then single zero bytes, then the header.
// Buffered writes may only fail when the stream is flushed, so it is flushed and checked last.
void SwapFile::formatStream(uint64_t sizeBytes, SpaceClaim claim) {
    if (claim == SpaceClaim::kSparse) {
        if (ftruncate(fileno(stream_), static_cast<off_t>(sizeBytes)) != 0) FailSwapWrite();
    } else {
        if (!SeekTo(stream_, 0)) FailSwapWrite();
        for (uint64_t block = sizeBytes / kStreamBlockBytes; block != 0; --block) {
            if (std::fwrite(gZeroBlock, 1, kStreamBlockBytes, stream_) != kStreamBlockBytes)
                FailSwapWrite();
        }
        for (uint64_t single = sizeBytes % kStreamBlockBytes; single != 0; --single) {
            if (std::fwrite(gZeroBlock, 1, 1, stream_) != 1) FailSwapWrite();
        }
    }
    if (!SeekTo(stream_, 0)) FailSwapWrite();
    if (std::fwrite(kSwapHeader, 1, kSwapHeaderBytes - 1, stream_) != kSwapHeaderBytes - 1)
        FailSwapWrite();
    if (std::fwrite(kSwapHeader + kSwapHeaderBytes - 1, 1, 1, stream_) != 1) FailSwapWrite();
    if (!SeekTo(stream_, kSwapHeaderBytes) || std::fflush(stream_) != 0) FailSwapWrite();
}

void SwapFile::reportFull() {
    if (fullHandler_ != nullptr) fullHandler_(fullContext_);
    Finish(kExitFailure);
}

void SwapFile::checkCachePressure() {
    pressureCheckAt_ = nextFree_ + kPressureCheckBytes;
    if (access_ == SwapAccess::kMemory) {
        if (MemoryRoomOf(memoryProbe_) < kMemoryFloorBytes) moveToFile();
        return;
    }
    if (map_ == nullptr) return;
    if (CountDiskFaults(diskFaults_) - diskFaultsAtMapping_ < kDiskFaultsBeforeRandom) return;
    // Only advice: if the kernel refuses it, the mapping works as before.
    madvise(map_, sizeBytes_, MADV_RANDOM);
    randomAccess_ = true;
    pressureCheckAt_ = UINT64_MAX;
}

void SwapFile::readSlow(uint64_t offset, void* buffer, uint32_t bytes) {
    if (access_ == SwapAccess::kPositioned) {
        ReadSwapOrFail(fd_, buffer, bytes, offset);
        return;
    }
    errno = 0;  // a read that stops at the file's end leaves none of its own
    if (!SeekTo(stream_, offset) || std::fread(buffer, 1, bytes, stream_) != bytes) FailSwapRead();
}

void SwapFile::writeSlow(uint64_t offset, const void* buffer, uint32_t bytes) {
    if (access_ == SwapAccess::kPositioned) {
        WriteSwapOrFail(fd_, buffer, bytes, offset);
        return;
    }
    if (!SeekTo(stream_, offset) || std::fwrite(buffer, 1, bytes, stream_) != bytes)
        FailSwapWrite();
}

void SwapFile::advanceNextFree(uint64_t offset) {
    if (offset <= nextFree_ || offset > sizeBytes_) return;
    if (access_ == SwapAccess::kMemory && skips_ < kMaxSkips) {
        skipFrom_[skips_] = nextFree_;
        skipTo_[skips_] = offset;
        ++skips_;
    }
    nextFree_ = offset;
}

void SwapFile::flush() {
    if (stream_ != nullptr && std::fflush(stream_) != 0) FailSwapWrite();
}

void SwapFile::close() {
    if (access_ == SwapAccess::kMemory) {
        const bool written = writeBlock();
        releaseBlock();
        access_ = SwapAccess::kPositioned;  // the bytes are in the file now
        if (!written) FailSwapWrite();
    }
    if (map_ != nullptr) {
        munmap(map_, sizeBytes_);
        map_ = nullptr;
    }
    if (fd_ >= 0) {
        const int result = ::close(fd_);
        fd_ = -1;
        if (result != 0) FailSwapWrite();
    }
    if (stream_ != nullptr) {
        const int result = std::fclose(stream_);
        stream_ = nullptr;
        if (result != 0) FailSwapWrite();
    }
}

}  // namespace grav
