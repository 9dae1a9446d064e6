#include "scan/piece_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

PiecePlanner::PiecePlanner(const RunState& run, uint64_t first, uint64_t end)
    : names_(run.fileList, run.fileListSize), end_(end), block_(kReadBlockBytes) {
    while (number_ < first && names_.next() != nullptr) ++number_;
}

PiecePlanner::~PiecePlanner() {
    if (fd_ >= 0) close(fd_);  // opened for reading only
}

uint64_t PiecePlanner::TextBytes(uint32_t pieces) {
    // Each piece's text with its border, the text carried to the next batch, the read block.
    return (uint64_t{pieces} + 2) * kPieceBytes + 2 * kDecoderBlockBytes;
}

Compression PiecePlanner::formatOf(const char* name, uint64_t size) {
    if (size == 0) return Compression::kNone;
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Compression::kNone;  // the scan opens it again and says why
    uint8_t head[kSignatureBytes];
    const uint64_t count = size < kSignatureBytes ? size : kSignatureBytes;
    const Compression format =
        ReadAt(fd, head, count, 0) == 0 ? CompressionOf(head, count) : Compression::kNone;
    if (format == Compression::kNone) {
        close(fd);  // opened for reading only
        return format;
    }
    fd_ = fd;
    return format;
}

void PiecePlanner::TakeText(void* context, const uint8_t* bytes, uint64_t size) {
    auto& planner = *static_cast<PiecePlanner*>(context);
    if (planner.streamFailed_) return;
    PieceBatch& batch = *planner.filling_;
    std::vector<uint8_t>& text = batch.text;
    if (text.size() + size > text.capacity()) {
        // A text that grows the batch past what it held before: only where the room has it.
        const uint64_t wanted = (text.size() + size) * 2;
        uint64_t left = 0;
        if (!HasMemoryRoom(wanted - text.capacity(), nullptr, &left)) {
            planner.streamOver_ = true;
            planner.streamFailed_ = true;
            planner.ending_.format = planner.decodeFormat_;
            planner.ending_.status = TextDecoder::Status::kNoMemory;
            planner.ending_.roomShort = true;
            planner.ending_.refusedBytes = wanted - text.capacity();
            planner.ending_.roomLeftBytes = left;
            return;
        }
        text.reserve(wanted);
    }
    const uint64_t offset = text.size();
    text.insert(text.end(), bytes, bytes + size);
    std::vector<TextSegment>& segments = batch.segments;
    if (segments.size() > planner.segmentCut_ && segments.back().blockEnd == planner.blockEnd_) {
        segments.back().bytes += size;
    } else {
        segments.push_back(TextSegment{offset, size, planner.blockEnd_});
    }
}

void PiecePlanner::failDecoding(int readFailure) {
    streamOver_ = true;
    streamFailed_ = true;
    readFailure_ = readFailure;
}

void PiecePlanner::decodeBlock(PieceBatch& batch) {
    (void)batch;
    const uint64_t rest = decodeSize_ - nextBlock_;
    const uint64_t count = rest > kReadBlockBytes ? kReadBlockBytes : rest;
    const int read = ReadAt(fd_, block_.data(), count, nextBlock_);
    if (read != 0) {
        failDecoding(read == -1 ? kReadShorter : read);
        return;
    }
    blockEnd_ = nextBlock_ + count;
    const TextDecoder::Status status =
        decoder_.feed(block_.data(), count, blockEnd_ == decodeSize_, &TakeText, this);
    nextBlock_ = blockEnd_;
    if (streamFailed_) return;  // the room refused the text
    if (status == TextDecoder::Status::kOk) return;
    if (status != TextDecoder::Status::kEnded) {
        ending_ = EndingOf(decodeFormat_, decoder_, status);
        failDecoding(0);
        return;
    }
    // The file's end: one more byte would be one the reader never measured.
    uint8_t beyond = 0;
    const int extra = ReadAt(fd_, &beyond, 1, decodeSize_);
    if (extra != -1) {
        failDecoding(extra == 0 ? kReadLonger : extra);
        return;
    }
    decodedBytes_ = decoder_.decodedBytes();
    streamOver_ = true;
}

