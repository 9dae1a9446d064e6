#include "output/sorted_runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/fatal.h"
#include "util/file64.h"
#include "util/number_text.h"
#include "util/word_list_file.h"  // FailWordListWrite
#include "util/zeroed_block.h"

namespace grav {

namespace {

// A piece's offsets are 4 bytes wide, so a piece stays well below 4 GiB, long lines included.
constexpr uint64_t kMaxPieceBytes = uint64_t{1} << 30;
constexpr uint64_t kMinPieceBytes = uint64_t{1} << 20;
// A piece takes about a third of the room: its bytes, and its table of 12 bytes a line, which for
// the lines of a word list (14 to 33 bytes) is at most about as large again.
constexpr uint64_t kRoomShareOfPiece = 3;
// The piece size when the room is not known (the whole list's memory was refused all the same).
constexpr uint64_t kPieceBytesUnknownRoom = uint64_t{256} << 20;
// Each run's read buffer in the merge takes a share of a quarter of the room, within these
// bounds (and at least one entry and its NUL).
constexpr uint64_t kMinMergeBufferBytes = uint64_t{64} << 10;
constexpr uint64_t kMaxMergeBufferBytes = uint64_t{4} << 20;
constexpr uint64_t kGatherBytes = uint64_t{1} << 20;
constexpr uint32_t kLetterPasses = 26;

uint64_t gPieceBytes = 0;  // test seam; 0: from the room

// One Appender at a time gathers here; the entries that keep their order are copied through
// gCopy. Static, so that no allocation can fail on the way.
alignas(64) char gGather[kGatherBytes];
alignas(64) unsigned char gCopy[kGatherBytes];

// Reads `bytes` at `at` of `fd` in full; false with errno set (0 for an early end) when it cannot.
bool ReadFully(int fd, void* into, uint64_t bytes, uint64_t at) {
    const int error = ReadAt(fd, into, bytes, at);
    errno = error < 0 ? 0 : error;
    return error == 0;
}

[[noreturn]] void FailRead(const char* shown, const char* path) {
    FailBecause(kExitReadBack, path, errno != 0 ? ReasonOf(errno) : nullptr,
                "Gravlinder: Can't read file %s \n", shown);
}

// Appends bytes to a file from a given offset on, through a gather block. A failed write ends the
// run with the write message for OutFile; when `keepUnsorted` is set (the temporary file, while
// the staging file still holds the whole unsorted list) that list becomes OutFile first.
class Appender {
  public:
    Appender(int fd, const char* path, OutFile& list, bool keepUnsorted, uint64_t at)
        : fd_(fd), path_(path), list_(list), keepUnsorted_(keepUnsorted), at_(at) {}

    void put(const void* bytes, uint64_t length) {
        const char* from = static_cast<const char*>(bytes);
        while (length > 0) {
            if (used_ == kGatherBytes) flush();
            const uint64_t room = kGatherBytes - used_;
            const uint64_t part = length < room ? length : room;
            std::memcpy(gGather + used_, from, part);
            used_ += part;
            from += part;
            length -= part;
        }
    }

    // An entry and the line end the sorted list gives it.
    void putLine(const char* entry, uint64_t length) {
        put(entry, length);
        put("\r\n", 2);
    }

    void flush() {
        const int error = WriteAt(fd_, gGather, used_, at_);
        if (error != 0) {
            errno = error;
            fail();
        }
        at_ += used_;
        used_ = 0;
    }

    // Where the next byte goes, once flushed.
    uint64_t end() const { return at_ + used_; }

    [[noreturn]] void fail() {
        const int error = errno;
        if (keepUnsorted_) list_.commit();
        errno = error;
        FailWordListWrite(list_.name(), path_);
    }

  private:
    int fd_;
    const char* path_;
    OutFile& list_;
    bool keepUnsorted_;
    uint64_t at_;
    uint64_t used_ = 0;
};

// One sorted run in the temporary file, read through its own buffer during the merge. The entry
// at `current` is always whole: the buffer is refilled before the reading passes its last NUL.
class RunReader {
  public:
    RunReader(uint64_t begin, uint64_t end) : at_(begin), end_(end) {}

    // Reads the first entries into the `bufferBytes` at `buffer`; false when the run is empty.
    bool start(char* buffer, uint64_t bufferBytes, int fd, const char* shown, const char* path) {
        buffer_ = buffer;
        bufferBytes_ = bufferBytes;
        current_ = filled_ = buffer;
        return refill(fd, shown, path);
    }

    const char* current() const { return current_; }

    // Steps past the current entry; false when the run is done.
    bool advance(uint64_t length, int fd, const char* shown, const char* path) {
        current_ += length + 1;
        if (current_ < wholeEnd_) return true;
        return refill(fd, shown, path);
    }

