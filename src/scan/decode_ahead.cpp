#include "scan/decode_ahead.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "scan/piece_scan.h"
#include "util/file64.h"

namespace grav {

namespace {

struct Chunk {
    uint64_t serial = 0;  // the file's
    std::vector<uint8_t> text;
    std::vector<TextSegment> segments;
    void clear() {
        text.clear();
        segments.clear();
    }
};

struct FileJob {
    char name[kMaxNameBytes + 1] = {};
    uint64_t size = 0;
    Compression format = Compression::kNone;
    int fd = -1;
    uint64_t serial = 0;
};

struct FileEnded {
    uint64_t serial = 0;
    DecodeEnd end;
};

// Holds a mutex for a scope.
class Locked {
  public:
    explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~Locked() { pthread_mutex_unlock(&mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pthread_mutex_t& mutex_;
};

}  // namespace

struct DecodeAhead::Slot {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;   // the thread: a file, room, or stop
    pthread_cond_t ready = PTHREAD_COND_INITIALIZER;  // the planner: text, or a file's end
    pthread_t thread{};
    bool started = false;

    // Under the lock.
    bool stop = false;
    // Who waits on a condition: a wake-up costs a system call, made only for a waiter.
    bool threadWaits = false;
    bool plannerWaits = false;
    std::deque<FileJob> files;  // given and not yet decoded to their end; the first is decoded
    std::deque<Chunk> chunks;   // text not yet taken, in file order
    uint64_t chunkBytes = 0;
    std::deque<FileEnded> ends;  // files decoded to their end and not yet released
    std::vector<Chunk> spare;

    // The planner's alone.
    uint32_t given = 0;  // files begun and not released
    uint64_t nextSerial = 0;
    DecodeEnd taken;  // the end of the file whose take() returned false

    // The decoding side's (the thread, or the planner inside take() when there is none).
    FileJob job;
    bool jobOpen = false;
    uint64_t position = 0;   // the next block
    uint64_t blockEnd = 0;   // the end of the block being decoded
    bool abandoned = false;  // stopped while it waited to hand text over
    TextDecoder decoder;
    std::vector<uint8_t> block;
    Chunk current;

    Slot() : block(kReadBlockBytes) { current.text.reserve(kChunkBytes + kDecoderBlockBytes); }

    static void* Run(void* self) {
        static_cast<Slot*>(self)->serve();
        return nullptr;
    }

    // The thread: the slot's files one after another until stopped.
    void serve() {
        for (;;) {
            {
                Locked held(lock);
                while (!stop && files.empty()) {
                    threadWaits = true;
                    pthread_cond_wait(&wake, &lock);
                    threadWaits = false;
                }
                if (stop) return;
            }
            while (work()) {
            }
            if (abandoned) return;
        }
    }

    // One step of the first file: its opening, or one block. False once its stream is over (or
    // the slot was stopped).
    bool work() {
        if (!jobOpen) {
            {
                Locked held(lock);
                job = files.front();
            }
            jobOpen = true;
            position = 0;
            current.serial = job.serial;
            const TextDecoder::Status status = decoder.start(job.format);
            if (status != TextDecoder::Status::kOk) {
                finish(true, 0, EndingOf(job.format, decoder, status));
                return false;
            }
            return true;
        }
        const uint64_t rest = job.size - position;
        const uint64_t count = rest > kReadBlockBytes ? kReadBlockBytes : rest;
        const int read = ReadAt(job.fd, block.data(), count, position);
        if (read != 0) {
            finish(true, read == -1 ? kReadShorter : read, DecodeEnding{});
            return false;
        }
        blockEnd = position + count;
        const TextDecoder::Status status =
            decoder.feed(block.data(), count, blockEnd == job.size, &Take, this);
        position = blockEnd;
        if (abandoned) return false;
        if (status == TextDecoder::Status::kOk) return true;
        if (status != TextDecoder::Status::kEnded) {
            finish(true, 0, EndingOf(job.format, decoder, status));
            return false;
        }
        // The file's end: one more byte would be one the reader never measured.
        uint8_t beyond = 0;
        const int extra = ReadAt(job.fd, &beyond, 1, job.size);
        if (extra != -1) {
            finish(true, extra == 0 ? kReadLonger : extra, DecodeEnding{});
            return false;
        }
        finish(false, 0, DecodeEnding{});
        return false;
    }

    static void Take(void* context, const uint8_t* bytes, uint64_t count) {
        Slot& slot = *static_cast<Slot*>(context);
        if (slot.abandoned) return;
        Chunk& chunk = slot.current;
        const uint64_t offset = chunk.text.size();
        chunk.text.insert(chunk.text.end(), bytes, bytes + count);
        if (!chunk.segments.empty() && chunk.segments.back().blockEnd == slot.blockEnd) {
            chunk.segments.back().bytes += count;
        } else {
            chunk.segments.push_back(TextSegment{offset, count, slot.blockEnd});
        }
        if (chunk.text.size() >= kChunkBytes) slot.handOver();
    }

    // Hands the current chunk over, waiting (a thread) while kAheadBytes are untaken.
    void handOver() {
        if (current.text.empty()) return;
        Locked held(lock);
        while (started && !stop && chunkBytes >= kAheadBytes) {
            threadWaits = true;
            pthread_cond_wait(&wake, &lock);
            threadWaits = false;
        }
        if (stop) {
            abandoned = true;
            return;
        }
        chunkBytes += current.text.size();
        const uint64_t serial = current.serial;
        chunks.push_back(std::move(current));
        if (!spare.empty()) {
            current = std::move(spare.back());
            spare.pop_back();
        } else {
            current = Chunk{};
            current.text.reserve(kChunkBytes + kDecoderBlockBytes);
        }
        current.clear();
        current.serial = serial;
        if (plannerWaits) pthread_cond_signal(&ready);
    }

