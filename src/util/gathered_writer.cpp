#include "util/gathered_writer.h"

#include "util/file64.h"

namespace grav {

int GatheredWriter::flush() {
    if (error_ == 0 && used_ > 0) {
        error_ = WriteAt(fd_, buffer_, used_, offset_);
        if (error_ == 0) written_ = offset_ + used_;
    }
    offset_ += used_;
    used_ = 0;
    return error_;
}

// Bytes that do not fit what is left of the buffer: it is filled and written as often as needed.
bool GatheredWriter::putSlowly(const void* bytes, uint64_t length, const char* tail,
                               uint64_t tailLength) {
    const char* from = static_cast<const char*>(bytes);
    while (length > 0) {
        if (used_ == bufferBytes_) flush();
        const uint64_t part = length < bufferBytes_ - used_ ? length : bufferBytes_ - used_;
        std::memcpy(buffer_ + used_, from, part);
        used_ += part;
        from += part;
        length -= part;
    }
    if (tailLength > 0) putSlowly(tail, tailLength, nullptr, 0);
    return error_ == 0;
}

}  // namespace grav
