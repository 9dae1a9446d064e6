// scan/piece_scan.h: the corpus cut into pieces that can be scanned side by side, and the scan of
// one piece.
// The planner reads the file list as the one-thread reader does and measures each named file
// (stat). Small files are grouped into pieces of at most kPieceBytes and kMostPieceFiles; a file
// larger than kPieceBytes gets pieces of its own, one read block each: [k x B, (k + 1) x B) with
// B = kReadBlockBytes. A piece of a large file that starts at k x B > 0 begins just after the first
// non-letter byte of that block (its border), and the piece before it scans on to that border, so
// that no word is cut; a block without a non-letter has no border, and the piece before scans on
// through it (the piece at that block is absorbed). Both sides read the same block to find the
// border; the joining checks that they agree.
// ScanPiece reads a piece's bytes exactly as the one-thread reader reads them: the same blocks at
// the same offsets, whole (so a file that fails to deliver a block fails at the same block), and
// one more byte after the last block of a file, which must not be there. It feeds them to a
// scanner in piece mode (scan/piece_record.h) and notes where files open and end.
// Failures are not reported here: the piece records the first one and stops, and the run ends
// with it only when every phrase before it has been stored (scan/piece_join.h).
// Invariants:
//   * pieces follow each other in list order without gaps or overlaps: every byte of every file
//     belongs to exactly one piece, and so does every word (by the byte that ends it);
//   * a piece that fails records everything before the failing read and nothing after it;
//   * nothing here prints, ends the run or changes the run's counters; ScanPiece may run on any
//     thread, one call per piece, each with its own result and scratch block.
#pragma once

#include <cstdint>
#include <vector>

#include "core/run_state.h"
#include "scan/file_list_reader.h"
#include "scan/piece_record.h"

namespace grav {

inline constexpr uint64_t kPieceBytes = kReadBlockBytes;
inline constexpr uint32_t kMostPieceFiles = 64;

// Failures a piece can end with, beside an errno value (> 0) and kNotRegularFile (-1).
inline constexpr int kReadShorter = -2;   // the file ended before its measured size
inline constexpr int kReadLonger = -3;    // it held more bytes than measured
inline constexpr int kReadChanged = -4;   // two reads of one block disagreed: it changed meanwhile
inline constexpr int kReadOverflow = -5;  // a piece's record arrays were too small (never expected)

struct PlannedFile {
    uint32_t name = 0;  // offset of its NUL-terminated name in PieceBatch::names
    uint64_t size = 0;  // as measured when it was planned
};

struct PiecePlan {
    uint32_t firstFile = 0;  // PieceBatch::files [firstFile, endFile)
    uint32_t endFile = 0;
    uint64_t from = 0;  // where it starts in its first file: 0, or k x kPieceBytes
    uint64_t to = 0;    // where it ends in its last file: its size, or (k + 1) x kPieceBytes
    // A name the planner refused (too long, missing, not a regular file): the piece is that
    // failure alone, at files [firstFile, firstFile + 1).
    int refused = 0;
    unsigned refusedMode = 0;
};

// Pieces planned together, with the names and sizes of their files.
struct PieceBatch {
    std::vector<char> names;
    std::vector<PlannedFile> files;
    std::vector<PiecePlan> pieces;
    const char* nameOf(uint32_t file) const { return names.data() + files[file].name; }
    void clear() {
        names.clear();
        files.clear();
        pieces.clear();
    }
};

class PiecePlanner {
  public:
    // Plans files [first, end) of run.fileList (numbered from 0 in list order); the names before
    // `first` are read past unchecked. REQUIRES: the list stands at its start.
    PiecePlanner(const RunState& run, uint64_t first = 0, uint64_t end = UINT64_MAX);

    // Replaces `batch` with the next pieces, at most `pieces` of them; false when no piece was
    // left. Planning stops for good after a refused name.
    bool plan(PieceBatch& batch, uint32_t pieces);

  private:
    uint32_t addFile(PieceBatch& batch, const char* name, uint64_t size);

    FileListNames names_;
    uint64_t number_ = 0;  // names read
    uint64_t end_;
    bool ended_ = false;
    // A name read but not yet placed in a piece (or a large file not yet planned to its end).
    bool pending_ = false;
    int pendingRefused_ = 0;
    unsigned pendingMode_ = 0;
    uint64_t pendingSize_ = 0;
    uint64_t pendingNext_ = 0;
    char pendingName_[kMaxNameBytes + 1] = {};
};

// Where a file opens or ends within a piece: the tape bytes, phrase records and LF bytes before.
struct FileMark {
    uint32_t file = 0;  // in the batch
    uint32_t words = 0;
    uint32_t phrases = 0;
    uint32_t lines = 0;
    bool ends = false;  // false: it opens (size line, counted); true: it ended (file end line)
};

struct PieceResult {
    PieceRecord record;
    std::vector<FileMark> marks;
    uint32_t lines = 0;  // LF bytes of the piece
    WindowWords window;  // at its end, when the head closed
    uint8_t buffer[32] = {};
    uint32_t valid = 0;  // leading bytes of `buffer` written after the head
    // A piece of a large file: where it started (its border) and where it ended, at the border
    // found in the block at endNominal (the file's size when it scanned to the file's end).
    bool absorbed = false;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t endNominal = 0;
    // The failure it ended with: 0 none; an errno value, kNotRegularFile or kRead* otherwise.
    int failure = 0;
    unsigned failureMode = 0;
    bool failedOpening = false;  // "Can't open file" rather than "Can't read file"
    uint32_t failedFile = 0;
};

// Phrase records and tape bytes enough for any piece.
inline constexpr uint32_t kPiecePhraseCapacity =
    static_cast<uint32_t>(kPieceBytes / 3) + 2 * kMostPieceFiles + 16;
inline constexpr uint32_t kPieceTapeCapacity =
    static_cast<uint32_t>(kPieceBytes) + 2 * kMostPieceFiles + 16;

// Scans piece `piece` of `batch` into `result`, whose record arrays the caller provides (of the
// capacities above); `block` is scratch of kReadBlockBytes.
void ScanPiece(const PieceBatch& batch, uint32_t piece, PieceResult& result, uint8_t* block);

}  // namespace grav
