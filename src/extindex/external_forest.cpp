#include "extindex/external_forest.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "core/btree3.h"
#include "util/fatal.h"
#include "util/number_text.h"
#include "util/word_list_file.h"
#include "util/zeroed_block.h"

namespace grav {

static_assert(std::endian::native == std::endian::little, "swap-file offsets are little-endian");

namespace {

constexpr uint32_t kWalkAhead = 16;  // roots fetched ahead of their walk

// The phrase held as up to four 8-byte words covering its bytes and its NUL, so that comparing a
// stored key costs a few word loads. Only the first length + 1 bytes of a key take part: a first
// difference there is the first difference of the NUL-terminated comparison (the phrase has no
// NUL before its end), and no difference means the key's NUL sits where the phrase's does.
class SearchKey {
  public:
    // REQUIRES: `phrase` has 32 readable bytes and its NUL at [length], 12 <= length <= 31.
    SearchKey(const char* phrase, uint32_t length) {
        const uint32_t compared = length + 1;
        words_ = (compared + 7) / 8;
        const uint32_t tail = compared % 8;
        lastMask_ = tail == 0 ? ~uint64_t{0} : (uint64_t{1} << (8 * tail)) - 1;
        for (uint32_t i = 0; i < 4; ++i) std::memcpy(&word_[i], phrase + 8 * i, 8);
        word_[words_ - 1] &= lastMask_;
    }

    // Negative when the phrase sorts before `key`, 0 when equal, positive when after.
    int compareWith(const uint8_t* key) const {
        const uint32_t last = words_ - 1;
        for (uint32_t i = 0; i < words_; ++i) {
            uint64_t stored;
            std::memcpy(&stored, key + 8 * i, 8);
            if (i == last) stored &= lastMask_;
            if (stored != word_[i])
                return __builtin_bswap64(word_[i]) < __builtin_bswap64(stored) ? -1 : 1;
        }
        return 0;
    }

  private:
    uint64_t word_[4];
    uint64_t lastMask_;
    uint32_t words_;
};

// Length of the key at `key` (32 bytes readable): up to its NUL, at most 31 bytes, as strnlen with
// a limit of 31 would say. Each word is searched for a zero byte with the borrow trick; its lowest
// flagged byte is the first zero (flags above it may be false, never below).
uint32_t KeyLength(const char* key) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    for (uint32_t i = 0; i < 4; ++i) {
        uint64_t word;
        std::memcpy(&word, key + 8 * i, 8);
        const uint64_t zeros = (word - kOnes) & ~word & kHighs;
        if (zeros != 0) {
            const uint32_t length = 8 * i + static_cast<uint32_t>(std::countr_zero(zeros)) / 8;
            return length < kKeyBytes - 1 ? length : kKeyBytes - 1;
        }
    }
    return kKeyBytes - 1;
}

inline uint64_t RootOffsetOf(uint32_t slotValue) { return NodeOffset(slotValue); }
inline uint64_t RootOffsetOf(uint64_t slotValue) { return slotValue; }

}  // namespace

// One word list line: the key at `keyOffset` up to its NUL (at most 31 bytes), read straight into
// the output's staging block.
static void PutKeyLine(WordListOutput& lines, SwapFile& file, uint64_t keyOffset) {
    char* const line = lines.lineRoom(kKeyBytes);
    file.readAt(keyOffset, line, kKeyBytes);
    lines.endLine(KeyLength(line));
}

// The same line read straight into a gather buffer: the whole 32-byte field lands there, then
// CR LF over the bytes after the key.
static void PutKeyLine(GatheredWriter& lines, SwapFile& file, uint64_t keyOffset) {
    if (lines.roomLeft() < kKeyBytes + 2) [[unlikely]]
        lines.flush();  // a failure stays in the writer, which the caller asks after the walk
    char* const line = lines.gathered();
    file.readAt(keyOffset, line, kKeyBytes);
    const uint32_t length = KeyLength(line);
    line[length] = '\r';
    line[length + 1] = '\n';
    lines.advance(line + length + 2);
}

// Every step is one access of the swap file, at which a failing read or write ends the run; keys
// are read and written as whole 32-byte fields, NUL and the bytes after it included.
class ExternalForest::FileNodes {
  public:
    using Node = uint64_t;
    using View = uint64_t;
    using KeyRef = uint64_t;
    static constexpr bool kPathLimitOnDescent = true;

