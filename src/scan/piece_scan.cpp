#include "scan/piece_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "scan/decode_ahead.h"
#include "scan/phrase_scanner.h"
#include "util/available_memory.h"
#include "util/file64.h"

namespace grav {

namespace {

PiecePlan PlanOf(uint32_t firstFile, uint32_t endFile, uint64_t from, uint64_t to, int refused,
                 unsigned refusedMode) {
    PiecePlan plan;
    plan.firstFile = firstFile;
    plan.endFile = endFile;
    plan.from = from;
    plan.to = to;
    plan.refused = refused;
    plan.refusedMode = refusedMode;
    return plan;
}

}  // namespace

PiecePlanner::PiecePlanner(const RunState& run, uint64_t first, uint64_t end, uint32_t decoders)
    : names_(run.fileList, run.fileListSize), end_(end), ahead_(new DecodeAhead(decoders)) {
    while (number_ < first && names_.next() != nullptr) ++number_;
}

PiecePlanner::~PiecePlanner() {
    // The files read ahead that no slot took (the slots close theirs).
    for (const Upcoming& next : upcoming_)
        if (next.fd >= 0 && next.ticket.slot < 0) close(next.fd);  // opened for reading only
    if (pending_ && pendingFd_ >= 0 && pendingTicket_.slot < 0 && !decoding_) close(pendingFd_);
}

uint64_t PiecePlanner::TextBytes(uint32_t pieces) {
    // Each piece's text with its border, and the text carried to the next batch.
    return (uint64_t{pieces} + 2) * kPieceBytes + DecodeAhead::kChunkBytes;
}

uint64_t PiecePlanner::DecoderBytes(uint32_t decoders) {
    return uint64_t{decoders == 0 ? 1 : decoders} * DecodeAhead::SlotBytes();
}

void PiecePlanner::readAhead() {
    // Slots go to the compressed files in list order, so that the first of them always has one.
    for (Upcoming& next : upcoming_) {
        if (next.fd < 0 || next.ticket.slot >= 0) continue;
        if (!ahead_->hasRoom()) return;
        next.ticket = ahead_->begin(next.name, next.size, next.format, next.fd);
    }
    // Names are read ahead while a slot is free for the next compressed one, and at least one.
    while (!listEnded_ && number_ < end_ &&
           (upcoming_.empty() ||
            (upcoming_.size() < (compressedSeen_ ? kMostUpcoming : kFewUpcoming) &&
             ahead_->hasRoom()))) {
        const char* name = names_.next();
        if (name == nullptr) {
            listEnded_ = true;
            break;
        }
        ++number_;
        Upcoming next;
        std::memcpy(next.name, name, std::strlen(name) + 1);
        struct stat info;
        if (names_.tooLong()) {
            next.refused = ENAMETOOLONG;
        } else if (stat(name, &info) != 0) {
            next.refused = errno;
        } else if (!S_ISREG(info.st_mode)) {
            next.refused = kNotRegularFile;
            next.mode = static_cast<unsigned>(info.st_mode);
        } else {
            next.size = static_cast<uint64_t>(info.st_size);
            next.format = FormatOfFile(name, next.size, &next.fd);
            if (next.fd >= 0) compressedSeen_ = true;
            if (next.fd >= 0 && ahead_->hasRoom())
                next.ticket = ahead_->begin(name, next.size, next.format, next.fd);
        }
        upcoming_.push_back(next);
        // The scan ends at a refused name: nothing after it is looked at.
        if (next.refused != 0) listEnded_ = true;
    }
}

void PiecePlanner::takeText(PieceBatch& batch) {
    std::vector<uint8_t>& text = batch.text;
    if (text.size() + DecodeAhead::kChunkBytes + kDecoderBlockBytes > text.capacity()) {
        // Text that grows the batch past what it held before (no border for long): only where the
        // room has it.
        const uint64_t wanted = (text.size() + DecodeAhead::kChunkBytes + kDecoderBlockBytes) * 2;
        uint64_t left = 0;
        if (!HasMemoryRoom(wanted - text.capacity(), nullptr, &left)) {
            ending_ = DecodeEnding{};
            ending_.format = decodeFormat_;
            ending_.status = TextDecoder::Status::kNoMemory;
            ending_.roomShort = true;
            ending_.refusedBytes = wanted - text.capacity();
            ending_.roomLeftBytes = left;
            failDecoding(0);
            return;
        }
        text.reserve(wanted);
    }
    if (ahead_->take(decodeTicket_, text, batch.segments)) return;
    const DecodeEnd& end = ahead_->end(decodeTicket_);
    streamOver_ = true;
    streamFailed_ = end.failed;
    readFailure_ = end.readFailure;
    if (end.failed && end.readFailure == 0) ending_ = end.ending;
    decodedBytes_ = end.decodedBytes;
}

void PiecePlanner::failDecoding(int readFailure) {
    streamOver_ = true;
    streamFailed_ = true;
    readFailure_ = readFailure;
}

void PiecePlanner::endDecoding() {
    decoding_ = false;
    if (decodeTicket_.slot >= 0) ahead_->release(decodeTicket_);
    decodeTicket_ = DecodeAhead::Ticket{};
}

uint32_t PiecePlanner::placeWhole(PieceBatch& batch) {
    const uint32_t file = addFile(batch, decodeName_, decodeSize_);
    PlannedFile& planned = batch.files[file];
    planned.compressed = true;
    planned.whole = true;
    planned.firstSegment = segmentCut_;
    planned.endSegment = static_cast<uint32_t>(batch.segments.size());
    planned.decodeFailed = streamFailed_;
    planned.readFailure = readFailure_;
    planned.ending = ending_;
    planned.textBytes = decodedBytes_;
    cut_ = batch.text.size();
    searched_ = cut_;
    segmentCut_ = planned.endSegment;
    endDecoding();
    if (planned.decodeFailed) ended_ = true;  // nothing after it is planned
    return file;
}

void PiecePlanner::planDecoded(PieceBatch& batch) {
    if (decodeFile_ == UINT32_MAX) {
        decodeFile_ = addFile(batch, decodeName_, decodeSize_);
        batch.files[decodeFile_].compressed = true;
    }
    // The piece ends just after the first non-letter at or past kPieceBytes of its text.
    uint64_t end = 0;
    bool found = false;
    for (;;) {
        const uint64_t have = batch.text.size();
        uint64_t at = searched_ > cut_ + kPieceBytes - 1 ? searched_ : cut_ + kPieceBytes - 1;
        const uint8_t* text = batch.text.data();
        while (at < have && IsLetterByte(text[at])) ++at;
        if (at < have) {
            end = at + 1;
            found = true;
            break;
        }
        if (have > searched_) searched_ = have;
        if (streamOver_) break;
        takeText(batch);
    }
    if (!found) end = batch.text.size();
    // The segment the cut falls in is split there.
    std::vector<TextSegment>& segments = batch.segments;
    uint32_t endSegment = segmentCut_;
    while (endSegment < segments.size() && segments[endSegment].offset < end) {
        TextSegment& segment = segments[endSegment];
        if (segment.offset + segment.bytes > end) {
            const TextSegment rest{end, segment.offset + segment.bytes - end, segment.blockEnd};
            segment.bytes = end - segment.offset;
            segments.insert(segments.begin() + endSegment + 1, rest);
        }
        ++endSegment;
    }
    PiecePlan plan = PlanOf(decodeFile_, decodeFile_ + 1, pieceFrom_, pieceFrom_, 0, 0);
    plan.decoded = true;
    plan.opens = !opened_;
    opened_ = true;
    plan.firstSegment = segmentCut_;
    plan.endSegment = endSegment;
    if (endSegment > segmentCut_) plan.to = segments[endSegment - 1].blockEnd;
    if (!found) {
        // The stream is over: this piece takes the rest of its text, and its ending.
        plan.decodeFailed = streamFailed_;
        plan.ends = !streamFailed_;
        plan.readFailure = readFailure_;
        plan.ending = ending_;
        if (plan.ends) {
            plan.to = decodeSize_;
            batch.files[decodeFile_].textBytes = decodedBytes_;
        }
        endDecoding();
        if (plan.decodeFailed) ended_ = true;  // nothing after it is planned
    }
    pieceFrom_ = plan.to;
    batch.pieces.push_back(plan);
    cut_ = end;
    searched_ = end;
    segmentCut_ = endSegment;
}

uint32_t PiecePlanner::addFile(PieceBatch& batch, const char* name, uint64_t size) {
    const size_t length = std::strlen(name);
    const auto offset = static_cast<uint32_t>(batch.names.size());
    batch.names.insert(batch.names.end(), name, name + length + 1);
    PlannedFile file;
    file.name = offset;
    file.size = size;
    batch.files.push_back(file);
    return static_cast<uint32_t>(batch.files.size() - 1);
}

bool PiecePlanner::plan(PieceBatch& batch, uint32_t pieces) {
    batch.clear();
    // Decoded text not yet in pieces begins this batch.
    // (Copied: each batch keeps its own text's memory from one plan to the next.)
    if (batch.text.capacity() < TextBytes(pieces)) batch.text.reserve(TextBytes(pieces));
    batch.text.assign(carryText_.begin(), carryText_.end());
    batch.segments.assign(carrySegments_.begin(), carrySegments_.end());
    carryText_.clear();
    carrySegments_.clear();
    cut_ = 0;
    searched_ = 0;
    segmentCut_ = 0;
    decodeFile_ = UINT32_MAX;
    bool smallOpen = false;  // the last piece takes more small files
    uint64_t smallBytes = 0;
    for (;;) {
        if (decoding_) {
            if (!opened_) {
                // A file whose whole text fits a piece is a small file like any other.
                while (!streamOver_ && batch.text.size() - cut_ <= kPieceBytes) takeText(batch);
                if (streamOver_ && batch.text.size() - cut_ <= kPieceBytes) {
                    const uint64_t textSize = batch.text.size() - cut_;
                    if (smallOpen && smallBytes + textSize <= kPieceBytes &&
                        batch.pieces.back().endFile - batch.pieces.back().firstFile <
                            kMostPieceFiles) {
                        const uint32_t file = placeWhole(batch);
                        batch.pieces.back().endFile = file + 1;
                        batch.pieces.back().to = decodeSize_;
                        smallBytes += textSize;
                        continue;
                    }
                    if (batch.pieces.size() == pieces) break;
                    const uint32_t file = placeWhole(batch);
                    batch.pieces.push_back(PlanOf(file, file + 1, 0, decodeSize_, 0, 0));
                    smallOpen = true;
                    smallBytes = textSize;
                    continue;
                }
            }
            if (batch.pieces.size() == pieces) break;
            planDecoded(batch);
            smallOpen = false;
            continue;
        }
        if (!pending_) {
            if (ended_) break;
            readAhead();
            if (upcoming_.empty()) break;
            const Upcoming& next = upcoming_.front();
            pendingRefused_ = next.refused;
            pendingMode_ = next.mode;
            pendingSize_ = next.size;
            pendingNext_ = 0;
            pendingFormat_ = next.format;
            pendingTicket_ = next.ticket;
            pendingFd_ = next.fd;
            std::memcpy(pendingName_, next.name, sizeof pendingName_);
            upcoming_.pop_front();
            pending_ = true;
        }
        const bool full = batch.pieces.size() == pieces;
        if (pendingFormat_ != Compression::kNone) {
            // The file's text is decoded in its slot and cut here, piece by piece.
            std::memcpy(decodeName_, pendingName_, sizeof decodeName_);
            decodeSize_ = pendingSize_;
            decodeFormat_ = pendingFormat_;
            pendingFormat_ = Compression::kNone;
            pending_ = false;
            decoding_ = true;
            decodeFile_ = UINT32_MAX;
            opened_ = false;
            pieceFrom_ = 0;
            streamOver_ = false;
            streamFailed_ = false;
            readFailure_ = 0;
            ending_ = DecodeEnding{};
            decodedBytes_ = 0;
            decodeTicket_ = pendingTicket_;
            if (!CompressionBuilt(decodeFormat_)) {
                ending_ = MissingEnding(decodeFormat_);
                failDecoding(0);
            } else if (decodeTicket_.slot < 0) {
                // Read ahead when no slot had room: it is the first compressed file ahead, and
                // every slot has room by now.
                decodeTicket_ = ahead_->begin(decodeName_, decodeSize_, decodeFormat_, pendingFd_);
            }
            continue;
        }
        if (pendingRefused_ != 0) {
            // The scan ends at this name: nothing after it is planned.
            if (full) break;
            const uint32_t file = addFile(batch, pendingName_, 0);
            batch.pieces.push_back(PlanOf(file, file + 1, 0, 0, pendingRefused_, pendingMode_));
            pending_ = false;
            ended_ = true;
            break;
        }
        if (pendingSize_ > kPieceBytes) {
            if (full) break;
            const uint32_t file = addFile(batch, pendingName_, pendingSize_);
            const uint64_t to = pendingSize_ - pendingNext_ > kPieceBytes
                                    ? pendingNext_ + kPieceBytes
                                    : pendingSize_;
            batch.pieces.push_back(PlanOf(file, file + 1, pendingNext_, to, 0, 0));
            pendingNext_ = to;
            pending_ = to < pendingSize_;
            smallOpen = false;
            continue;
        }
        if (smallOpen && smallBytes + pendingSize_ <= kPieceBytes &&
            batch.pieces.back().endFile - batch.pieces.back().firstFile < kMostPieceFiles) {
            const uint32_t file = addFile(batch, pendingName_, pendingSize_);
            batch.pieces.back().endFile = file + 1;
            batch.pieces.back().to = pendingSize_;
            smallBytes += pendingSize_;
            pending_ = false;
            continue;
        }
        if (full) break;
        const uint32_t file = addFile(batch, pendingName_, pendingSize_);
        batch.pieces.push_back(PlanOf(file, file + 1, 0, pendingSize_, 0, 0));
        smallOpen = true;
        smallBytes = pendingSize_;
        pending_ = false;
    }
    if (batch.text.size() > cut_) {
        // The text past the last piece goes on with the next batch.
        carryText_.assign(batch.text.begin() + static_cast<std::ptrdiff_t>(cut_), batch.text.end());
        for (uint32_t k = segmentCut_; k < batch.segments.size(); ++k) {
            TextSegment segment = batch.segments[k];
            segment.offset -= cut_;
            carrySegments_.push_back(segment);
        }
    }
    return !batch.pieces.empty();
}

namespace {

// Reads the one-thread reader's block at `offset` of a file of `size`: the whole block, or the rest
// of the file when no more than a block is left. Returns 0 or the failure.
int ReadBlock(int fd, uint8_t* block, uint64_t offset, uint64_t size, uint64_t& count) {
    count = size - offset > kReadBlockBytes ? kReadBlockBytes : size - offset;
    const int read = ReadAt(fd, block, count, offset);
    return read == -1 ? kReadShorter : read;
}

// The first non-letter byte of a block, or `count` when there is none.
uint64_t FirstNonLetter(const uint8_t* block, uint64_t count) {
    uint64_t at = 0;
    while (at < count && IsLetterByte(block[at])) ++at;
    return at;
}

class PieceScan {
  public:
    PieceScan(const PieceBatch& batch, const PiecePlan& plan, PieceResult& result, uint8_t* block)
        : batch_(batch),
          plan_(plan),
          result_(result),
          block_(block),
          scanner_(run_, &result.record) {}

