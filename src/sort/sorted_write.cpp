#include "sort/sorted_write.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "sort/gather_block.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/word_list_file.h"  // FailWordListWrite

namespace grav {

namespace {

// One SIMD copy takes this many bytes of an entry: a phrase and its NUL fit.
constexpr uint32_t kCopyBytes = 32;
static_assert(kCopyBytes <= kBlockSlackBytes, "a copy may reach past the last entry's NUL");
// Entries whose text is requested this many entries before it is read: the table is walked in
// order and every entry's text lies somewhere else in the block.
constexpr int32_t kPrefetchAhead = 16;

// The sorted list on its way to its file: lines are gathered in the gather block and written in
// large pieces from the file's start on. The file is overwritten where it stands, not truncated
// first: throwing away the unsorted list's pages (and the file system's flush that follows a
// rewrite after truncation) would cost more than the writing itself. Only what the old list has
// beyond the new one is cut off at the end, and after a failed write the file ends where the
// writing stopped, so in either case the file holds exactly the sorted lines that were written.
class SortedFile {
  public:
    SortedFile(const char* path, const char* shown)
        : path_(path), shown_(shown), gather_(GatherBlock()), end_(gather_) {
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0)
            FailBecause(kExitFailure, path, ReasonOf(errno), "Gravlinder: Can't create file %s \n",
                        shown);
        struct stat info;
        if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode))
            oldBytes_ = static_cast<uint64_t>(info.st_size);
    }
    SortedFile(const SortedFile&) = delete;
    SortedFile& operator=(const SortedFile&) = delete;

    // Where the next `bytes` (at most kGatherBytes) go; handed on with advance().
    char* room(uint32_t bytes) {
        if (static_cast<uint64_t>(gather_ + kGatherBytes - end_) < bytes) writeGathered();
        return end_;
    }
    void advance(char* end) { end_ = end; }

    // Appends `length` bytes at `bytes`, however many; returns where the gathering goes on, with
    // room for CR LF there.
    char* putLong(const unsigned char* bytes, uint64_t length) {
        while (length > 0) {
            if (end_ == gather_ + kGatherBytes) writeGathered();
            const uint64_t room = static_cast<uint64_t>(gather_ + kGatherBytes - end_);
            const uint64_t part = length < room ? length : room;
            std::memcpy(end_, bytes, part);
            end_ += part;
            bytes += part;
            length -= part;
        }
        return room(2);
    }

    // Writes what is gathered, cuts off the rest of the old list and closes the file; a failure
    // on the way ends the run.
    void finish() {
        writeGathered();
        if (oldBytes_ > written_ && ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail();
        if (close(fd_) != 0) FailWordListWrite(shown_, path_);
    }

  private:
    void writeGathered() {
        const char* from = gather_;
        while (from < end_) {
            const ssize_t done = write(fd_, from, static_cast<size_t>(end_ - from));
            if (done < 0 && errno == EINTR) continue;
            if (done == 0) errno = ENOSPC;  // a write that takes nothing: no room left
            if (done <= 0) fail();
            from += done;
            written_ += static_cast<uint64_t>(done);
        }
        end_ = gather_;
    }

    // Ends the file where the written lines end, then the run.
    [[noreturn]] void fail() {
        const int error = errno;  // the failed write's reason, before the clean-up calls
        if (oldBytes_ > written_ && ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
            // Nothing more to do: the write failure ends the run whatever the file holds.
        }
        close(fd_);
        errno = error;
        FailWordListWrite(shown_, path_);
    }

    const char* path_;
    const char* shown_;
    int fd_ = -1;
    uint64_t oldBytes_ = 0;  // the size of the file before the rewrite (0 unless regular)
    uint64_t written_ = 0;
    char* gather_;
    char* end_;
};

// The NUL bytes among the 32 at `text` (loaded into *low and *high), one bit each.
inline uint32_t NulMask32(const unsigned char* text, __m128i* low, __m128i* high) {
    const __m128i zero = _mm_setzero_si128();
    *low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    *high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(*low, zero))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(*high, zero))) << 16;
}

