#include "memindex/bst_forest.h"

#include "memindex/phrase_key.h"
#include "util/fatal.h"

namespace grav {

void FailBstWalkTooHigh() {
    Fail(kExitStackLimit, "\nGravlinder: Failure! BST simulated stack overflow, too high BST!\n");
}

// One descent: the loop keeps the place of the link it followed, so a new leaf is hung in there
// without a second pass. Attempts are summed in a local and published before the allocation,
// because a full pool ends the run inside allocateNode and its report must show the attempts of
// every node compared except the last one.
bool BstForest::findOrPutAt(const PoolLocation& where, const char* phrase, uint32_t length) {
    const NodeMap start = where.start;
    uint8_t* link = where.root;
    uint32_t node = PoolArena::loadLink(link);
    const uint32_t nodeBytes = BstNodeBytes(length);

    if (node == 0) {
        const uint32_t root = arena_.allocateNode(where.pool, length, nodeBytes);
        PoolArena::storeLink(link, root);
        std::memcpy(PoolArena::nodeAt(start, root) + kBstKey, phrase, length);
        ++counters_.distinctCount;
        ++arena_.phrases[where.pool];
        if (counters_.deepestNode == 0) counters_.deepestNode = 1;
        return true;
    }

    const PhraseKey key(phrase, length);
    uint64_t compared = 0;
    for (;;) {
        uint8_t* const bytes = PoolArena::nodeAt(start, node);
        ++compared;
        const int order = key.compareWith(bytes + kBstKey);
        if (order == 0) {
            counters_.attemptCount += compared;
            return false;
        }
        link = bytes + (order < 0 ? kBstLeft : kBstRight);
        node = PoolArena::loadLink(link);
        if (node == 0) break;
    }

    counters_.attemptCount += compared - 1;
    const uint32_t leaf = arena_.allocateNode(where.pool, length, nodeBytes);
    PoolArena::storeLink(link, leaf);
    key.copyTo(PoolArena::nodeAt(start, leaf) + kBstKey);
    ++counters_.attemptCount;
    ++counters_.distinctCount;
    ++arena_.phrases[where.pool];
    // The leaf lies one below the `compared` nodes passed.
    if (compared + 1 > counters_.deepestNode) counters_.deepestNode = compared + 1;
    return true;
}

}  // namespace grav