    void run() {
        if (plan_.decoded) {
            scanDecoded();
            finish();
            return;
        }
        if (plan_.refused != 0) {
            fail(plan_.firstFile, plan_.refused, plan_.refusedMode, true);
            return;
        }
        for (uint32_t file = plan_.firstFile; file < plan_.endFile; ++file) {
            if (batch_.files[file].whole) {
                if (!scanWhole(file)) break;
                continue;
            }
            const uint64_t from = file == plan_.firstFile ? plan_.from : 0;
            const uint64_t to = file + 1 == plan_.endFile ? plan_.to : batch_.files[file].size;
            if (!scanFile(file, from, to)) break;
        }
        finish();
    }

  private:
    void mark(uint32_t file, bool ends) {
        result_.marks.push_back(FileMark{file, result_.record.words, result_.record.phraseCount,
                                         static_cast<uint32_t>(run_.lineCount), ends});
    }

    void fail(uint32_t file, int failure, unsigned mode, bool opening) {
        result_.failure = failure;
        result_.failureMode = mode;
        result_.failedOpening = opening;
        result_.failedFile = file;
    }

    // The reader's block at `position` into block_; false, the failure noted, when it fails.
    bool readBlock(int fd, uint32_t file, uint64_t position, uint64_t size, uint64_t& count) {
        const int read = ReadBlock(fd, block_, position, size, count);
        if (read == 0) return true;
        fail(file, read, 0, false);
        return false;
    }

