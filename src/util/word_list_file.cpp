/*
 * Carries word list lines from a staging block through a stdio stream to the file. Lines gather in
 * gStage, handOver passes them to the stream, and finish also flushes and reports errors.
 * gActiveOutput lets HandOverActiveWordList reach staged lines without having the object.
 */
#include "util/word_list_file.h"

#include <cerrno>
#include <cstdlib>

#include "util/fatal.h"

namespace grav {

namespace {
alignas(64) char gWordListBuffer[kWordListBufferBytes];
}  // namespace

void BufferWordList(std::FILE* file) {
    std::setvbuf(file, gWordListBuffer, _IOFBF, kWordListBufferBytes);
}

bool FinishWordList(std::FILE* file) {
    errno = 0;  // an error met by an earlier write shows in ferror, with no errno of its own
    const bool flushed = std::fflush(file) == 0;
    // A flush can succeed after an earlier write has failed, so the stream's error flag counts
    // too.
    return flushed && std::ferror(file) == 0;
}

namespace {
alignas(64) char gStage[WordListOutput::kStageBytes];
WordListOutput* gActiveOutput = nullptr;  // the one output in use
}  // namespace

WordListOutput::WordListOutput(std::FILE* file) : file_(file), stage_(gStage) {
    BufferWordList(file);
    gActiveOutput = this;
}

WordListOutput::~WordListOutput() {
    // This neither flushes nor reports an error; only finish does.
    handOver();
    if (gActiveOutput == this) gActiveOutput = nullptr;
}

void WordListOutput::writeSlowly(const void* bytes, uint32_t length) {
    // The staged lines are older, so they must go first to keep the line order.
    handOver();
    fwrite_unlocked(bytes, 1, length, file_);
    fwrite_unlocked("\r\n", 1, 2, file_);
}

void WordListOutput::handOver() {
    if (used_ != 0) fwrite_unlocked(stage_, 1, used_, file_);
    used_ = 0;
}

bool WordListOutput::finish() {
    handOver();
    return FinishWordList(file_);
}

void HandOverActiveWordList() {
    if (gActiveOutput != nullptr) gActiveOutput->handOver();
}

void FailWordListWrite(const char* name, const char* failedFile) {
    FailBecause(kExitFailure, failedFile, LastReason(), "Gravlinder: Can't write file %s \n", name);
}

}  // namespace grav
