#include "scan/file_list_reader.h"

#include <sys/stat.h>

#include <cstring>

#include "util/fatal.h"
#include "util/file64.h"
#include "util/number_text.h"

namespace grav {

namespace {

[[noreturn]] void FailOpen(const char* name) {
    Fail(kExitFailure, "Gravlinder: Can't open file %s \n", name);
}

[[noreturn]] void FailRead(const char* name) {
    Fail(kExitFailure, "Gravlinder: Can't read file %s \n", name);
}

}  // namespace

void FileListReader::run() {
    std::FILE* const list = run_.fileList;
    nameLength_ = 0;
    // The size was measured at start; a list that shrank since then ends where its bytes end.
    for (uint32_t consumed = 0; consumed < run_.fileListSize; ++consumed) {
        const int c = std::getc(list);
        if (c == EOF) break;
        if (c == '\n') {
            endLine();
        } else if (c != '\r') {
            if (nameLength_ < kMaxNameBytes) nameBuffer_[nameLength_] = static_cast<char>(c);
            ++nameLength_;
        }
    }
    endLine();  // a last line without LF is a name like any other
}

void FileListReader::endLine() {
    if (nameLength_ == 0) return;  // an empty line (or only CR bytes) names nothing
    if (nameLength_ > kMaxNameBytes) {
        nameBuffer_[kMaxNameBytes] = '\0';
        FailOpen(nameBuffer_);  // no file has such a name here: refuse it rather than skip it
    }
    nameBuffer_[nameLength_] = '\0';
    scanFile();
    std::memset(nameBuffer_, 0, sizeof nameBuffer_);
    nameLength_ = 0;
}

void FileListReader::scanFile() {
    const char* const name = nameBuffer_;
    // Only a regular file is text: a directory cannot be read, and opening a FIFO could block.
    struct stat info;
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode)) FailOpen(name);
    std::FILE* const file = std::fopen(name, "rb");
    if (file == nullptr) FailOpen(name);
    uint64_t fileSize = 0;
    if (!MeasureSize(file, fileSize)) FailOpen(name);

    NumberText sizeText;
    std::fprintf(console_, "Size of Input TEXTual file: %s\n",
                 FormatGrouped(fileSize, sizeText, 10));
    run_.totalBytes += fileSize;
    ++run_.fileCount;
    scanner_.startFile();

    // Whole blocks at multiples of kReadBlockBytes while one more byte lies beyond the block; then
    // the remaining 1..kReadBlockBytes bytes in one read. A short read ends the run: bytes the
    // file did not deliver are never made up from the buffer.
    uint64_t position = 0;
    while (fileSize - position > kReadBlockBytes) {
        if (std::fread(readBuffer_, 1, kReadBlockBytes, file) != kReadBlockBytes) failRead(name);
        scanner_.feedBlock(readBuffer_, kReadBlockBytes, position, fileSize);
        position += kReadBlockBytes;
    }
    const uint64_t rest = fileSize - position;
    if (rest > 0) {
        if (std::fread(readBuffer_, 1, rest, file) != rest) failRead(name);
        scanner_.feedBlock(readBuffer_, rest, position, fileSize);
    }
    scanner_.finishFile(fileSize);
    std::fclose(file);  // opened for reading only: nothing to lose if closing fails
}

void FileListReader::failRead(const char* name) {
    scanner_.drainSink();
    FailRead(name);
}

}  // namespace grav
