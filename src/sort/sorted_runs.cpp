#include "sort/sorted_runs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sort/entry_table.h"
#include "sort/gather_block.h"
#include "sort/read_back.h"
#include "util/available_memory.h"
#include "util/gathered_writer.h"
#include "util/path_parts.h"
#include "util/zeroed_block.h"

namespace grav {

namespace {

// A piece's offsets are 4 bytes wide, so a piece stays well below 4 GiB, long lines included.
constexpr uint64_t kMaxPieceBytes = uint64_t{1} << 30;
constexpr uint64_t kMinPieceBytes = uint64_t{1} << 20;
// A piece takes about a third of the room: its bytes, and its table of 12 bytes a line, which for
// the lines of a word list (14 to 33 bytes) is at most about as large again.
constexpr uint64_t kRoomShareOfPiece = 3;
// The piece size when the room is not known (the whole list's memory was refused all the same).
constexpr uint64_t kPieceBytesUnknownRoom = uint64_t{256} << 20;

class RunMaker {
  public:
    RunMaker(int stagingFd, uint64_t size, const char* staging, const char* shown,
             SortMethod method, uint64_t room, uint64_t givenPieceBytes)
        : stagingFd_(stagingFd),
          size_(size),
          staging_(staging),
          shown_(shown),
          method_(method),
          room_(room),
          givenPieceBytes_(givenPieceBytes) {}
    ~RunMaker() {
        if (block_ != nullptr) UnmapZeroed(block_, blockMapBytes_);
        if (keys_ != nullptr) UnmapZeroed(keys_, tableMapBytes_);
    }
    RunMaker(const RunMaker&) = delete;
    RunMaker& operator=(const RunMaker&) = delete;

    RunsMade make(SortedRuns& out);

  private:
    // False, with out.error set, when the file cannot be made.
    bool makeTemporary(SortedRuns& out) {
        out.path = FolderPrefixOf(staging_) + ".gravlinder-sort.XXXXXX";
        out.fd = mkostemp(out.path.data(), O_CLOEXEC);
        if (out.fd < 0) {
            out.error = errno;
            return false;
        }
        // Nameless from here on: the file goes with the process however it ends.
        unlink(out.path.c_str());
        return true;
    }

    uint64_t pieceBytes() const {
        if (givenPieceBytes_ != 0) return givenPieceBytes_;
        if (room_ == kUnknownMemory) return kPieceBytesUnknownRoom;
        uint64_t bytes = room_ / kRoomShareOfPiece;
        if (bytes > kMaxPieceBytes) bytes = kMaxPieceBytes;
        if (bytes < kMinPieceBytes) bytes = kMinPieceBytes;
        return bytes;
    }

    // Maps a block for pieces of `capacity` bytes, giving back the one before; false when the
    // system refuses it.
    bool mapBlock(uint64_t capacity) {
        if (block_ != nullptr) UnmapZeroed(block_, blockMapBytes_);
        blockMapBytes_ = capacity + 1 + kBlockSlackBytes;
        block_ = static_cast<unsigned char*>(MapZeroed(blockMapBytes_, false));
        capacity_ = block_ != nullptr ? capacity : 0;
        return block_ != nullptr;
    }

    // A table of at least `count` entries; false when the system refuses it.
    bool mapTable(int64_t count) {
        const uint64_t slots = static_cast<uint64_t>(count) + 1;
        if (slots <= tableSlots_) return true;
        if (keys_ != nullptr) UnmapZeroed(keys_, tableMapBytes_);
        tableSlots_ = slots + slots / 4;
        tableMapBytes_ = tableSlots_ * (sizeof(uint64_t) + sizeof(uint32_t));
        keys_ = static_cast<uint64_t*>(MapZeroed(tableMapBytes_, false));
        if (keys_ == nullptr) tableSlots_ = 0;
        return keys_ != nullptr;
    }

    // After a refused block or table of pieces of `failed` bytes: a block for pieces half as
    // large, down to the smallest size; false when even that cannot be had.
    bool halvePieces(uint64_t failed) {
        for (;;) {
            if (failed / 2 < kMinPieceBytes && givenPieceBytes_ == 0) return false;
            if (failed / 2 == 0) return false;
            if (mapBlock(failed / 2)) return true;
            failed /= 2;
        }
    }