    explicit FileNodes(SwapFile& file) : file_(file) {}

    static View at(Node node) { return node; }
    static KeyRef key1(View node) { return node + kKey1; }
    static KeyRef key2(View node) { return node + kKey2; }
    Node child(View node, uint32_t branch) { return file_.readOffset(node + 8 * branch); }
    void setChild(View node, uint32_t branch, Node child) {
        file_.writeOffset(node + 8 * branch, child);
    }
    void readLinks(View node, Node links[3]) {
        file_.readAt(node + kChild0, links, 3 * sizeof(Node));
    }
    bool isEmpty(KeyRef key) { return file_.readByte(key) == 0; }
    void clearKey(KeyRef key) { file_.writeByte(key, 0); }
    void readKey(KeyRef key, uint8_t* held) { file_.readAt(key, held, kKeyBytes); }
    void writeKey(KeyRef key, const uint8_t* held) { file_.writeAt(key, held, kKeyBytes); }
    void beginKeyMove(KeyRef from, KeyRef, uint8_t* spare) { readKey(from, spare); }
    void endKeyMove(KeyRef to, const uint8_t* spare) { writeKey(to, spare); }
    [[noreturn]] static void failWalkTooHigh() {
        // The staged lines reach the word list through the exit handler.
        Fail(kExitStackLimit,
             "\nGravlinder: Failure! B-tree simulated stack overflow, too high B-tree!\n");
    }

  protected:
    SwapFile& file_;
};

// The phrase sits in a buffer of 32 bytes, which it is written from as a whole.
class ExternalForest::Lookup : public FileNodes {
  public:
    Lookup(ExternalForest& forest, uint32_t slot, const char* phrase, uint32_t length)
        : FileNodes(forest.swapFile_),
          forest_(forest),
          slot_(slot),
          phrase_(phrase),
          key_(phrase, length) {}

    int compare(KeyRef key) {
        uint8_t field[kKeyBytes];
        file_.readAt(key, field, kKeyBytes);
        return key_.compareWith(field);
    }
    void writePhrase(KeyRef key) { file_.writeAt(key, phrase_, kKeyBytes); }
    void holdPhrase(uint8_t* held) const { std::memcpy(held, phrase_, kKeyBytes); }
    Node allocateNode() { return file_.allocateNode(); }
    void setRoot(Node node) { forest_.setRoot(slot_, node); }
    [[noreturn]] static void failPathTooLong() {
        Fail(kExitStackLimit,
             "\nGravlinder: Failure! 'B-tree order 3' simulated stack overflow!\n");
    }

  private:
    ExternalForest& forest_;
    uint32_t slot_;
    const char* phrase_;
    SearchKey key_;
};

ExternalForest::ExternalForest(IndexCounters& counters, SwapAccess access, SpaceClaim claim,
                               bool wideRoots)
    : counters_(counters), access_(access), claim_(claim), forceWideRoots_(wideRoots) {}

ExternalForest::~ExternalForest() { release(); }

void ExternalForest::release() {
    UnmapZeroed(rootBlock_, kRootBlockBytes);
    rootBlock_ = nullptr;
    narrowRoots_ = nullptr;
    wideRoots_ = nullptr;
}

