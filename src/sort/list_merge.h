// sort/list_merge.h: sorted word lists merged into one sorted list without duplicates, side by
// side in ranges of the key space.
// A word list is lines of at most 31 bytes followed by CR LF, in unsigned byte order of the line
// with its CR (the order `LC_ALL=C sort` gives them); equal lines may follow each other. The
// merged list holds every line of every input once, in that order, byte for byte what
// `LC_ALL=C sort -m -u` makes of the inputs.
// How: the key space is cut at split keys, chosen from lines sampled at even offsets of every
// input and found by binary search in every input, into a number of ranges that depends only on
// the inputs' bytes. So every process that reads the same inputs plans the same ranges, and a
// merge can be shared out among machines: each takes a share of the ranges (`ShareRanges`).
// Each range is merged twice: once to count its merged bytes, then, when the counts have given
// every range its offset, to write its lines at that offset. Parts of a pass run on a WorkTeam,
// one range at a time, each thread with read buffers of its own; nothing is allocated per line.
// Faults: every pass checks every line it reads (its length, its CR LF, its order after the line
// before it in the same input, across range borders too). A fault found anywhere is reported for
// the first faulty input in argument order, at its first faulty line, by reading that input again
// from its start (and every input before it too, since a pass stops at the first fault it meets),
// so the line number and the kind are exactly those of the first fault.
// Invariants:
//   * in every input the split positions never decrease, so every byte of an input belongs to
//     exactly one range, whatever the input holds;
//   * a range's written bytes equal its counted bytes, or the write reports the inputs changed;
//   * nothing is printed and the process is not ended here: results and faults are returned.
#pragma once

#include <cstdint>
#include <vector>

namespace grav {

class WorkTeam;

// The bytes of a line before its CR LF.
inline constexpr uint32_t kMaxListLineBytes = 31;

// One input: an open file and its size when it was opened.
struct ListInput {
    const char* path = nullptr;
    int fd = -1;
    uint64_t sizeBytes = 0;
};

// What is wrong with an input, as found by a pass or by the reading from its start.
struct ListFault {
    enum class Kind : uint8_t {
        kNone,
        kRead,        // a read failed: `error` is its errno
        kChanged,     // the input is not what it was when opened or counted
        kOutOfOrder,  // line `line` sorts before the line before it
        kTooLong,     // line `line` has more than kMaxListLineBytes bytes before its CR LF
        kNoCrLf,      // line `line` does not end in CR LF
    };
    Kind kind = Kind::kNone;
    int error = 0;
    uint64_t line = 0;  // numbered from 1
};

// The merged bytes (lines with their CR LF) and lines of one range.
struct RangeCount {
    uint64_t bytes = 0;
    uint64_t lines = 0;
};

class ListMerge {
  public:
    // How many ranges a merge of inputs of `totalBytes` in all is cut into: a few MiB each, at
    // least 1 and at most kMaxRanges.
    static constexpr uint32_t kMaxRanges = 4096;
    static uint32_t RangesFor(uint64_t totalBytes);

    // The ranges [first, end) of share `share` (0-based) of `shares`.
    static void ShareRanges(uint32_t ranges, uint32_t share, uint32_t shares, uint32_t& first,
                            uint32_t& end);

    // `inputs` stay open and unchanged for the merge's life.
    ListMerge(const ListInput* inputs, uint32_t count);

    // Chooses the split keys and finds them in every input. False when a read failed (see
    // faultyInput() and fault()).
    bool plan(WorkTeam& team);
    uint32_t ranges() const { return ranges_; }
    // A digest of the plan: the inputs' sizes, the split keys and their positions. Two processes
    // with the same digest cut the same inputs at the same lines.
    uint64_t digest() const { return digest_; }
    uint64_t inputBytes() const { return totalBytes_; }
    // The bytes of input `input` that ranges [first, end) read.
    uint64_t rangeInputBytes(uint32_t first, uint32_t end) const;

    // Counts ranges [first, end) into counts[0 .. end-first). False on a fault.
    bool count(WorkTeam& team, uint32_t first, uint32_t end, RangeCount* counts);

    // Writes ranges [first, end) with `pwrite` into `fd`, range first at `offset` and each next
    // one after the bytes `counts` gives the one before. False on a fault or a failed write
    // (writeError() then holds its errno).
    bool write(WorkTeam& team, uint32_t first, uint32_t end, const RangeCount* counts, int fd,
               uint64_t offset);

    // After a pass returned false: the input to name and what is wrong with it; a failed write
    // has no faulty input (-1) and shows in writeError().
    int faultyInput() const { return faultyInput_; }
    const ListFault& fault() const { return fault_; }
    int writeError() const { return writeError_; }

  private:
    struct Pass;
    bool runPass(WorkTeam& team, uint32_t first, uint32_t end, RangeCount* counts, int fd,
                 uint64_t offset);
    void findFault(uint32_t input);

    const ListInput* inputs_;
    uint32_t count_;
    uint64_t totalBytes_ = 0;
    uint32_t ranges_ = 1;
    uint64_t digest_ = 0;
    // positions_[input * (ranges_ + 1) + r]: where range r begins in the input (r = ranges_: its
    // size).
    std::vector<uint64_t> positions_;
    int faultyInput_ = -1;
    ListFault fault_;
    int writeError_ = 0;
};

// Reads input `input` from its start and returns its first fault (kNone when it has none): the
// check that names the line. REQUIRES: `input.fd` open.
ListFault FirstFaultOf(const ListInput& input);

}  // namespace grav