  private:
    bool refill(int fd, const char* shown, const char* path) {
        char* base = buffer_;
        const uint64_t kept = static_cast<uint64_t>(filled_ - current_);
        if (kept > 0) std::memmove(base, current_, kept);
        uint64_t want = bufferBytes_ - kept;
        if (want > end_ - at_) want = end_ - at_;
        if (want > 0 && !ReadFully(fd, base + kept, want, at_)) FailRead(shown, path);
        at_ += want;
        current_ = base;
        filled_ = base + kept + want;
        // Whole entries end at the last NUL; what follows it waits for the next refill.
        wholeEnd_ = base;
        for (char* p = filled_; p > base; --p) {
            if (p[-1] == 0) {
                wholeEnd_ = p;
                break;
            }
        }
        return wholeEnd_ > base;
    }

    uint64_t at_;
    uint64_t end_;
    char* buffer_ = nullptr;
    uint64_t bufferBytes_ = 0;
    char* current_ = nullptr;
    char* filled_ = nullptr;
    char* wholeEnd_ = nullptr;  // one past the last NUL in the buffer
};

struct Run {
    uint64_t begin;
    uint64_t end;
};

// The directory part of `path`, with its slash ("" for a name in the working directory).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

class PieceSorter {
  public:
    PieceSorter(OutFile& list, SortMethod method, MemoryProbe probe)
        : list_(list), shown_(list.name()), staging_(list.stagingPath()), method_(method) {
        room_ = probe != nullptr ? probe() : AvailableMemoryBytes();
    }

    void sort(bool wordsLineShown) {
        stagingFd_ = open(staging_, O_RDWR | O_CLOEXEC);
        if (stagingFd_ < 0)
            FailBecause(kExitReadBack, staging_, ReasonOf(errno),
                        "Gravlinder: Can't open file %s \n", shown_);
        struct stat info;
        if (fstat(stagingFd_, &info) != 0) FailRead(shown_, staging_);
        size_ = static_cast<uint64_t>(info.st_size);
        if (!wordsLineShown) {
            std::printf("Allocated memory for words in MB: %lu\n",
                        static_cast<unsigned long>(size_ / 1048576 + 1));
        }
        makeTemporary();
        makeRuns();
        std::printf("Allocated memory for pointers-to-words in MB: %lu\n",
                    static_cast<unsigned long>(lines_ * 4 / 1048576 + 1));
        PrintSortHeader(method_);
        if (method_ == SortMethod::MultiKeyX26) {
            NumberText text;
            for (uint32_t pass = 0; pass < kLetterPasses; ++pass) PrintSortPass(pass, text);
        }
        std::printf("\nFlushing sorted words ...\n");
        std::fflush(stdout);
        merge();
    }

  private:
    void makeTemporary() {
        temporary_ = FolderOf(staging_) + ".gravlinder-sort.XXXXXX";
        tempFd_ = mkostemp(temporary_.data(), O_CLOEXEC);
        if (tempFd_ < 0) {
            const int error = errno;
            list_.commit();
            errno = error;
            FailWordListWrite(shown_, temporary_.c_str());
        }
        // Nameless from here on: the file goes with the process however it ends.
        unlink(temporary_.c_str());
    }

    uint64_t pieceBytes() const {
        if (gPieceBytes != 0) return gPieceBytes;
        if (room_ == kUnknownMemory) return kPieceBytesUnknownRoom;
        uint64_t bytes = room_ / kRoomShareOfPiece;
        if (bytes > kMaxPieceBytes) bytes = kMaxPieceBytes;
        if (bytes < kMinPieceBytes) bytes = kMinPieceBytes;
        return bytes;
    }

    // Maps a block for pieces of `capacity` bytes, giving back the one before; false when the
    // system refuses it.
    bool mapBlock(uint64_t capacity) {
        if (block_ != nullptr) UnmapZeroed(block_, blockMapBytes_);
        blockMapBytes_ = capacity + 1 + kBlockSlackBytes;
        block_ = static_cast<unsigned char*>(MapZeroed(blockMapBytes_, false));
        capacity_ = block_ != nullptr ? capacity : 0;
        return block_ != nullptr;
    }

    // A table of at least `count` entries; false when the system refuses it.
    bool mapTable(int64_t count) {
        const uint64_t slots = static_cast<uint64_t>(count) + 1;
        if (slots <= tableSlots_) return true;
        if (keys_ != nullptr) UnmapZeroed(keys_, tableMapBytes_);
        tableSlots_ = slots + slots / 4;
        tableMapBytes_ = tableSlots_ * (sizeof(uint64_t) + sizeof(uint32_t));
        keys_ = static_cast<uint64_t*>(MapZeroed(tableMapBytes_, false));
        if (keys_ == nullptr) tableSlots_ = 0;
        return keys_ != nullptr;
    }

