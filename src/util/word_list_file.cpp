#include "util/word_list_file.h"

#include "util/fatal.h"

namespace grav {

namespace {
alignas(64) char gWordListBuffer[kWordListBufferBytes];
}  // namespace

void BufferWordList(std::FILE* file) {
    std::setvbuf(file, gWordListBuffer, _IOFBF, kWordListBufferBytes);
}

bool FinishWordList(std::FILE* file) {
    const bool flushed = std::fflush(file) == 0;
    return flushed && std::ferror(file) == 0;
}

void FailWordListWrite(const char* path) {
    Fail(kExitFailure, "Gravlinder: Can't write file %s \n", path);
}

}  // namespace grav
