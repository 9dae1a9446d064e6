#include "sort/read_back.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "util/fatal.h"
#include "util/file64.h"
#include "util/zeroed_block.h"

namespace grav {

namespace {

// Reading back on a team of threads: the same block and table, in passes that split the block
// (reading, counting LFs, placing the line starts) or the entries (the NULs, the keys). The NULs
// go in after every line start is placed, and are found from the line starts, not from the block,
// so no pass reads a byte another one writes.
class SideBySideReadBack {
  public:
    SideBySideReadBack(WorkTeam& team, unsigned char* block, uint64_t size)
        : team_(team), block_(block), size_(size), pieces_(team.threads() * 4) {
        feeds_.assign(pieces_ + 1, 0);
    }

    // Reads the file into the block; false (errno set, 0 for an early end) when it cannot.
    bool read(int fd) {
        std::vector<int> errors(pieces_, 0);
        auto part = [&](uint32_t piece, uint32_t) {
            const uint64_t at = pieceStart(piece);
            errors[piece] = ReadAt(fd, block_ + at, pieceStart(piece + 1) - at, at);
        };
        team_.forEach(pieces_, part);
        for (const int error : errors) {
            if (error != 0) {
                errno = error < 0 ? 0 : error;
                return false;
            }
        }
        return true;
    }

    int64_t countLines() {
        auto part = [&](uint32_t piece, uint32_t) {
            feeds_[piece + 1] = CountLineFeeds(block_, pieceStart(piece), pieceStart(piece + 1));
        };
        team_.forEach(pieces_, part);
        for (uint32_t piece = 0; piece < pieces_; ++piece) feeds_[piece + 1] += feeds_[piece];
        const bool openLast = size_ > 0 && block_[size_ - 1] != '\n';
        return static_cast<int64_t>(feeds_[pieces_] + (openLast ? 1 : 0));
    }

    // PlaceEntries' result, and SortKey of every entry.
    template <typename Offset>
    void place(Offset* offsets, uint64_t* keys, int64_t count) {
        if (count == 0) return;
        offsets[0] = 0;
        auto starts = [&](uint32_t piece, uint32_t) {
            uint64_t line = feeds_[piece];  // the line the piece's first LF ends
            const uint64_t end = pieceStart(piece + 1);
            for (uint64_t at = pieceStart(piece); at < end; ++at) {
                if (block_[at] != '\n') continue;
                if (at + 1 < size_) offsets[line + 1] = static_cast<Offset>(at + 1);
                ++line;
            }
        };
        team_.forEach(pieces_, starts);
        const bool closedLast = block_[size_ - 1] == '\n';
        const uint32_t entryPieces = pieces_;
        auto nuls = [&](uint32_t piece, uint32_t) {
            const int64_t first = FirstEntryOfPiece(count, piece, entryPieces);
            const int64_t end = FirstEntryOfPiece(count, piece + 1, entryPieces);
            for (int64_t i = first; i < end; ++i) {
                // Where line i ends: its LF, or the end of the block for a last line without one.
                const uint64_t lineEnd = i + 1 < count ? offsets[i + 1] - uint64_t{1}
                                         : closedLast  ? size_ - 1
                                                       : size_;
                if (lineEnd > 0) block_[lineEnd - 1] = 0;
            }
        };
        team_.forEach(entryPieces, nuls);
        auto keysOf = [&](uint32_t piece, uint32_t) {
            const int64_t first = FirstEntryOfPiece(count, piece, entryPieces);
            const int64_t end = FirstEntryOfPiece(count, piece + 1, entryPieces);
            for (int64_t i = first; i < end; ++i) keys[i] = SortKey(block_ + offsets[i]);
        };
        team_.forEach(entryPieces, keysOf);
    }

  private:
    uint64_t pieceStart(uint32_t piece) const { return size_ * piece / pieces_; }