// The 32-byte copy of an entry that holds a phrase and its NUL: the 32 bytes are stored at
// `out` (which has room for them and 2 more) and CR LF over the NUL; returns where the line ends.
// Null, with nothing stored, when the 32 bytes hold no NUL (an entry of 32 bytes or more).
inline char* PutShortEntry(char* out, const unsigned char* text) {
    __m128i low, high;
    const uint32_t nuls = NulMask32(text, &low, &high);
    if (nuls == 0) [[unlikely]]
        return nullptr;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
    out += __builtin_ctz(nuls);
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

// The bytes of an entry up to its NUL.
inline uint64_t EntryLength(const unsigned char* text) {
    __m128i low, high;
    const uint32_t nuls = NulMask32(text, &low, &high);
    if (nuls != 0) [[likely]]
        return static_cast<uint64_t>(__builtin_ctz(nuls));
    return std::strlen(reinterpret_cast<const char*>(text));
}

// writeSorted on a team of threads: the entries in pieces, each piece's bytes measured first so
// that every piece knows where its lines go, then gathered and written with pwrite by the piece
// itself. The same file; after a failed write its bytes are not defined (the run's staging file
// is removed then).
template <typename Offset>
void WriteSortedSideBySide(const char* path, const char* shown, const EntryTable& table,
                           const Offset* offsets, WorkTeam& team) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        FailBecause(kExitFailure, path, ReasonOf(errno), "Gravlinder: Can't create file %s \n",
                    shown);
    struct stat info;
    const uint64_t oldBytes =
        fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    const unsigned char* block = table.block;
    const int64_t count = table.count;
    const uint32_t pieces = team.threads() * 8;
    auto firstOf = [&](uint32_t piece) { return FirstEntryOfPiece(count, piece, pieces); };
    std::vector<uint64_t> starts(pieces + 1, 0);
    auto measure = [&](uint32_t piece, uint32_t) {
        uint64_t bytes = 0;
        const int64_t end = firstOf(piece + 1);
        for (int64_t i = firstOf(piece); i < end; ++i) {
            if (i + kPrefetchAhead < end) __builtin_prefetch(block + offsets[i + kPrefetchAhead]);
            bytes += EntryLength(block + offsets[i]) + 2;
        }
        starts[piece + 1] = bytes;
    };
    team.forEach(pieces, measure);
    for (uint32_t piece = 0; piece < pieces; ++piece) starts[piece + 1] += starts[piece];

    constexpr uint64_t kPieceGather = uint64_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> gathers(team.threads());
    for (auto& gather : gathers) gather.reset(new char[kPieceGather]);
    std::vector<int> errors(pieces, 0);
    auto write = [&](uint32_t piece, uint32_t thread) {
        char* const gather = gathers[thread].get();
        char* out = gather;
        uint64_t at = starts[piece];
        auto hand = [&]() {
            const uint64_t bytes = static_cast<uint64_t>(out - gather);
            errors[piece] = WriteAt(fd, gather, bytes, at);
            at += bytes;
            out = gather;
            return errors[piece] == 0;
        };
        const int64_t end = firstOf(piece + 1);
        for (int64_t i = firstOf(piece); i < end; ++i) {
            if (i + kPrefetchAhead < end) __builtin_prefetch(block + offsets[i + kPrefetchAhead]);
            const unsigned char* text = block + offsets[i];
            if (static_cast<uint64_t>(gather + kPieceGather - out) < kCopyBytes + 2) {
                if (!hand()) return;
            }
            char* const lineEnd = PutShortEntry(out, text);
            if (lineEnd != nullptr) [[likely]] {
                out = lineEnd;
                continue;
            }
            // An entry of 32 bytes or more (no list of this system's holds one): handed over
            // after what is gathered, in pieces of the gather block.
            const uint64_t length = std::strlen(reinterpret_cast<const char*>(text));
            if (!hand()) return;
            const char* from = reinterpret_cast<const char*>(text);
            for (uint64_t left = length; left > 0;) {
                const uint64_t part = left < kPieceGather ? left : kPieceGather;
                std::memcpy(gather, from, part);
                out = gather + part;
                if (!hand()) return;
                from += part;
                left -= part;
            }
            std::memcpy(out, "\r\n", 2);
            out += 2;
        }
        hand();
    };
    team.forEach(pieces, write);
    for (const int error : errors) {
        if (error != 0) {
            close(fd);
            errno = error;
            FailWordListWrite(shown, path);
        }
    }
    const uint64_t total = starts[pieces];
    if (oldBytes > total && ftruncate(fd, static_cast<off_t>(total)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        FailWordListWrite(shown, path);
    }
    if (close(fd) != 0) FailWordListWrite(shown, path);
}

template <typename Offset>
void WriteSortedInOrder(const char* path, const char* shown, const EntryTable& table,
                        const Offset* offsets) {
    SortedFile file(path, shown);
    const unsigned char* block = table.block;
    const int64_t count = table.count;
    for (int64_t i = 0; i < count; ++i) {
        if (i + kPrefetchAhead < count) __builtin_prefetch(block + offsets[i + kPrefetchAhead]);
        char* out = file.room(kCopyBytes + 2);
        const unsigned char* text = block + offsets[i];
        char* end = PutShortEntry(out, text);
        if (end == nullptr) [[unlikely]] {
            end = file.putLong(text, std::strlen(reinterpret_cast<const char*>(text)));
            end[0] = '\r';
            end[1] = '\n';
            end += 2;
        }
        file.advance(end);
    }
    file.finish();
}

}  // namespace

// Entries are copied 32 bytes at a time, which holds a phrase and its NUL; the NUL's place gives
// the length, and CR LF goes over it. Longer entries, which only a list this system did not write
// can hold, are copied up to their NUL. The texts lie scattered over the block, so each is
// requested well before it is copied.
void WriteSorted(const char* path, const EntryTable& table, const char* shownAs, WorkTeam* team) {
    const char* shown = shownAs != nullptr ? shownAs : path;
    const bool sideBySide = team != nullptr && team->threads() > 1;
    if (table.wideOffsets != nullptr) {
        if (sideBySide) {
            WriteSortedSideBySide(path, shown, table, table.wideOffsets, *team);
        } else {
            WriteSortedInOrder(path, shown, table, table.wideOffsets);
        }
    } else if (sideBySide) {
        WriteSortedSideBySide(path, shown, table, table.offsets, *team);
    } else {
        WriteSortedInOrder(path, shown, table, table.offsets);
    }
}

}  // namespace grav
