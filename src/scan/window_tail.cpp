#include "scan/window_tail.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "scan/text_decoder.h"
#include "util/fatal.h"
#include "util/file64.h"

namespace grav {

namespace {

// Most files end with a break within their last few bytes: a small block reads them in one go.
constexpr uint64_t kTailBlockBytes = 16384;

[[noreturn]] void FailTailRead(const char* name, std::FILE* file) {
    const char* reason = std::ferror(file) != 0 ? LastReason() : "Shorter than its measured size";
    FailBecause(kExitFailure, name, reason, "Gravlinder: Can't read file %s \n", name);
}

// The words since the last break in a compressed file's text, counted forwards as they come out.
struct TextTail {
    uint32_t wordsWanted;
    uint64_t letters = 0;  // of the open run
    uint64_t words = 0;    // since the last break, up to wordsWanted
    bool sawBreak = false;
    void endRun() {
        if (letters >= 1 && letters <= kMaxWordLetters && words < wordsWanted) ++words;
        letters = 0;
    }
    static void Take(void* context, const uint8_t* bytes, uint64_t size) {
        auto& tail = *static_cast<TextTail*>(context);
        for (uint64_t k = 0; k < size; ++k) {
            const uint8_t c = bytes[k];
            if (IsLetterByte(c)) {
                ++tail.letters;
                continue;
            }
            tail.endRun();
            if (IsBreakByte(c)) {
                tail.words = 0;
                tail.sawBreak = true;
            }
        }
    }
};

// A compressed file is primed from its start: it is decoded whole here to learn what its text
// leaves in the window (its words since the last break, and whether one came).
TailStart CompressedTail(const char* name, std::FILE* file, uint64_t fileSize, Compression format,
                         uint32_t wordsWanted) {
    if (!CompressionBuilt(format)) {
        FailDecoding(name, MissingEnding(format));
    }
    if (!SeekTo(file, 0)) FailTailRead(name, file);
    TextDecoder decoder;
    TextTail tail{wordsWanted};
    std::vector<uint8_t> block(kReadBlockBytes);
    TextDecoder::Status status = decoder.start(format);
    for (uint64_t position = 0; status == TextDecoder::Status::kOk;) {
        const uint64_t rest = fileSize - position;
        const uint64_t count = rest > kReadBlockBytes ? kReadBlockBytes : rest;
        if (std::fread(block.data(), 1, count, file) != count) FailTailRead(name, file);
        position += count;
        status = decoder.feed(block.data(), count, position == fileSize, &TextTail::Take, &tail);
    }
    if (status != TextDecoder::Status::kEnded)
        FailDecoding(name, EndingOf(format, decoder, status));
    tail.endRun();
    TailStart found;
    found.offset = 0;
    found.words = static_cast<uint32_t>(tail.words);
    found.hasBreak = tail.sawBreak && tail.words < wordsWanted;
    return found;
}

}  // namespace

TailStart FindTailStart(const char* name, uint32_t wordsWanted) {
    struct stat info;
    const int unreadable = UnreadableReason(name, info);
    if (unreadable != 0) FailListedName(name, unreadable, static_cast<unsigned>(info.st_mode));
    std::FILE* const file = std::fopen(name, "rb");
    if (file == nullptr) FailListedName(name, errno, 0);
    uint64_t fileSize = 0;
    if (!MeasureSize(file, fileSize)) FailListedName(name, errno, 0);
    if (fileSize > 0) {
        uint8_t head[kSignatureBytes];
        const uint64_t count = fileSize < kSignatureBytes ? fileSize : kSignatureBytes;
        if (std::fread(head, 1, count, file) != count) FailTailRead(name, file);
        const Compression format = CompressionOf(head, count);
        if (format != Compression::kNone) {
            const TailStart found = CompressedTail(name, file, fileSize, format, wordsWanted);
            std::fclose(file);  // opened for reading only
            return found;
        }
    }

    uint8_t block[kTailBlockBytes];
    TailStart found;
    uint64_t letters = 0;  // of the run that ends where the backward walk stands
    // A run of letters that ends at `start` + letters: a word when it is short enough.
    auto endRun = [&](uint64_t start) {
        if (letters >= 1 && letters <= kMaxWordLetters) {
            ++found.words;
            found.offset = start;
        }
        letters = 0;
        return found.words == wordsWanted;
    };
    uint64_t unread = fileSize;  // bytes [0, unread) not yet looked at
    bool done = false;
    while (unread > 0 && !done) {
        const uint64_t count = unread < kTailBlockBytes ? unread : kTailBlockBytes;
        unread -= count;
        if (!SeekTo(file, unread) || std::fread(block, 1, count, file) != count)
            FailTailRead(name, file);
        for (uint64_t k = count; k-- > 0;) {
            const uint8_t c = block[k];
            if (IsLetterByte(c)) {
                ++letters;
                continue;
            }
            const uint64_t after = unread + k + 1;
            if (endRun(after)) {
                done = true;
                break;
            }
            if (IsBreakByte(c)) {
                found.offset = after;
                found.hasBreak = true;
                done = true;
                break;
            }
        }
    }
    if (!done) {  // the list's start of this file was reached: all of it counts
        endRun(0);
        found.offset = 0;
    }
    std::fclose(file);  // opened for reading only
    return found;
}

}  // namespace grav