void PiecePlanner::endDecoding() {
    decoding_ = false;
    decoder_.finish();
    if (fd_ >= 0) close(fd_);  // opened for reading only
    fd_ = -1;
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
        decodeBlock(batch);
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
    batch.files.push_back(PlannedFile{offset, size});
    return static_cast<uint32_t>(batch.files.size() - 1);
}

bool PiecePlanner::plan(PieceBatch& batch, uint32_t pieces) {
    batch.clear();
    // Decoded text not yet in pieces begins this batch.
    batch.text.swap(carryText_);
    batch.segments.swap(carrySegments_);
    carryText_.clear();
    carrySegments_.clear();
    if (batch.text.capacity() < TextBytes(pieces)) batch.text.reserve(TextBytes(pieces));
    filling_ = &batch;
    cut_ = 0;
    searched_ = 0;
    segmentCut_ = 0;
    decodeFile_ = UINT32_MAX;
    bool smallOpen = false;  // the last piece takes more small files
    uint64_t smallBytes = 0;
    for (;;) {
        if (decoding_) {
            if (batch.pieces.size() == pieces) break;
            planDecoded(batch);
            smallOpen = false;
            continue;
        }
        if (!pending_) {
            if (ended_ || number_ >= end_) break;
            const char* name = names_.next();
            if (name == nullptr) break;
            ++number_;
            struct stat info;
            pendingRefused_ = 0;
            pendingMode_ = 0;
            pendingSize_ = 0;
            pendingNext_ = 0;
            if (names_.tooLong()) {
                pendingRefused_ = ENAMETOOLONG;
            } else if (stat(name, &info) != 0) {
                pendingRefused_ = errno;
            } else if (!S_ISREG(info.st_mode)) {
                pendingRefused_ = kNotRegularFile;
                pendingMode_ = static_cast<unsigned>(info.st_mode);
            } else {
                pendingSize_ = static_cast<uint64_t>(info.st_size);
                pendingFormat_ = formatOf(name, pendingSize_);
            }
            std::memcpy(pendingName_, name, std::strlen(name) + 1);
            pending_ = true;
        }
        const bool full = batch.pieces.size() == pieces;
        if (pendingFormat_ != Compression::kNone) {
            if (full) break;
            // The file's text is decoded here, piece by piece (fd_ is open on it).
            std::memcpy(decodeName_, pendingName_, sizeof decodeName_);
            decodeSize_ = pendingSize_;
            decodeFormat_ = pendingFormat_;
            pendingFormat_ = Compression::kNone;
            pending_ = false;
            decoding_ = true;
            decodeFile_ = UINT32_MAX;
            opened_ = false;
            nextBlock_ = 0;
            pieceFrom_ = 0;
            streamOver_ = false;
            streamFailed_ = false;
            readFailure_ = 0;
            ending_ = DecodeEnding{};
            decodedBytes_ = 0;
            if (!CompressionBuilt(decodeFormat_)) {
                ending_.format = decodeFormat_;
                ending_.missingFormat = true;
                failDecoding(0);
            } else {
                const TextDecoder::Status status = decoder_.start(decodeFormat_);
                if (status != TextDecoder::Status::kOk) {
                    ending_ = EndingOf(decodeFormat_, decoder_, status);
                    failDecoding(0);
                }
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
    if (decoding_) {
        // The text past the last piece goes on with the next batch.
        carryText_.assign(batch.text.begin() + static_cast<std::ptrdiff_t>(cut_), batch.text.end());
        for (uint32_t k = segmentCut_; k < batch.segments.size(); ++k) {
            TextSegment segment = batch.segments[k];
            segment.offset -= cut_;
            carrySegments_.push_back(segment);
        }
    }
    filling_ = nullptr;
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

    // A piece of decoded text: its segments, with the file's opening, ending or failure.
    void scanDecoded() {
        const uint32_t file = plan_.firstFile;
        const uint64_t size = batch_.files[file].size;
        scanner_.startFile();
        if (plan_.opens) mark(file, false);
        for (uint32_t k = plan_.firstSegment; k < plan_.endSegment; ++k) {
            const TextSegment& segment = batch_.segments[k];
            if (segment.bytes > 0)
                scanner_.feedDecoded(batch_.text.data() + segment.offset, segment.bytes,
                                     segment.blockEnd, size);
        }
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