    // After a refused block or table: pieces half as large, down to the smallest size; beyond
    // that, even a piece's memory cannot be had.
    void halvePieces(uint64_t failed) {
        if (failed / 2 < kMinPieceBytes && gPieceBytes == 0) tooLarge();
        if (failed / 2 == 0) tooLarge();
        if (!mapBlock(failed / 2)) halvePieces(failed / 2);
    }

    // Even a piece's memory cannot be had: the list stays unsorted, as OutFile.
    [[noreturn]] void tooLarge() {
        list_.commit();
        Fail(kExitFailure, "Gravlinder: Input file too large, wordlist remains unsorted!\n");
    }

    // Where the piece read at the start of the block ends, short of the list's end: after the last
    // LF that ends a line that is not empty. 0 when there is none.
    uint64_t pieceEnd(uint64_t bytes) const {
        for (uint64_t at = bytes; at > 1; --at) {
            if (block_[at - 1] == '\n' && block_[at - 2] != '\n') return at;
        }
        return 0;
    }

    void makeRuns() {
        Appender out(tempFd_, temporary_.c_str(), list_, true, 0);
        if (!mapBlock(pieceBytes())) halvePieces(pieceBytes());
        uint64_t position = 0;
        bool grouped = true;      // D: no entry so far has broken the grouping by first letter
        uint64_t lastLetter = 0;  // the first byte of the last grouped entry
        while (position < size_) {
            uint64_t bytes = size_ - position;
            if (bytes > capacity_) bytes = capacity_;
            if (!ReadFully(stagingFd_, block_, bytes, position)) FailRead(shown_, staging_);
            uint64_t end = bytes;
            if (position + bytes < size_) {
                end = pieceEnd(bytes);
                if (end == 0) {
                    // No line that is not empty ends in the piece: try again twice as large.
                    if (capacity_ >= UINT32_MAX / 2 || !mapBlock(capacity_ * 2)) tooLarge();
                    continue;
                }
            }
            std::memset(block_ + end, 0, 1 + kBlockSlackBytes);
            const int64_t count = CountEntries(block_, end);
            if (!mapTable(count)) {
                // Read the piece again, half as large (a line is never split: see above).
                halvePieces(capacity_);
                continue;
            }
            uint32_t* offsets = reinterpret_cast<uint32_t*>(keys_ + tableSlots_);
            PlaceEntryTable(block_, end, keys_, offsets, count);
            lines_ += static_cast<uint64_t>(count);

            int64_t sorted = count;
            if (method_ == SortMethod::MultiKeyX26) {
                sorted = 0;
                while (grouped && sorted < count) {
                    const uint64_t letter = keys_[sorted] >> 56;
                    if (letter < 'a' || letter > 'z' || letter < lastLetter) {
                        grouped = false;
                        break;
                    }
                    lastLetter = letter;
                    ++sorted;
                }
            }
            EntryTable table;
            table.block = block_;
            table.blockBytes = end;
            table.keys = keys_;
            table.offsets = offsets;
            table.count = count;
            if (sorted > 0) {
                const EntrySorter sorter(table);
                if (method_ == SortMethod::MultiKeyX26) {
                    // The entries are grouped by first letter: each letter's range on its own,
                    // as the passes sort them (smaller sorts, the same order).
                    for (int64_t first = 0; first < sorted;) {
                        int64_t next = first + 1;  // the first entry of the next letter
                        while (next < sorted && keys_[next] >> 56 == keys_[first] >> 56) ++next;
                        sorter.sortMultiKey(first, next - first, 0);
                        first = next;
                    }
                } else {
                    sorter.sortMultiKey(0, sorted, 0);
                }
                const uint64_t begin = out.end();
                for (int64_t i = 0; i < sorted; ++i) {
                    const char* entry = reinterpret_cast<const char*>(block_ + offsets[i]);
                    const uint64_t length = std::strlen(entry);
                    if (length > longestEntry_) longestEntry_ = length;
                    out.put(entry, length + 1);
                }
                runs_.push_back(Run{begin, out.end()});
            }
            // Entries past the grouping keep their order: finished lines, after the runs.
            if (sorted < count && restBegin_ == kNoRest) restBegin_ = out.end();
            for (int64_t i = sorted; i < count; ++i) {
                const char* entry = reinterpret_cast<const char*>(block_ + offsets[i]);
                out.putLine(entry, std::strlen(entry));
            }
            position += end;
        }
        out.flush();
        tempBytes_ = out.end();
        if (restBegin_ == kNoRest) restBegin_ = tempBytes_;
        UnmapZeroed(block_, blockMapBytes_);
        block_ = nullptr;
        if (keys_ != nullptr) UnmapZeroed(keys_, tableMapBytes_);
        keys_ = nullptr;
    }