    void feed(const uint8_t* bytes, uint64_t count, uint64_t position, uint64_t size) {
        if (count > 0) scanner_.feedBlock(bytes, count, position, size);
    }

    // Scans [from, to) of a file and, when it ends the piece inside the file, on to the next
    // border. False when the piece ends here (a failure, or absorbed).
    bool scanFile(uint32_t file, uint64_t from, uint64_t to) {
        const char* name = batch_.nameOf(file);
        const uint64_t size = batch_.files[file].size;
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail(file, errno, 0, true);
            return false;
        }
        const bool ok = scanOpen(fd, file, from, to, size);
        close(fd);  // opened for reading only
        return ok;
    }

    bool scanOpen(int fd, uint32_t file, uint64_t from, uint64_t to, uint64_t size) {
        uint64_t position = from;
        scanner_.startFile();
        if (from == 0) {
            mark(file, false);
        } else {
            // A later piece of a large file: it starts after the first non-letter of its block.
            uint64_t count = 0;
            if (!readBlock(fd, file, from, size, count)) return false;
            const uint64_t border = FirstNonLetter(block_, count);
            if (border == count) {
                result_.absorbed = true;
                return false;
            }
            result_.start = from + border + 1;
            feed(block_ + border + 1, count - border - 1, result_.start, size);
            position = from + count;
        }
        while (position < to) {
            uint64_t count = 0;
            if (!readBlock(fd, file, position, size, count)) return false;
            feed(block_, count, position, size);
            position += count;
        }
        // Ending inside the file: on to the first non-letter of a later block.
        while (position < size) {
            uint64_t count = 0;
            if (!readBlock(fd, file, position, size, count)) return false;
            const uint64_t border = FirstNonLetter(block_, count);
            if (border < count) {
                feed(block_, border + 1, position, size);
                result_.end = position + border + 1;
                result_.endNominal = position;
                return true;
            }
            feed(block_, count, position, size);
            position += count;
        }
        // The file's end: one more byte would be one the reader never measured.
        uint8_t beyond = 0;
        const int extra = ReadAt(fd, &beyond, 1, size);
        if (extra != -1) {
            fail(file, extra == 0 ? kReadLonger : extra, 0, false);
            return false;
        }
        scanner_.finishFile(size);
        mark(file, true);
        result_.end = size;
        result_.endNominal = size;
        return true;
    }

