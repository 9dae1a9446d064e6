#include "scan/piece_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "scan/phrase_scanner.h"
#include "util/file64.h"

namespace grav {

PiecePlanner::PiecePlanner(const RunState& run, uint64_t first, uint64_t end)
    : names_(run.fileList, run.fileListSize), end_(end) {
    while (number_ < first && names_.next() != nullptr) ++number_;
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
    bool smallOpen = false;  // the last piece takes more small files
    uint64_t smallBytes = 0;
    for (;;) {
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
            }
            std::memcpy(pendingName_, name, std::strlen(name) + 1);
            pending_ = true;
        }
        const bool full = batch.pieces.size() == pieces;
        if (pendingRefused_ != 0) {
            // The scan ends at this name: nothing after it is planned.
            if (full) break;
            const uint32_t file = addFile(batch, pendingName_, 0);
            batch.pieces.push_back(PiecePlan{file, file + 1, 0, 0, pendingRefused_, pendingMode_});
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
            batch.pieces.push_back(PiecePlan{file, file + 1, pendingNext_, to, 0, 0});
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
        batch.pieces.push_back(PiecePlan{file, file + 1, 0, pendingSize_, 0, 0});
        smallOpen = true;
        smallBytes = pendingSize_;
        pending_ = false;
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