    void finish(bool failed, int readFailure, const DecodeEnding& ending) {
        handOver();
        if (abandoned) return;
        FileEnded ended;
        ended.serial = job.serial;
        ended.end.failed = failed;
        ended.end.readFailure = readFailure;
        ended.end.ending = ending;
        ended.end.decodedBytes = decoder.decodedBytes();
        decoder.finish();
        close(job.fd);  // opened for reading only
        jobOpen = false;
        Locked held(lock);
        ends.push_back(ended);
        files.pop_front();
        if (plannerWaits) pthread_cond_signal(&ready);
    }

    // Whether the file `serial` has text to take or has ended (under the lock).
    bool readyFor(uint64_t serial) const {
        return (!chunks.empty() && chunks.front().serial == serial) ||
               (!ends.empty() && ends.front().serial == serial);
    }
};

DecodeAhead::DecodeAhead(uint32_t slots) {
    if (slots == 0) slots = 1;
    struct rlimit files;
    mostGiven_ = kMostFiles;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur / 4 < mostGiven_)
        mostGiven_ = static_cast<uint32_t>(files.rlim_cur / 4);
    if (mostGiven_ < 1) mostGiven_ = 1;
    for (uint32_t s = 0; s < slots; ++s) {
        slots_.push_back(std::make_unique<Slot>());
        Slot& slot = *slots_.back();
        slot.started = pthread_create(&slot.thread, nullptr, &Slot::Run, &slot) == 0;
    }
}

DecodeAhead::~DecodeAhead() {
    for (const auto& slot : slots_) {
        {
            Locked held(slot->lock);
            slot->stop = true;
            if (slot->threadWaits) pthread_cond_signal(&slot->wake);
        }
        if (slot->started) pthread_join(slot->thread, nullptr);
        // The files given and not decoded to their end (the first may be the one it was on).
        for (const FileJob& file : slot->files) close(file.fd);  // opened for reading only
        pthread_cond_destroy(&slot->wake);
        pthread_cond_destroy(&slot->ready);
        pthread_mutex_destroy(&slot->lock);
    }
}

bool DecodeAhead::hasRoom() const { return given_ < mostGiven_; }

DecodeAhead::Ticket DecodeAhead::begin(const char* name, uint64_t size, Compression format,
                                       int fd) {
    // The least busy slot, the first of them on a tie.
    uint32_t chosen = 0;
    for (uint32_t s = 1; s < slots_.size(); ++s)
        if (slots_[s]->given < slots_[chosen]->given) chosen = s;
    Slot& slot = *slots_[chosen];
    ++slot.given;
    ++given_;
    FileJob file;
    std::memcpy(file.name, name, std::strlen(name) + 1);
    file.size = size;
    file.format = format;
    file.fd = fd;
    file.serial = slot.nextSerial++;
    Locked held(slot.lock);
    slot.files.push_back(file);
    if (slot.threadWaits) pthread_cond_signal(&slot.wake);
    return Ticket{static_cast<int>(chosen), file.serial};
}

bool DecodeAhead::take(const Ticket& ticket, std::vector<uint8_t>& text,
                       std::vector<TextSegment>& segments) {
    Slot& slot = *slots_[static_cast<uint32_t>(ticket.slot)];
    if (!slot.started) {
        // No thread: decode here until the file has text to take or has ended.
        for (;;) {
            {
                Locked held(slot.lock);
                if (slot.readyFor(ticket.serial)) break;
            }
            slot.work();
        }
    }
    Chunk chunk;
    {
        Locked held(slot.lock);
        while (!slot.readyFor(ticket.serial)) {
            slot.plannerWaits = true;
            pthread_cond_wait(&slot.ready, &slot.lock);
            slot.plannerWaits = false;
        }
        if (slot.chunks.empty() || slot.chunks.front().serial != ticket.serial) {
            slot.taken = slot.ends.front().end;
            return false;
        }
        chunk = std::move(slot.chunks.front());
        slot.chunks.pop_front();
        slot.chunkBytes -= chunk.text.size();
        if (slot.threadWaits) pthread_cond_signal(&slot.wake);
    }
    const uint64_t base = text.size();
    text.insert(text.end(), chunk.text.begin(), chunk.text.end());
    for (TextSegment segment : chunk.segments) {
        segment.offset += base;
        segments.push_back(segment);
    }
    chunk.clear();
    Locked held(slot.lock);
    slot.spare.push_back(std::move(chunk));
    return true;
}

const DecodeEnd& DecodeAhead::end(const Ticket& ticket) const {
    return slots_[static_cast<uint32_t>(ticket.slot)]->taken;
}

void DecodeAhead::release(const Ticket& ticket) {
    Slot& slot = *slots_[static_cast<uint32_t>(ticket.slot)];
    --slot.given;
    --given_;
    Locked held(slot.lock);
    slot.ends.pop_front();
}

uint64_t DecodeAhead::SlotBytes() {
    // Untaken text (one chunk past kAheadBytes at most), the chunk being filled and the one taken.
    return kAheadBytes + 3 * (kChunkBytes + kDecoderBlockBytes) + kReadBlockBytes +
           kDecoderBlockBytes;
}

}  // namespace grav