    // The runs merged over the staging file, then the entries that keep their order.
    void merge() {
        const uint64_t runs = runs_.size();
        uint64_t bufferBytes = kMaxMergeBufferBytes;
        if (room_ != kUnknownMemory && runs > 0) bufferBytes = room_ / 4 / runs;
        if (bufferBytes > kMaxMergeBufferBytes) bufferBytes = kMaxMergeBufferBytes;
        if (bufferBytes < kMinMergeBufferBytes) bufferBytes = kMinMergeBufferBytes;
        if (bufferBytes < longestEntry_ + 1) bufferBytes = longestEntry_ + 1;

        // The readers' buffers in one block: halved while the system refuses it; at the least
        // size the staging file still holds the unsorted list, which then becomes OutFile.
        char* buffers = nullptr;
        uint64_t buffersBytes = 0;
        for (;;) {
            buffersBytes = bufferBytes * (runs > 0 ? runs : 1);
            buffers = static_cast<char*>(MapZeroed(buffersBytes, false));
            if (buffers != nullptr) break;
            const uint64_t least =
                longestEntry_ + 1 > kMinMergeBufferBytes ? longestEntry_ + 1 : kMinMergeBufferBytes;
            if (bufferBytes == least) tooLarge();
            bufferBytes = bufferBytes / 2 > least ? bufferBytes / 2 : least;
        }

        const char* temp = temporary_.c_str();
        std::vector<RunReader> readers;
        readers.reserve(runs);
        std::vector<uint32_t> heap;  // a min-heap of the readers with entries left
        heap.reserve(runs);
        for (const Run& run : runs_) {
            readers.emplace_back(run.begin, run.end);
            char* buffer = buffers + bufferBytes * (readers.size() - 1);
            if (readers.back().start(buffer, bufferBytes, tempFd_, shown_, temp))
                heap.push_back(static_cast<uint32_t>(readers.size() - 1));
        }
        auto before = [&](uint32_t a, uint32_t b) {
            return std::strcmp(readers[a].current(), readers[b].current()) < 0;
        };
        auto siftDown = [&](size_t at) {
            const size_t size = heap.size();
            for (;;) {
                size_t least = at;
                const size_t left = 2 * at + 1;
                if (left < size && before(heap[left], heap[least])) least = left;
                if (left + 1 < size && before(heap[left + 1], heap[least])) least = left + 1;
                if (least == at) return;
                std::swap(heap[at], heap[least]);
                at = least;
            }
        };
        for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);

        // Over the unsorted list, which the runs now hold: a failure leaves a staging file that
        // is neither list, and the ending removes it.
        Appender out(stagingFd_, staging_, list_, false, 0);
        while (!heap.empty()) {
            RunReader& reader = readers[heap[0]];
            const char* entry = reader.current();
            const uint64_t length = std::strlen(entry);
            out.putLine(entry, length);
            if (!reader.advance(length, tempFd_, shown_, temp)) {
                heap[0] = heap.back();
                heap.pop_back();
            }
            if (!heap.empty()) siftDown(0);
        }
        readers.clear();
        UnmapZeroed(buffers, buffersBytes);
        for (uint64_t at = restBegin_; at < tempBytes_;) {
            uint64_t part = tempBytes_ - at;
            if (part > kGatherBytes) part = kGatherBytes;
            if (!ReadFully(tempFd_, gCopy, part, at)) FailRead(shown_, temp);
            out.put(gCopy, part);
            at += part;
        }
        out.flush();
        close(tempFd_);
        if (out.end() < size_ && ftruncate(stagingFd_, static_cast<off_t>(out.end())) != 0)
            out.fail();
        if (close(stagingFd_) != 0) out.fail();
    }

    static constexpr uint64_t kNoRest = UINT64_MAX;

    OutFile& list_;
    const char* shown_;
    const char* staging_;
    SortMethod method_;
    uint64_t room_ = kUnknownMemory;
    int stagingFd_ = -1;
    int tempFd_ = -1;
    std::string temporary_;
    uint64_t size_ = 0;
    uint64_t lines_ = 0;

    unsigned char* block_ = nullptr;
    uint64_t blockMapBytes_ = 0;
    uint64_t capacity_ = 0;
    uint64_t* keys_ = nullptr;
    uint64_t tableSlots_ = 0;
    uint64_t tableMapBytes_ = 0;

    std::vector<Run> runs_;
    uint64_t longestEntry_ = 0;
    uint64_t restBegin_ = kNoRest;
    uint64_t tempBytes_ = 0;
};

}  // namespace

void SortInPieces(OutFile& list, SortMethod method, bool wordsLineShown, MemoryProbe probe) {
    PieceSorter sorter(list, method, probe);
    sorter.sort(wordsLineShown);
}

void SetSortPieceBytes(uint64_t bytes) { gPieceBytes = bytes; }

}  // namespace grav