void ExternalForest::open(int32_t bufferSizeKb) {
    NumberText text;
    std::printf("Allocating HASH memory %s bytes ... ", FormatGrouped(kRootBlockBytes, text, 10));
    std::fflush(stdout);
    const uint64_t swapSize = static_cast<uint64_t>(static_cast<int64_t>(bufferSizeKb)) * 1024 + 14;
    const bool narrow = FitsNarrowRoots(swapSize) && !forceWideRoots_;
    // The lookups reach slots at random, so in time every page of the table in use is touched: the
    // narrow half or the whole block (the block's other bytes, at most 64 before the table and
    // the narrow table's unused half, are never touched).
    const uint64_t tableBytes = kRootSlotCount * (narrow ? sizeof(uint32_t) : sizeof(uint64_t));
    uint64_t leftBytes;
    if (!HasMemoryRoom(tableBytes, memoryProbe_, &leftBytes))
        FailMemoryLimit("\nGravlinder: Needed memory allocation denied!\n\n", leftBytes,
                        tableBytes);
    // An anonymous mapping arrives zero-filled, so the table needs no clearing, and pages that no
    // slot ever touches cost nothing.
    // Slots are hit at random; huge pages spare a TLB miss on most lookups where the system
    // grants them.
    void* block = MapZeroed(kRootBlockBytes, true);
    if (block == nullptr) {
        std::fputs("\nGravlinder: Needed memory allocation denied!\n\n", stdout);
        PrintWhy("the system refused %lu MB for the index",
                 static_cast<unsigned long>((kRootBlockBytes + (uint64_t{1} << 20) - 1) >> 20));
        Finish(kExitFailure);
    }
    rootBlock_ = static_cast<uint8_t*>(block);
    uint8_t* const table = rootBlock_ + (RootTableStart(reinterpret_cast<uintptr_t>(block)) -
                                         reinterpret_cast<uintptr_t>(block));
    if (narrow) {
        narrowRoots_ = reinterpret_cast<uint32_t*>(table);
    } else {
        wideRoots_ = reinterpret_cast<uint64_t*>(table);
    }
    std::printf("OK\n");

    if (!swapFile_.create(access_))
        FailBecause(kExitFailure, kSwapFileName, swapFile_.createFailure(),
                    "Gravlinder: Can't create file 'Gravlinder_64bit.swp'.\n");
    std::printf("Allocating/ZEROing %s bytes swap file ... ", FormatGrouped(swapSize, text, 10));
    std::fflush(stdout);
    swapFile_.format(swapSize, claim_);
    std::printf("OK\n");
    std::fflush(stdout);
}

void ExternalForest::openTree(uint32_t slot, const char* phrase, uint32_t length) {
    const uint64_t node = swapFile_.allocateNode();
    setRoot(slot, node);
    swapFile_.writeAt(node + kKey1, phrase, length);
    ++counters_.distinctCount;
    swapFile_.writeByte(node + kKey1 + length, 0);
}

// An empty slot gets a tree of one node; any other lookup is one descent of core/btree3.h, which
// ends the run for a path too long for the stack as soon as the descent reaches it.
bool ExternalForest::findOrPutInSlot(uint32_t slot, const char* phrase, uint32_t length) {
    const uint64_t root = this->root(slot);
    if (root == 0) {
        openTree(slot, phrase, length);
        return true;
    }
    Lookup nodes(*this, slot, phrase, length);
    return Btree3<Lookup>::findOrInsert(nodes, root, stack_, counters_);
}

namespace {

// Calls visit(root) for the root of every tree of slots [first, end), in slot order, until it
// returns false. Roots lie anywhere in the file: each root found is fetched at once and handed
// over only kWalkAhead roots later, so the visits of the trees in between hide the wait. The
// roots leave the queue in the order they entered, which is slot order. A cache line of empty
// slots is passed in one test. Returns the number of trees found, all of the range's when every
// visit returned true.
template <class Slot, class Visit>
uint32_t VisitRoots(const Slot* table, uint64_t first, uint64_t end, const SwapFile& file,
                    Visit&& visit) {
    constexpr uint32_t kSlotsPerLine = 64 / sizeof(Slot);
    static_assert(kRootSlotCount % kSlotsPerLine == 0);
    static_assert(ExternalForest::kRangeSlotMultiple % kSlotsPerLine == 0);
    uint64_t ahead[kWalkAhead];
    uint32_t oldest = 0;
    uint32_t held = 0;
    uint32_t trees = 0;
    for (uint64_t line = first; line < end; line += kSlotsPerLine) {
        const Slot* const slots = table + line;
        Slot any = 0;
        for (uint32_t i = 0; i < kSlotsPerLine; ++i) any |= slots[i];
        if (any == 0) continue;
        for (uint32_t i = 0; i < kSlotsPerLine; ++i) {
            if (slots[i] == 0) continue;
            const uint64_t root = RootOffsetOf(slots[i]);
            ++trees;
            file.prefetchNode(root);
            if (held == kWalkAhead) {
                if (!visit(ahead[oldest])) return trees;
                ahead[oldest] = root;
                oldest = (oldest + 1) % kWalkAhead;
            } else {
                ahead[(oldest + held) % kWalkAhead] = root;
                ++held;
            }
        }
    }
    for (; held != 0; --held) {
        if (!visit(ahead[oldest])) return trees;
        oldest = (oldest + 1) % kWalkAhead;
    }
    return trees;
}

// The bytes of the lines of the tree at `root`, added to `bytes`, found by a walk that only
// reads: a path of nodes, each with the branches it has still to take (child2 only when key2 is
// present, as the writing walk, which clears a stale child2 without following it). Returns false
// as soon as a path needs more than kPathStackCells nodes, where the writing walk's stack
// overflows. Every step takes a branch off a node on the path or pops it, so it ends.
bool MeasureTree(SwapFile& file, uint64_t root, ExternalForest::WalkScratch& scratch,
                 uint64_t& bytes) {
    uint64_t* const path = scratch.stack.cells;
    uint8_t* const left = scratch.branchesLeft;
    uint32_t depth = 0;
    uint64_t node = root;
    for (;;) {
        if (depth == kPathStackCells) return false;
        char fields[kSwapNodeBytes];
        file.readAt(node, fields, kSwapNodeBytes);
        bytes += KeyLength(fields + kKey1) + 2;
        const bool twoKeys = fields[kKey2] != 0;
        if (twoKeys) bytes += KeyLength(fields + kKey2) + 2;
        path[depth] = node;
        left[depth] = twoKeys ? 3 : 2;
        ++depth;
        node = 0;
        while (node == 0) {
            if (left[depth - 1] == 0) {
                if (--depth == 0) return true;
                continue;
            }
            const uint32_t branch = --left[depth - 1];
            node = file.readOffset(path[depth - 1] + 8 * branch);
        }
    }
}

}  // namespace

