#include "scan/file_list_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/available_memory.h"
#include "util/console.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/number_text.h"

namespace grav {

namespace {

[[noreturn]] void FailOpen(const char* name, const char* reason) {
    FailBecause(kExitFailure, name, reason, "Gravlinder: Can't open file %s \n", name);
}

}  // namespace

const char* FileListNames::next() {
    std::memset(name_, 0, sizeof name_);
    length_ = 0;
    while (!ended_) {
        const int c = consumed_ < listSize_ ? getc_unlocked(list_) : EOF;
        if (c == EOF) {
            ended_ = true;
            break;
        }
        ++consumed_;
        if (c == '\n') {
            if (length_ != 0) return endName();
            continue;  // an empty line (or only CR bytes) names nothing
        }
        if (c == '\r') continue;
        if (length_ < kMaxNameBytes) name_[length_] = static_cast<char>(c);
        if (length_ <= kMaxNameBytes) ++length_;  // stops at 256: a line of 2^32 bytes stays long
    }
    return length_ != 0 ? endName() : nullptr;  // a last line without LF is a name like any other
}

const char* FileListNames::endName() {
    name_[length_ > kMaxNameBytes ? kMaxNameBytes : length_] = '\0';
    return name_;
}

int UnreadableReason(const char* name, struct stat& info) {
    if (stat(name, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return kNotRegularFile;
    // The permission the open will need, as the kernel decides it for this process's ids.
    if (faccessat(AT_FDCWD, name, R_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

void FailListedName(const char* name, int reason, unsigned mode) {
    FailOpen(name, reason == kNotRegularFile ? NotRegularReason(mode) : ReasonOf(reason));
}

Compression FormatOfFile(const char* name, uint64_t size, int* keep) {
    if (keep != nullptr) *keep = -1;
    if (size == 0) return Compression::kNone;
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Compression::kNone;
    uint8_t head[kSignatureBytes];
    const uint64_t count = size < kSignatureBytes ? size : kSignatureBytes;
    const Compression format =
        ReadAt(fd, head, count, 0) == 0 ? CompressionOf(head, count) : Compression::kNone;
    if (keep != nullptr && format != Compression::kNone && CompressionBuilt(format)) {
        *keep = fd;
    } else {
        close(fd);  // opened for reading only
    }
    return format;
}

void FailDecoding(const char* name, const DecodeEnding& ending) {
    if (ending.roomShort)
        FailMemoryLimit("\nGravlinder: Needed memory allocation denied!\n\n", ending.roomLeftBytes,
                        ending.refusedBytes);
    char reason[kDecoderReasonBytes];
    if (ending.missingFormat) {
        MissingFormatReason(ending.format, reason, sizeof reason);
    } else {
        DecoderReason(ending.format, ending.status, ending.failedBlockOffset, reason,
                      sizeof reason);
    }
    FailBecause(kExitFailure, name, reason, "Gravlinder: Can't read file %s \n", name);
}

void FileListReader::run() {
    FileListNames names(run_.fileList, run_.fileListSize);
    while (const char* name = names.next()) {
        // No file has such a name here: refuse it rather than skip it.
        if (names.tooLong()) {
            scanner_.drainSink();
            FailListedName(name, ENAMETOOLONG, 0);
        }
        scanFile(name);
    }
}

void FileListReader::runShard(const ShardScan& shard) {
    FileListNames names(run_.fileList, run_.fileListSize);
    bool priming = false;
    for (uint64_t number = 0; number < shard.end; ++number) {
        const char* name = names.next();
        if (name == nullptr) break;
        if (names.tooLong()) {
            scanner_.drainSink();
            FailListedName(name, ENAMETOOLONG, 0);
        }
        if (number < shard.primeFirst) continue;
        if (number < shard.first) {
            if (!priming) scanner_.beginPriming();
            priming = true;
            primeFile(name, number == shard.primeFirst ? shard.primeFrom : 0);
            continue;
        }
        if (priming) scanner_.endPriming();
        priming = false;
        scanFile(name);
    }
    if (priming) scanner_.endPriming();
}

std::FILE* FileListReader::openText(const char* name, uint64_t& fileSize) {
    // Only a regular file is text: a directory cannot be read, and opening a FIFO could block.
    struct stat info;
    if (stat(name, &info) != 0) failOpen(name, ReasonOf(errno));
    if (!S_ISREG(info.st_mode)) failOpen(name, NotRegularReason(info.st_mode));
    std::FILE* const file = std::fopen(name, "rb");
    if (file == nullptr) failOpen(name, ReasonOf(errno));
    if (!MeasureSize(file, fileSize)) failOpen(name, LastReason());
    return file;
}

void FileListReader::primeFile(const char* name, uint64_t from) {
    uint64_t fileSize = 0;
    std::FILE* const file = openText(name, fileSize);
    if (from > fileSize || !SeekTo(file, from)) failRead(name, file);
    scanner_.startFile();
    for (uint64_t position = from; position < fileSize;) {
        const uint64_t count = readBlock(name, file, position, fileSize);
        // A compressed file is primed from its start (the tail is found in its text), whole.
        const Compression format =
            position == 0 ? CompressionOf(readBuffer_, count) : Compression::kNone;
        if (format != Compression::kNone) {
            decodeFile(name, file, fileSize, format, count, false);
            std::fclose(file);
            return;
        }
        scanner_.feedBlock(readBuffer_, count, position, fileSize);
        position += count;
    }
    scanner_.finishFile(fileSize);
    std::fclose(file);  // opened for reading only
}

uint64_t FileListReader::readBlock(const char* name, std::FILE* file, uint64_t position,
                                   uint64_t fileSize) {
    // Whole blocks at multiples of kReadBlockBytes while one more byte lies beyond the block; then
    // the remaining 1..kReadBlockBytes bytes in one read. A short read ends the run: bytes the
    // file did not deliver are never made up from the buffer.
    const uint64_t rest = fileSize - position;
    const uint64_t count = rest > kReadBlockBytes ? kReadBlockBytes : rest;
    if (std::fread(readBuffer_, 1, count, file) != count) failRead(name, file);
    return count;
}

void FileListReader::checkEnd(const char* name, std::FILE* file) {
    // A file with more bytes than its measured size (a file of /proc measures 0 bytes; a file
    // that grew) would lose them silently: it ends the run like a short read. So does a read that
    // fails there (EIO from /proc/self/mem), which would otherwise pass for the file's end.
    if (std::fgetc(file) != EOF || std::ferror(file) != 0) failRead(name, file);
}

void FileListReader::scanFile(const char* name) {
    uint64_t fileSize = 0;
    std::FILE* const file = openText(name, fileSize);

    PrintSizeLine(console_, fileSize);
    run_.totalBytes += fileSize;
    ++run_.fileCount;
    scanner_.startFile();

    for (uint64_t position = 0; position < fileSize;) {
        const uint64_t count = readBlock(name, file, position, fileSize);
        if (position == 0) {
            const Compression format = CompressionOf(readBuffer_, count);
            if (format != Compression::kNone) {
                ++run_.compressedFiles;
                decodeFile(name, file, fileSize, format, count, true);
                std::fclose(file);
                return;
            }
            run_.textBytes += fileSize;  // plain text: all of it, as it opens
        }
        NoteScanOffset(position, run_.phraseCount);
        scanner_.feedBlock(readBuffer_, count, position, fileSize);
        position += count;
    }
    checkEnd(name, file);
    scanner_.finishFile(fileSize);
    std::fclose(file);  // opened for reading only: nothing to lose if closing fails
}

void FileListReader::TakeDecoded(void* context, const uint8_t* bytes, uint64_t size) {
    auto& reader = *static_cast<FileListReader*>(context);
    reader.scanner_.feedDecoded(bytes, size, reader.decodedBlockEnd_, reader.decodedFileSize_);
}

void FileListReader::decodeFile(const char* name, std::FILE* file, uint64_t fileSize,
                                Compression format, uint64_t count, bool counted) {
    if (!CompressionBuilt(format)) {
        scanner_.drainSink();
        FailDecoding(name, MissingEnding(format));
    }
    TextDecoder::Status status = decoder_.start(format);
    decodedFileSize_ = fileSize;
    uint64_t position = 0;
    while (status == TextDecoder::Status::kOk) {
        if (counted) NoteScanOffset(position, run_.phraseCount);
        decodedBlockEnd_ = position + count;
        status =
            decoder_.feed(readBuffer_, count, decodedBlockEnd_ == fileSize, &TakeDecoded, this);
        position = decodedBlockEnd_;
        if (status == TextDecoder::Status::kOk) count = readBlock(name, file, position, fileSize);
    }
    if (status != TextDecoder::Status::kEnded) {
        scanner_.drainSink();
        FailDecoding(name, EndingOf(format, decoder_, status));
    }
    checkEnd(name, file);
    const uint64_t decoded = decoder_.decodedBytes();
    decoder_.finish();
    scanner_.finishFile(fileSize);
    // Counted once the file has ended, after its last word: where the pieces' file end stands.
    if (counted) run_.textBytes += decoded;
}

void FileListReader::PrintSizeLine(std::FILE* console, uint64_t fileSize) {
    NumberText sizeText;
    std::fprintf(console, "Size of Input TEXTual file: %s\n",
                 FormatGrouped(fileSize, sizeText, 10));
    NoteScanFile(fileSize);
}

void FileListReader::failOpen(const char* name, const char* reason) {
    scanner_.drainSink();
    FailOpen(name, reason);
}

void FileListReader::failRead(const char* name, std::FILE* file) {
    // The read's error state outlives the drain; errno may not, so the reason is taken first.
    const char* reason = std::ferror(file) != 0 ? LastReason()
                         : std::feof(file) != 0 ? "Shorter than its measured size"
                                                : "Longer than its measured size";
    scanner_.drainSink();
    FailBecause(kExitFailure, name, reason, "Gravlinder: Can't read file %s \n", name);
}

}  // namespace grav
