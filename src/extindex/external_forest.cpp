#include "extindex/external_forest.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "util/fatal.h"
#include "util/number_text.h"
#include "util/word_list_file.h"
#include "util/zeroed_block.h"

namespace grav {

static_assert(std::endian::native == std::endian::little, "swap-file offsets are little-endian");

namespace {

constexpr uint32_t kWalkStackLimit = kPathStackCells;  // the walk uses one cell per entry
constexpr uint32_t kWalkAhead = 16;                    // roots fetched ahead of their walk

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
    // An anonymous mapping arrives zero-filled, so the table needs no clearing, and pages that no
    // slot ever touches cost nothing.
    // Slots are hit at random; huge pages spare a TLB miss on most lookups where the system
    // grants them.
    void* block = MapZeroed(kRootBlockBytes, true);
    if (block == nullptr) Fail(kExitFailure, "\nGravlinder: Needed memory allocation denied!\n\n");
    rootBlock_ = static_cast<uint8_t*>(block);
    uint8_t* const table = rootBlock_ + (RootTableStart(reinterpret_cast<uintptr_t>(block)) -
                                         reinterpret_cast<uintptr_t>(block));
    const uint64_t swapSize = static_cast<uint64_t>(static_cast<int64_t>(bufferSizeKb)) * 1024 + 14;
    if (FitsNarrowRoots(swapSize) && !forceWideRoots_) {
        narrowRoots_ = reinterpret_cast<uint32_t*>(table);
    } else {
        wideRoots_ = reinterpret_cast<uint64_t*>(table);
    }
    std::printf("OK\n");