    WorkTeam& team_;
    unsigned char* block_;
    uint64_t size_;
    uint32_t pieces_;
    std::vector<uint64_t> feeds_;  // LFs before each piece
};

// The table of the block: the line starts, their NULs and keys, on the team or on this thread.
template <typename Offset>
void PlaceTableOf(unsigned char* block, uint64_t size, uint64_t* keys, Offset* offsets,
                  int64_t count, SideBySideReadBack* sideBySide) {
    if (sideBySide != nullptr) {
        sideBySide->place(offsets, keys, count);
        return;
    }
    PlaceTable(block, size, keys, offsets, count);
}

// ReadBack and ReadBackWithin.
// A refusal on the room figure: noted in `shortfall` when the caller takes it, else its line on
// stderr.
void ReportShortfall(RoomShortfall* shortfall, uint64_t leftBytes, uint64_t neededBytes) {
    if (shortfall == nullptr) {
        PrintMemoryLimit(leftBytes, neededBytes);
        return;
    }
    *shortfall = RoomShortfall{true, neededBytes, leftBytes};
}

int64_t ReadBackInto(const char* path, EntryTable& table, const char* shown, WorkTeam* team,
                     MemoryProbe probe, bool piecesLater, bool* wordsLineShown,
                     RoomShortfall* shortfall) {
    std::FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) FailOpenBack(shown, path);
    uint64_t size = 0;
    if (!MeasureSize(file, size)) FailReadBack(shown, path, LastReason());
    // One byte more than the file: a terminator after the last line whatever the file holds.
    const uint64_t blockMapBytes = size + 1 + kBlockSlackBytes;
    // The block is filled whole and the table nearly so: each is refused like a failed mapping
    // when the room is short of it, rather than left to the kernel's memory limit.
    uint64_t leftBytes = 0;
    if (!HasMemoryRoom(blockMapBytes, probe, &leftBytes)) {
        std::fclose(file);
        if (piecesLater) return kListExceedsMemory;
        std::fflush(stdout);
        ReportShortfall(shortfall, leftBytes, blockMapBytes);
        return -1;
    }
    unsigned char* block = static_cast<unsigned char*>(MapZeroed(blockMapBytes, true));
    if (block == nullptr) {
        std::fclose(file);
        return piecesLater ? kListExceedsMemory : -1;
    }
    std::printf("Allocated memory for words in MB: %lu\n",
                static_cast<unsigned long>(size / 1048576 + 1));
    if (wordsLineShown != nullptr) *wordsLineShown = true;
    std::unique_ptr<SideBySideReadBack> sideBySide;
    if (team != nullptr && team->threads() > 1)
        sideBySide = std::make_unique<SideBySideReadBack>(*team, block, size);
    if (sideBySide != nullptr) {
        if (!sideBySide->read(fileno(file))) FailReadBack(shown, path, ReasonOf(errno));
    } else if (std::fread(block, 1, size, file) != size) {
        FailReadBack(shown, path, std::ferror(file) != 0 ? LastReason() : nullptr);
    }
    std::fclose(file);
    block[size] = 0;

    const int64_t count =
        sideBySide != nullptr ? sideBySide->countLines() : CountLines(block, size);
    // One mapping for both arrays, keys first (8-byte aligned), with room for at least one entry
    // so that an empty list has a table too.
    const bool wide = NeedsWideOffsets(blockMapBytes);
    const uint64_t slots = static_cast<uint64_t>(count) + 1;
    const uint64_t tableMapBytes =
        slots * (sizeof(uint64_t) + (wide ? sizeof(uint64_t) : sizeof(uint32_t)));
    const bool room = HasMemoryRoom(tableMapBytes, probe, &leftBytes);
    uint64_t* keys = room ? static_cast<uint64_t*>(MapZeroed(tableMapBytes, true)) : nullptr;
    if (keys == nullptr) {
        if (piecesLater) {
            UnmapZeroed(block, blockMapBytes);
            return kListExceedsMemory;
        }
        std::printf("Gravlinder: Needed memory allocation denied!\n\n");
        if (!room) {
            std::fflush(stdout);
            ReportShortfall(shortfall, leftBytes, tableMapBytes);
        }
        return -1;
    }
    // The figure a table of 4-byte references would take, whatever an entry really occupies.
    std::printf("Allocated memory for pointers-to-words in MB: %lu\n",
                static_cast<unsigned long>(static_cast<uint64_t>(count) * 4 / 1048576 + 1));
    table = EntryTable{};
    if (wide) {
        table.wideOffsets = keys + slots;
        PlaceTableOf(block, size, keys, table.wideOffsets, count, sideBySide.get());
    } else {
        table.offsets = reinterpret_cast<uint32_t*>(keys + slots);
        PlaceTableOf(block, size, keys, table.offsets, count, sideBySide.get());
    }
    table.block = block;
    table.blockBytes = size;
    table.keys = keys;
    table.count = count;
    table.blockMapBytes = blockMapBytes;
    table.tableMapBytes = tableMapBytes;
    return count;
}

}  // namespace

int64_t ReadBack(const char* path, EntryTable& table, const char* shownAs, WorkTeam* team) {
    return ReadBackInto(path, table, shownAs != nullptr ? shownAs : path, team, nullptr, false,
                        nullptr, nullptr);
}

int64_t ReadBackWithin(const char* path, EntryTable& table, const char* shown, WorkTeam* team,
                       MemoryProbe probe, bool piecesLater, bool& wordsLineShown,
                       RoomShortfall& shortfall) {
    return ReadBackInto(path, table, shown, team, probe, piecesLater, &wordsLineShown, &shortfall);
}

void FailOpenBack(const char* shown, const char* path) {
    FailBecause(kExitReadBack, path, ReasonOf(errno), "Gravlinder: Can't open file %s \n", shown);
}

void FailReadBack(const char* shown, const char* path, const char* reason) {
    FailBecause(kExitReadBack, path, reason, "Gravlinder: Can't read file %s \n", shown);
}

void ReadBackAt(int fd, void* into, uint64_t bytes, uint64_t at, const char* shown,
                const char* path) {
    const int error = ReadAt(fd, into, bytes, at);
    if (error != 0) FailReadBack(shown, path, error < 0 ? nullptr : ReasonOf(error));
}

void ReleaseTable(EntryTable& table) {
    UnmapZeroed(table.block, table.blockMapBytes);
    UnmapZeroed(table.keys, table.tableMapBytes);
    table = EntryTable{};
}

}  // namespace grav