    // Where the piece read at the start of the block ends, short of the list's end: after the last
    // LF that ends a line that is not empty. 0 when there is none.
    uint64_t pieceEnd(uint64_t bytes) const {
        for (uint64_t at = bytes; at > 1; --at) {
            if (block_[at - 1] == '\n' && block_[at - 2] != '\n') return at;
        }
        return 0;
    }

    int stagingFd_;
    uint64_t size_;
    const char* staging_;
    const char* shown_;
    SortMethod method_;
    uint64_t room_;
    uint64_t givenPieceBytes_;  // 0: from the room

    unsigned char* block_ = nullptr;
    uint64_t blockMapBytes_ = 0;
    uint64_t capacity_ = 0;
    uint64_t* keys_ = nullptr;
    uint64_t tableSlots_ = 0;
    uint64_t tableMapBytes_ = 0;
};

RunsMade RunMaker::make(SortedRuns& out) {
    if (!makeTemporary(out)) return RunsMade::kUnwritable;
    GatheredWriter appender(out.fd, 0, GatherBlock(), kGatherBytes);
    if (!mapBlock(pieceBytes()) && !halvePieces(pieceBytes())) return RunsMade::kTooLarge;
    constexpr uint64_t kNoRest = UINT64_MAX;
    out.restBegin = kNoRest;
    LetterRuns letterRuns;
    uint64_t position = 0;
    while (position < size_) {
        uint64_t bytes = size_ - position;
        if (bytes > capacity_) bytes = capacity_;
        ReadBackAt(stagingFd_, block_, bytes, position, shown_, staging_);
        uint64_t end = bytes;
        if (position + bytes < size_) {
            end = pieceEnd(bytes);
            if (end == 0) {
                // No line that is not empty ends in the piece: try again twice as large.
                if (capacity_ >= UINT32_MAX / 2 || !mapBlock(capacity_ * 2))
                    return RunsMade::kTooLarge;
                continue;
            }
        }
        std::memset(block_ + end, 0, 1 + kBlockSlackBytes);
        const int64_t count = CountLines(block_, end);
        if (!mapTable(count)) {
            // Read the piece again, half as large (a line is never split: see above).
            if (!halvePieces(capacity_)) return RunsMade::kTooLarge;
            continue;
        }
        uint32_t* offsets = reinterpret_cast<uint32_t*>(keys_ + tableSlots_);
        PlaceTable(block_, end, keys_, offsets, count);
        out.lines += static_cast<uint64_t>(count);

        EntryTable piece;
        piece.block = block_;
        piece.blockBytes = end;
        piece.keys = keys_;
        piece.offsets = offsets;
        piece.count = count;
        const int64_t sorted = SortPiece(method_, piece, letterRuns);
        if (sorted > 0) {
            const uint64_t begin = appender.end();
            for (int64_t i = 0; i < sorted; ++i) {
                const char* entry = reinterpret_cast<const char*>(block_ + offsets[i]);
                const uint64_t length = std::strlen(entry);
                if (length > out.longestEntry) out.longestEntry = length;
                appender.put(entry, length + 1);
            }
            out.runs.push_back(SortedRuns::Run{begin, appender.end()});
        }
        // Entries past the grouping keep their order: finished lines, after the runs.
        if (sorted < count && out.restBegin == kNoRest) out.restBegin = appender.end();
        for (int64_t i = sorted; i < count; ++i) {
            const char* entry = reinterpret_cast<const char*>(block_ + offsets[i]);
            appender.putLine(entry, std::strlen(entry));
        }
        position += end;
        // A failed write ends the making before the next piece is read.
        if (appender.error() != 0) break;
    }
    appender.flush();
    out.error = appender.error();
    if (out.error != 0) return RunsMade::kUnwritable;
    out.bytes = appender.end();
    if (out.restBegin == kNoRest) out.restBegin = out.bytes;
    return RunsMade::kMade;
}

}  // namespace

RunsMade MakeSortedRuns(int stagingFd, uint64_t stagingBytes, const char* stagingPath,
                        const char* shown, SortMethod method, uint64_t roomBytes,
                        uint64_t pieceBytes, SortedRuns& out) {
    RunMaker maker(stagingFd, stagingBytes, stagingPath, shown, method, roomBytes, pieceBytes);
    return maker.make(out);
}

}  // namespace grav