    // The segments [first, end) of a decoded file.
    void feedSegments(uint32_t first, uint32_t end, uint64_t size) {
        for (uint32_t k = first; k < end; ++k) {
            const TextSegment& segment = batch_.segments[k];
            if (segment.bytes > 0)
                scanner_.feedDecoded(batch_.text.data() + segment.offset, segment.bytes,
                                     segment.blockEnd, size);
        }
    }

    // A compressed file whose whole text the batch holds; false when it failed.
    bool scanWhole(uint32_t file) {
        const PlannedFile& planned = batch_.files[file];
        scanner_.startFile();
        mark(file, false);
        feedSegments(planned.firstSegment, planned.endSegment, planned.size);
        if (planned.decodeFailed) {
            fail(file, planned.readFailure != 0 ? planned.readFailure : kReadDecoding, 0, false);
            return false;
        }
        scanner_.finishFile(planned.size);
        mark(file, true);
        result_.end = planned.size;
        result_.endNominal = planned.size;
        return true;
    }

    // A piece of decoded text: its segments, with the file's opening, ending or failure.
    void scanDecoded() {
        const uint32_t file = plan_.firstFile;
        const uint64_t size = batch_.files[file].size;
        scanner_.startFile();
        if (plan_.opens) mark(file, false);
        feedSegments(plan_.firstSegment, plan_.endSegment, size);
        result_.end = size;
        result_.endNominal = size;
        if (plan_.decodeFailed) {
            fail(file, plan_.readFailure != 0 ? plan_.readFailure : kReadDecoding, 0, false);
            return;
        }
        if (!plan_.ends) return;
        scanner_.finishFile(size);
        mark(file, true);
    }

    void finish() {
        result_.lines = static_cast<uint32_t>(run_.lineCount);
        result_.window = scanner_.windowWords();
        std::memcpy(result_.buffer, scanner_.buffer(), sizeof result_.buffer);
        result_.valid = scanner_.validBytes();
    }

    const PieceBatch& batch_;
    const PiecePlan& plan_;
    PieceResult& result_;
    uint8_t* block_;
    RunState run_;
    PhraseScanner scanner_;
};

}  // namespace

void ScanPiece(const PieceBatch& batch, uint32_t piece, PieceResult& result, uint8_t* block) {
    PieceRecord& record = result.record;
    record.phraseCount = 0;
    record.phraseBytes = 0;
    record.words = 0;
    record.overflow = false;
    record.headOpen = true;
    record.headEvents = 0;
    result.marks.clear();
    result.lines = 0;
    result.absorbed = false;
    result.start = 0;
    result.end = 0;
    result.endNominal = 0;
    result.failure = 0;
    result.failureMode = 0;
    result.failedOpening = false;
    result.failedFile = 0;
    PieceScan scan(batch, batch.pieces[piece], result, block);
    scan.run();
}

}  // namespace grav