template <class Slot, class Lines>
uint32_t ExternalForest::walkRoots(const Slot* table, uint64_t first, uint64_t end, Lines& lines,
                                   PathStack& stack) {
    return VisitRoots(table, first, end, swapFile_, [&](uint64_t root) {
        walkTree(root, lines, stack);
        return true;
    });
}

template <class Slot>
ExternalForest::RangeMeasure ExternalForest::measureRoots(const Slot* table, uint64_t first,
                                                          uint64_t end, WalkScratch& scratch) {
    RangeMeasure measure;
    VisitRoots(table, first, end, swapFile_, [&](uint64_t root) {
        uint64_t bytes = 0;
        measure.tooHigh = !MeasureTree(swapFile_, root, scratch, bytes);
        if (!measure.tooHigh) measure.lineBytes += bytes;
        return !measure.tooHigh;
    });
    return measure;
}

// The walk of core/btree3.h: child2's subtree, child1's, child0's, then key1, then key2, each key
// read straight into the output's staging block. It writes 0 into each child field it descends
// through and never writes a field that is 0 already, so the pages of leaves stay clean and
// afterwards every child field in the file is 0.
template <class Lines>
void ExternalForest::walkTree(uint64_t root, Lines& lines, PathStack& stack) {
    SwapFile& file = swapFile_;
    FileNodes nodes(file);
    Btree3<FileNodes>::walk(nodes, root, stack,
                            [&](uint64_t keyOffset) { PutKeyLine(lines, file, keyOffset); });
}

uint32_t ExternalForest::writeWordList(WordListOutput& lines) {
    return writeWordListFrom(0, lines);
}

uint32_t ExternalForest::writeWordListFrom(uint64_t first, WordListOutput& lines) {
    return narrowRoots_ != nullptr ? walkRoots(narrowRoots_, first, kRootSlotCount, lines, stack_)
                                   : walkRoots(wideRoots_, first, kRootSlotCount, lines, stack_);
}

uint32_t ExternalForest::writeRange(uint64_t first, uint64_t end, GatheredWriter& lines,
                                    PathStack& stack) {
    return narrowRoots_ != nullptr ? walkRoots(narrowRoots_, first, end, lines, stack)
                                   : walkRoots(wideRoots_, first, end, lines, stack);
}

ExternalForest::RangeMeasure ExternalForest::measureRange(uint64_t first, uint64_t end,
                                                          WalkScratch& scratch) {
    return narrowRoots_ != nullptr ? measureRoots(narrowRoots_, first, end, scratch)
                                   : measureRoots(wideRoots_, first, end, scratch);
}

void ExternalForest::close() {
    release();
    swapFile_.close();
}

}  // namespace grav
