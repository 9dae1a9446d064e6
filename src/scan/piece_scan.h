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
#include <deque>
#include <memory>
#include <vector>

#include "core/run_state.h"
#include "scan/decode_ahead.h"
#include "scan/file_list_reader.h"
#include "scan/piece_record.h"
#include "scan/text_decoder.h"

namespace grav {

inline constexpr uint64_t kPieceBytes = kReadBlockBytes;
inline constexpr uint32_t kMostPieceFiles = 64;

// Failures a piece can end with, beside an errno value (> 0) and kNotRegularFile (-1).
inline constexpr int kReadShorter = -2;   // the file ended before its measured size
inline constexpr int kReadLonger = -3;    // it held more bytes than measured
inline constexpr int kReadChanged = -4;   // two reads of one block disagreed: it changed meanwhile
inline constexpr int kReadOverflow = -5;  // a piece's record arrays were too small (never expected)
inline constexpr int kReadDecoding = -6;  // the decoder gave up (PiecePlan::ending says how)

struct PlannedFile {
    uint32_t name = 0;  // offset of its NUL-terminated name in PieceBatch::names
    uint64_t size = 0;  // as measured when it was planned
    bool compressed = false;
    uint64_t textBytes = 0;  // a compressed file's decoded bytes, in the batch where it ends
    // A compressed file whose whole text is segments [firstSegment, endSegment) of the batch,
    // scanned among small files, and how its stream ended.
    bool whole = false;
    uint32_t firstSegment = 0;
    uint32_t endSegment = 0;
    bool decodeFailed = false;
    int readFailure = 0;
    DecodeEnding ending;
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
    // A piece of a compressed file's decoded text: segments [firstSegment, endSegment) of the
    // batch, cut just after a non-letter (or at the text's end). It may open the file (its size
    // line), end it (its last word and file end line), or end with the decoder's failure after
    // its text. from and to are where its text came out on disk, for the share of the text read.
    bool decoded = false;
    bool opens = false;
    bool ends = false;
    bool decodeFailed = false;
    uint32_t firstSegment = 0;
    uint32_t endSegment = 0;
    int readFailure = 0;  // with decodeFailed: a read that failed (errno, kRead*), not the decoder
    DecodeEnding ending;
};

// Pieces planned together, with the names and sizes of their files, and the decoded text of
// their compressed files.
struct PieceBatch {
    std::vector<char> names;
    std::vector<PlannedFile> files;
    std::vector<PiecePlan> pieces;
    std::vector<uint8_t> text;
    std::vector<TextSegment> segments;
    const char* nameOf(uint32_t file) const { return names.data() + files[file].name; }
    void clear() {
        names.clear();
        files.clear();
        pieces.clear();
        text.clear();
        segments.clear();
    }
};

// A compressed file is told by the first bytes of the file (scan/text_decoder.h), which the
// planner reads when it reads the file's name. The planner reads names a little ahead, and gives
// each compressed file it meets to a decoding slot (scan/decode_ahead.h), so that several are
// decoded side by side while the batches before them are scanned; it takes each file's text in
// list order. A text of at most kPieceBytes is a small file and shares a piece with others; a
// longer one is cut into pieces of about kPieceBytes, each ending just after a non-letter, so that
// no word is cut. The text not yet in pieces when a batch is full starts the next batch.
class PiecePlanner {
  public:
    // Plans files [first, end) of run.fileList (numbered from 0 in list order); the names before
    // `first` are read past unchecked. `decoders`: the compressed files decoded at once (at
    // least 1). REQUIRES: the list stands at its start.
    PiecePlanner(const RunState& run, uint64_t first = 0, uint64_t end = UINT64_MAX,
                 uint32_t decoders = 1);
    ~PiecePlanner();
    PiecePlanner(const PiecePlanner&) = delete;
    PiecePlanner& operator=(const PiecePlanner&) = delete;

    // Replaces `batch` with the next pieces, at most `pieces` of them; false when no piece was
    // left. Planning stops for good after a refused name or a decoding failure.
    bool plan(PieceBatch& batch, uint32_t pieces);

    // The memory the planner's text may fill for a batch of `pieces`, and its decoding slots
    // beside their decoders' windows (which each decoder asks the room for).
    static uint64_t TextBytes(uint32_t pieces);
    static uint64_t DecoderBytes(uint32_t decoders);

  private:
    // A name read ahead, with what stat and the first bytes said. A compressed file of a format
    // this build decodes is open on fd, and decoded ahead once it has a ticket.
    struct Upcoming {
        char name[kMaxNameBytes + 1] = {};
        int refused = 0;
        unsigned mode = 0;
        uint64_t size = 0;
        Compression format = Compression::kNone;
        int fd = -1;
        DecodeAhead::Ticket ticket;
    };
    // Names read ahead: a few, and once a compressed file was met, enough to keep the decoding
    // slots busy through a batch of many small compressed files.
    static constexpr size_t kFewUpcoming = 64;
    static constexpr size_t kMostUpcoming = 4096;

    uint32_t addFile(PieceBatch& batch, const char* name, uint64_t size);
    // Reads names ahead and gives the compressed files free slots.
    void readAhead();
    // One more piece of the compressed file being decoded.
    void planDecoded(PieceBatch& batch);
    // Adds the compressed file being decoded, whose whole text the batch holds past cut_, as a
    // small file; returns its index in the batch.
    uint32_t placeWhole(PieceBatch& batch);
    // Appends the file's next text to the batch; notes the stream's end when it is over.
    void takeText(PieceBatch& batch);
    void failDecoding(int readFailure);
    void endDecoding();

    FileListNames names_;
    uint64_t number_ = 0;  // names read
    uint64_t end_;
    bool ended_ = false;
    bool listEnded_ = false;  // no name is left to read ahead
    bool compressedSeen_ = false;
    std::deque<Upcoming> upcoming_;
    // A name taken from upcoming_ but not yet placed in a piece (or a large file not yet planned
    // to its end).
    bool pending_ = false;
    int pendingRefused_ = 0;
    unsigned pendingMode_ = 0;
    uint64_t pendingSize_ = 0;
    uint64_t pendingNext_ = 0;
    Compression pendingFormat_ = Compression::kNone;
    DecodeAhead::Ticket pendingTicket_;
    int pendingFd_ = -1;
    char pendingName_[kMaxNameBytes + 1] = {};

    // The compressed file being cut into pieces: its name and size, its slot, its index in the
    // batch being planned, where its next piece starts on disk, and how its stream went.
    std::unique_ptr<DecodeAhead> ahead_;
    bool decoding_ = false;
    char decodeName_[kMaxNameBytes + 1] = {};
    uint64_t decodeSize_ = 0;
    Compression decodeFormat_ = Compression::kNone;
    DecodeAhead::Ticket decodeTicket_;
    uint32_t decodeFile_ = UINT32_MAX;
    bool opened_ = false;  // its first piece is planned
    uint64_t pieceFrom_ = 0;
    bool streamOver_ = false;
    bool streamFailed_ = false;
    int readFailure_ = 0;
    DecodeEnding ending_;
    uint64_t decodedBytes_ = 0;
    uint64_t cut_ = 0;         // batch text before it is in pieces
    uint64_t searched_ = 0;    // batch text before it has no border for the next piece
    uint32_t segmentCut_ = 0;  // the first segment of the next piece
    std::vector<uint8_t> carryText_;
    std::vector<TextSegment> carrySegments_;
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
