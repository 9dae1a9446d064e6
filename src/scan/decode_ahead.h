// scan/decode_ahead.h: compressed files of the list decoded ahead of the planner, on threads of
// their own, into text that the planner takes in list order.
// A DecodeAhead has a fixed number of slots, each with its thread, its decoder and its read block,
// and each slot takes files in turn, up to kMostFiles given and not yet released in all (each
// holds its file open, and the process may hold only so many). The planner gives a compressed file
// to a slot when it meets the file's name (begin), and takes the file's text in order (take) while
// the slot's thread decodes on, at most kAheadBytes ahead of what was taken; so the files of a list
// of many small compressed files are decoded side by side, one after another on each thread without
// waking the planner, and a large one is decoded while its text is scanned. Once a file's stream
// is over, the slot says how it ended (end) and the planner lets go of it (release). A slot whose
// thread could not be started decodes on the planner's thread, inside take().
// A file is read as the one-thread reader reads it: blocks of kReadBlockBytes at their multiples,
// the last one short, and then one byte past the measured size, which must not be there. Its text
// goes in chunks of about kChunkBytes, each run with the end of the block it came out of
// (TextSegment); a chunk is handed over as soon as it is full, even in the middle of a block, so
// that a block that decodes to gigabytes still holds no more than kAheadBytes.
// Invariants:
//   * a file's chunks hold the decoder's text in order, every byte once; nothing after a failure;
//     a slot's files are decoded, taken and released in the order they were given;
//   * a slot's thread reads only its files and touches only its slot; what it shares with the
//     planner is handed over under the slot's lock;
//   * the threads are stopped and joined, and the files closed, when the DecodeAhead goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scan/text_decoder.h"

namespace grav {

// How a file's stream ended.
struct DecodeEnd {
    bool failed = false;
    int readFailure = 0;  // errno, kReadShorter or kReadLonger: the file failed, not the decoder
    DecodeEnding ending;
    uint64_t decodedBytes = 0;
};

class DecodeAhead {
  public:
    static constexpr uint64_t kChunkBytes = uint64_t{256} << 10;
    static constexpr uint64_t kAheadBytes = uint64_t{2} << 20;
    static constexpr uint32_t kMostFiles = 512;

    // A file given to a slot.
    struct Ticket {
        int slot = -1;
        uint64_t serial = 0;
    };

    // `slots` slots (at least 1), each with a thread when one can be started. The files given at
    // once are at most kMostFiles, and a quarter of the descriptors the process may open.
    explicit DecodeAhead(uint32_t slots);
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Whether a slot can take another file.
    bool hasRoom() const;

    // Gives the file `name` of `size` bytes, of `format` (which this build decodes), open on `fd`,
    // to the least busy slot, which closes it. REQUIRES: hasRoom().
    Ticket begin(const char* name, uint64_t size, Compression format, int fd);

    // Appends the file's next text to `text` and its runs to `segments` (offsets into `text`),
    // waiting for it; false, with nothing appended, once its stream is over.
    // REQUIRES: every file given to the slot before this one was released.
    bool take(const Ticket& ticket, std::vector<uint8_t>& text, std::vector<TextSegment>& segments);

    // How the file's stream ended; valid once take() returned false, until release().
    const DecodeEnd& end(const Ticket& ticket) const;

    // Lets go of the file. REQUIRES: take() returned false.
    void release(const Ticket& ticket);

    // The memory one slot fills beside its decoder's library state: its text, its read block and
    // its decoder's output block.
    static uint64_t SlotBytes();

  private:
    struct Slot;
    std::vector<std::unique_ptr<Slot>> slots_;
    uint32_t given_ = 0;  // files begun and not released
    uint32_t mostGiven_ = 1;
};

}  // namespace grav
