#include "scan/window_tail.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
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

}  // namespace

TailStart FindTailStart(const char* name, uint32_t wordsWanted) {
    struct stat info;
    const int unreadable = UnreadableReason(name, info);
    if (unreadable != 0) FailListedName(name, unreadable, static_cast<unsigned>(info.st_mode));
    std::FILE* const file = std::fopen(name, "rb");
    if (file == nullptr) FailListedName(name, errno, 0);
    uint64_t fileSize = 0;
    if (!MeasureSize(file, fileSize)) FailListedName(name, errno, 0);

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
