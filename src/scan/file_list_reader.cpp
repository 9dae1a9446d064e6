#include "scan/file_list_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        const uint64_t rest = fileSize - position;
        const uint64_t count = rest < kReadBlockBytes ? rest : kReadBlockBytes;
        if (std::fread(readBuffer_, 1, count, file) != count) failRead(name, file);
        scanner_.feedBlock(readBuffer_, count, position, fileSize);
        position += count;
    }
    scanner_.finishFile(fileSize);
    std::fclose(file);  // opened for reading only
}

void FileListReader::scanFile(const char* name) {
    uint64_t fileSize = 0;
    std::FILE* const file = openText(name, fileSize);

    PrintSizeLine(console_, fileSize);
    run_.totalBytes += fileSize;
    ++run_.fileCount;
    scanner_.startFile();

    // Whole blocks at multiples of kReadBlockBytes while one more byte lies beyond the block; then
    // the remaining 1..kReadBlockBytes bytes in one read. A short read ends the run: bytes the
    // file did not deliver are never made up from the buffer.
    uint64_t position = 0;
    while (fileSize - position > kReadBlockBytes) {
        if (std::fread(readBuffer_, 1, kReadBlockBytes, file) != kReadBlockBytes)
            failRead(name, file);
        NoteScanOffset(position, run_.phraseCount);
        scanner_.feedBlock(readBuffer_, kReadBlockBytes, position, fileSize);
        position += kReadBlockBytes;
    }
    const uint64_t rest = fileSize - position;
    if (rest > 0) {
        if (std::fread(readBuffer_, 1, rest, file) != rest) failRead(name, file);
        NoteScanOffset(position, run_.phraseCount);
        scanner_.feedBlock(readBuffer_, rest, position, fileSize);
    }
    // A file with more bytes than its measured size (a file of /proc measures 0 bytes; a file
    // that grew) would lose them silently: it ends the run like a short read. So does a read that
    // fails there (EIO from /proc/self/mem), which would otherwise pass for the file's end.
    if (std::fgetc(file) != EOF || std::ferror(file) != 0) failRead(name, file);
    scanner_.finishFile(fileSize);
    std::fclose(file);  // opened for reading only: nothing to lose if closing fails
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
