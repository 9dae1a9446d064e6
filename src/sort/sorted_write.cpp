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
#include "util/gathered_writer.h"
#include "util/word_list_file.h"  // FailWordListWrite

namespace grav {

namespace {

// One SIMD copy takes this many bytes of an entry: a phrase and its NUL fit.
constexpr uint32_t kCopyBytes = 32;
static_assert(kCopyBytes <= kBlockSlackBytes, "a copy may reach past the last entry's NUL");
// Entries whose text is requested this many entries before it is read: the table is walked in
// order and every entry's text lies somewhere else in the block.
constexpr int32_t kPrefetchAhead = 16;

// The file the sorted list is written over, opened for writing from its start, and the size it
// had (0 unless it is a regular file).
struct RewrittenFile {
    int fd;
    uint64_t oldBytes;
};

RewrittenFile OpenForRewrite(const char* path, const char* shown) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        FailBecause(kExitFailure, path, ReasonOf(errno), "Gravlinder: Can't create file %s \n",
                    shown);
    struct stat info;
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    return RewrittenFile{fd, regular ? static_cast<uint64_t>(info.st_size) : 0};
}

// Cuts off what the old file has beyond `end` and closes the file; false (errno set) when either
// fails.
bool FinishRewrite(const RewrittenFile& file, uint64_t end) {
    if (file.oldBytes > end && ftruncate(file.fd, static_cast<off_t>(end)) != 0) {
        const int error = errno;
        close(file.fd);
        errno = error;
        return false;
    }
    return close(file.fd) == 0;
}

// The sorted list on its way to its file in order, through the gather block. After a failed
// write the file ends where the last whole write ended, so that it holds exactly sorted lines
// that were written.
class SortedFile {
  public:
    SortedFile(const char* path, const char* shown)
        : path_(path),
          shown_(shown),
          file_(OpenForRewrite(path, shown)),
          writer_(file_.fd, 0, GatherBlock(), kGatherBytes) {}
    SortedFile(const SortedFile&) = delete;
    SortedFile& operator=(const SortedFile&) = delete;

    // Where the next `bytes` (at most kGatherBytes) go; handed on with advance().
    char* room(uint64_t bytes) {
        if (writer_.roomLeft() < bytes && writer_.flush() != 0) fail();
        return writer_.gathered();
    }
    void advance(const char* end) { writer_.advance(end); }

    // An entry of any length and its CR LF.
    void putLine(const unsigned char* bytes, uint64_t length) {
        if (!writer_.putLine(bytes, length)) fail();
    }

    // Writes what is gathered, cuts off the rest of the old list and closes the file; a failure
    // on the way ends the run.
    void finish() {
        if (writer_.flush() != 0) fail();
        if (!FinishRewrite(file_, writer_.end())) FailWordListWrite(shown_, path_);
    }

  private:
    // Ends the file where the written lines end, then the run.
    [[noreturn]] void fail() {
        errno = writer_.error();
        if (!FinishRewrite(file_, writer_.writtenEnd())) {
            // Nothing more to do: the write failure ends the run whatever the file holds.
        }
        errno = writer_.error();
        FailWordListWrite(shown_, path_);
    }

    const char* path_;
    const char* shown_;
    RewrittenFile file_;
    GatheredWriter writer_;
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
    const RewrittenFile file = OpenForRewrite(path, shown);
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

    std::vector<std::unique_ptr<char[]>> gathers(team.threads());
    for (auto& gather : gathers) gather.reset(new char[kGatherBytes]);
    std::vector<int> errors(pieces, 0);
    auto write = [&](uint32_t piece, uint32_t thread) {
        GatheredWriter out(file.fd, starts[piece], gathers[thread].get(), kGatherBytes);
        const int64_t end = firstOf(piece + 1);
        for (int64_t i = firstOf(piece); i < end; ++i) {
            if (i + kPrefetchAhead < end) __builtin_prefetch(block + offsets[i + kPrefetchAhead]);
            const unsigned char* text = block + offsets[i];
            if (out.roomLeft() < kCopyBytes + 2 && out.flush() != 0) break;
            char* const lineEnd = PutShortEntry(out.gathered(), text);
            if (lineEnd != nullptr) [[likely]] {
                out.advance(lineEnd);
                continue;
            }
            // An entry of 32 bytes or more (no list of this system's holds one).
            if (!out.putLine(text, std::strlen(reinterpret_cast<const char*>(text)))) break;
        }
        errors[piece] = out.flush();
    };
    team.forEach(pieces, write);
    for (const int error : errors) {
        if (error != 0) {
            close(file.fd);
            errno = error;
            FailWordListWrite(shown, path);
        }
    }
    if (!FinishRewrite(file, starts[pieces])) FailWordListWrite(shown, path);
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
        const char* end = PutShortEntry(out, text);
        if (end == nullptr) [[unlikely]] {
            file.putLine(text, std::strlen(reinterpret_cast<const char*>(text)));
            continue;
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