    if (!swapFile_.create(access_))
        FailBecause(kExitFailure, kSwapFileName, ReasonOf(errno),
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

// One descent from the root records the path (node, branch taken) and counts the attempts: one
// per node visited plus one per key2 compared, less one for the whole lookup.
bool ExternalForest::findOrPutInSlot(uint32_t slot, const char* phrase, uint32_t length) {
    const uint64_t root = this->root(slot);
    if (root == 0) {
        openTree(slot, phrase, length);
        return true;
    }
    const SearchKey key(phrase, length);
    SwapFile& file = swapFile_;
    uint64_t* const path = stack_.cells;
    uint32_t depth = 0;
    uint64_t attempts = 0;
    uint64_t node = root;
    bool found = false;
    uint8_t field[kKeyBytes];
    while (node != 0 && !found) {
        file.readAt(node + kKey1, field, kKeyBytes);
        const int first = key.compareWith(field);
        uint32_t branch = 0;
        if (first == 0) {
            found = true;
        } else if (first < 0) {
            branch = 0;
        } else if (file.readByte(node + kKey2) == 0) {
            branch = 1;
        } else {
            file.readAt(node + kKey2, field, kKeyBytes);
            ++attempts;
            const int second = key.compareWith(field);
            if (second == 0) {
                found = true;
            } else {
                branch = second < 0 ? 1 : 2;
            }
        }
        if (!found) {
            if (depth == kPathPairLimit)
                Fail(kExitStackLimit,
                     "\nGravlinder: Failure! 'B-tree order 3' simulated stack overflow!\n");
            path[2 * depth] = node;
            path[2 * depth + 1] = branch;
            ++depth;
            node = file.readOffset(node + 8 * branch);
        }
        ++attempts;
    }
    counters_.attemptCount += attempts - 1;
    if (found) return false;
    insert(slot, phrase, depth);
    return true;
}

// Insertion at the leaf where the descent ended. A leaf with one key takes the phrase in place. A
// full leaf splits: of its two keys and the phrase the smallest stays, the greatest goes to a new
// right node and the middle one moves up. Moving up pops the recorded path: a parent with one key
// absorbs the key and the new node; a full parent splits the same way and sends its own middle key
// one level higher; when the path is used up the root has split and a new root with one key and
// two children takes over the slot. Each round climbs one level, so the loop ends within the
// tree's height, and all leaves stay at one depth. Each level is written completely before the
// next node is allocated, so a full swap file leaves the lower levels already changed. Keys are
// always written as 32-byte copies of the buffer that holds them; a split node keeps its old
// child2, which nobody reads while its key2 is empty.
void ExternalForest::insert(uint32_t slot, const char* phrase, uint32_t depth) {
    SwapFile& file = swapFile_;
    const uint64_t* const path = stack_.cells;
    uint8_t keyA[kKeyBytes];
    uint8_t keyB[kKeyBytes];
    uint8_t spare[kKeyBytes];
    uint8_t* up = keyA;       // the key that moves up
    uint8_t* carried = keyB;  // the key carried in from below during a parent split

    --depth;
    const uint64_t leaf = path[2 * depth];
    const uint64_t leafBranch = path[2 * depth + 1];
    const uint8_t leafKey2 = file.readByte(leaf + kKey2);
    ++counters_.distinctCount;
    if (leafKey2 == 0) {
        if (leafBranch == 0) {
            file.readAt(leaf + kKey1, spare, kKeyBytes);
            file.writeAt(leaf + kKey2, spare, kKeyBytes);
            file.writeAt(leaf + kKey1, phrase, kKeyBytes);
        } else {
            file.writeAt(leaf + kKey2, phrase, kKeyBytes);
        }
        return;
    }

    uint64_t right = file.allocateNode();
    switch (leafBranch) {
        case 0:
            file.readAt(leaf + kKey1, up, kKeyBytes);
            file.readAt(leaf + kKey2, spare, kKeyBytes);
            file.writeAt(leaf + kKey1, phrase, kKeyBytes);
            file.writeByte(leaf + kKey2, 0);
            file.writeAt(right + kKey1, spare, kKeyBytes);
            break;
        case 1:
            std::memcpy(up, phrase, kKeyBytes);
            file.readAt(leaf + kKey2, spare, kKeyBytes);
            file.writeByte(leaf + kKey2, 0);
            file.writeAt(right + kKey1, spare, kKeyBytes);
            break;
        default:
            file.readAt(leaf + kKey2, up, kKeyBytes);
            file.writeByte(leaf + kKey2, 0);
            file.writeAt(right + kKey1, phrase, kKeyBytes);
            break;
    }

    uint64_t left = leaf;
    while (depth != 0) {
        --depth;
        const uint64_t parent = path[2 * depth];
        const uint64_t branch = path[2 * depth + 1];
        if (file.readByte(parent + kKey2) == 0) {
            if (branch == 0) {
                file.readAt(parent + kKey1, spare, kKeyBytes);
                file.writeAt(parent + kKey2, spare, kKeyBytes);
                file.writeAt(parent + kKey1, up, kKeyBytes);
                file.writeOffset(parent + kChild2, file.readOffset(parent + kChild1));
                file.writeOffset(parent + kChild1, right);
            } else {
                file.writeAt(parent + kKey2, up, kKeyBytes);
                file.writeOffset(parent + kChild2, right);
            }
            return;
        }

        uint8_t* const swapped = carried;
        carried = up;
        up = swapped;
        const uint64_t carriedNode = right;
        const uint64_t newRight = file.allocateNode();
        switch (branch) {
            case 0: {
                file.readAt(parent + kKey1, up, kKeyBytes);
                file.readAt(parent + kKey2, spare, kKeyBytes);
                const uint64_t oldChild1 = file.readOffset(parent + kChild1);
                const uint64_t oldChild2 = file.readOffset(parent + kChild2);
                file.writeAt(parent + kKey1, carried, kKeyBytes);
                file.writeByte(parent + kKey2, 0);
                file.writeOffset(parent + kChild1, carriedNode);
                file.writeAt(newRight + kKey1, spare, kKeyBytes);
                file.writeOffset(newRight + kChild0, oldChild1);
                file.writeOffset(newRight + kChild1, oldChild2);
                break;
            }
            case 1: {
                std::memcpy(up, carried, kKeyBytes);
                file.readAt(parent + kKey2, spare, kKeyBytes);
                const uint64_t oldChild2 = file.readOffset(parent + kChild2);
                file.writeByte(parent + kKey2, 0);
                file.writeAt(newRight + kKey1, spare, kKeyBytes);
                file.writeOffset(newRight + kChild0, carriedNode);
                file.writeOffset(newRight + kChild1, oldChild2);
                break;
            }
            default: {
                file.readAt(parent + kKey2, up, kKeyBytes);
                const uint64_t oldChild2 = file.readOffset(parent + kChild2);
                file.writeByte(parent + kKey2, 0);
                file.writeAt(newRight + kKey1, carried, kKeyBytes);
                file.writeOffset(newRight + kChild0, oldChild2);
                file.writeOffset(newRight + kChild1, carriedNode);
                break;
            }
        }
        left = parent;
        right = newRight;
    }

    const uint64_t newRoot = file.allocateNode();
    file.writeAt(newRoot + kKey1, up, kKeyBytes);
    file.writeOffset(newRoot + kChild0, left);
    file.writeOffset(newRoot + kChild1, right);
    setRoot(slot, newRoot);
}

uint32_t ExternalForest::writeWordList(WordListOutput& lines) {
    return narrowRoots_ != nullptr ? walkRoots(narrowRoots_, lines) : walkRoots(wideRoots_, lines);
}

// Roots lie anywhere in the file: each root found is fetched at once and its tree walked only
// kWalkAhead roots later, so the walks of the trees in between hide the wait. The roots leave the
// queue in the order they entered, which is slot order. A cache line of empty slots is passed in
// one test.
template <class Slot>
uint32_t ExternalForest::walkRoots(const Slot* table, WordListOutput& lines) {
    constexpr uint32_t kSlotsPerLine = 64 / sizeof(Slot);
    static_assert(kRootSlotCount % kSlotsPerLine == 0);
    uint64_t ahead[kWalkAhead];
    uint32_t first = 0;
    uint32_t held = 0;
    uint32_t trees = 0;
    for (uint64_t line = 0; line < kRootSlotCount; line += kSlotsPerLine) {
        const Slot* const slots = table + line;
        Slot any = 0;
        for (uint32_t i = 0; i < kSlotsPerLine; ++i) any |= slots[i];
        if (any == 0) continue;
        for (uint32_t i = 0; i < kSlotsPerLine; ++i) {
            if (slots[i] == 0) continue;
            const uint64_t root = RootOffsetOf(slots[i]);
            ++trees;
            swapFile_.prefetchNode(root);
            if (held == kWalkAhead) {
                walkTree(ahead[first], lines);
                ahead[first] = root;
                first = (first + 1) % kWalkAhead;
            } else {
                ahead[(first + held) % kWalkAhead] = root;
                ++held;
            }
        }
    }
    for (; held != 0; --held) {
        walkTree(ahead[first], lines);
        first = (first + 1) % kWalkAhead;
    }
    return trees;
}

// The walk keeps no record of which children of a stacked node are done. Instead it writes 0 into
// each child field as it descends through it (the highest child first), so a node met again with
// all three fields 0 has had all its subtrees written, and its keys follow. The stale child2 of a
// one-key node is cleared before a child is chosen, so it is never followed. Every descent
// zeroes one field, so the walk ends after the tree's links are used up, leaving every child field
// in the file 0. Order: child2's subtree, child1's, child0's, then key1, then key2. A field that
// is 0 already is never written again, so the pages of leaves stay clean.
void ExternalForest::walkTree(uint64_t root, WordListOutput& lines) {
    SwapFile& file = swapFile_;
    uint64_t* const stack = stack_.cells;
    uint32_t depth = 0;
    uint64_t node = root;
    uint64_t child[3];
    for (;;) {
        while (node != 0) {
            if (depth == kWalkStackLimit) {
                // The staged lines reach the word list through the exit handler.
                Fail(kExitStackLimit,
                     "\nGravlinder: Failure! B-tree simulated stack overflow, too high B-tree!\n");
            }
            stack[depth++] = node;
            file.readAt(node + kChild0, child, sizeof child);
            if (child[2] != 0 && file.readByte(node + kKey2) == 0) {
                file.writeOffset(node + kChild2, 0);
                child[2] = 0;
            }
            uint32_t next = 3;
            if (child[2] != 0) {
                next = 2;
            } else if (child[1] != 0) {
                next = 1;
            } else if (child[0] != 0) {
                next = 0;
            }
            if (next == 3) {
                node = 0;
            } else {
                file.writeOffset(node + 8 * next, 0);
                node = child[next];
            }
        }
        for (;;) {
            if (depth == 0) return;
            node = stack[--depth];
            file.readAt(node + kChild0, child, sizeof child);
            if ((child[0] | child[1] | child[2]) != 0) break;  // a subtree is left: descend again
            PutKeyLine(lines, file, node + kKey1);
            if (file.readByte(node + kKey2) != 0) PutKeyLine(lines, file, node + kKey2);
            node = 0;
        }
    }
}

void ExternalForest::close() {
    release();
    swapFile_.close();
}

}  // namespace grav
