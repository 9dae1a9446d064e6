#include "memindex/btree3_forest.h"

#include <cstring>

#include "memindex/phrase_key.h"
#include "util/fatal.h"

namespace grav {

namespace {

constexpr uint32_t kFound = 3;  // branch value of a node that holds the phrase

// The branch the phrase takes at `node` (0, 1, 2 for child0..child2), or kFound. Adds the key
// comparisons made (1 or 2) to `compared`. An empty key2 sends every greater phrase to child1, so
// a stale child2 is never followed.
inline uint32_t ChooseBranch(const PhraseKey& key, const uint8_t* node, uint32_t length,
                             uint64_t& compared) {
    ++compared;
    const int first = key.compareWith(node + kBtKey1);
    if (first < 0) return 0;
    if (first == 0) return kFound;
    const uint8_t* key2 = node + Btree3Key2(length);
    if (key2[0] == 0) return 1;
    ++compared;
    const int second = key.compareWith(key2);
    if (second < 0) return 1;
    if (second == 0) return kFound;
    return 2;
}

inline uint32_t ChildLink(const uint8_t* node, uint32_t branch) {
    return PoolArena::loadLink(node + kLinkBytes * branch);
}
inline void SetChildLink(uint8_t* node, uint32_t branch, uint32_t link) {
    PoolArena::storeLink(node + kLinkBytes * branch, link);
}

}  // namespace

void FailBtree3WalkTooHigh() {
    Fail(kExitStackLimit,
         "\nGravlinder: Failure! B-tree simulated stack overflow, too high B-tree!\n");
}

// One descent: a phrase that is already stored costs no writes to the trees; the (node, branch)
// pairs it passes are noted in the path stack on the way, so that a new phrase is inserted without
// a second descent. A path too long for the stack only ends the run when the phrase is new.
bool Btree3Forest::findOrPutAt(const PoolLocation& where, const char* phrase, uint32_t length) {
    const NodeMap start = where.start;
    const uint32_t root = PoolArena::loadLink(where.root);

    if (root == 0) {
        const uint32_t node = arena_.allocateNode(where.pool, length, Btree3NodeBytes(length));
        PoolArena::storeLink(where.root, node);
        std::memcpy(PoolArena::nodeAt(start, node) + kBtKey1, phrase, length);
        ++counters_.distinctCount;
        return true;
    }

    const PhraseKey key(phrase, length);
    uint64_t* const path = stack_.cells;
    uint64_t compared = 0;
    uint32_t depth = 0;
    bool pathTooLong = false;
    uint32_t node = root;
    for (;;) {
        const uint8_t* const bytes = PoolArena::nodeAt(start, node);
        const uint32_t branch = ChooseBranch(key, bytes, length, compared);
        if (branch == kFound) break;
        if (depth < kPathPairLimit) [[likely]] {
            path[2 * depth] = node;
            path[2 * depth + 1] = branch;
            ++depth;
        } else {
            pathTooLong = true;
        }
        node = ChildLink(bytes, branch);
        if (node == 0) break;
    }
    counters_.attemptCount += compared - 1;
    if (node != 0) return false;
    if (pathTooLong)
        Fail(kExitStackLimit,
             "\nGravlinder: Failure! 'B-tree order 3' simulated stack overflow!\n");
    insert(where, key, depth);
    return true;
}

// Insertion of a phrase the search did not find, along the `depth` (node, branch) pairs the search
// left in the path stack, from the root down to the leaf where the phrase belongs. A leaf with one
// key takes the phrase in place. A full leaf splits: of its two keys and the phrase, the smallest
// stays in the leaf, the greatest goes to a new right sibling and the middle one is promoted.
// Promotion pops the path: a parent with one key absorbs the promoted key and the sibling link; a
// full parent splits the same way and promotes its own middle key one level up; when the path is
// used up the root has split and a new root with one key and two children is hung into the root
// slot. Each step moves one level up, so the loop ends after at most as many steps as the tree has
// levels, and every leaf stays at the same depth. A node that splits keeps its old child2; with
// key2 empty nobody reads it.
void Btree3Forest::insert(const PoolLocation& where, const PhraseKey& key, uint32_t depth) {
    const NodeMap start = where.start;
    const uint32_t length = key.length();
    const uint32_t nodeBytes = Btree3NodeBytes(length);
    const uint32_t key2Offset = Btree3Key2(length);
    const uint64_t* const path = stack_.cells;

    ++counters_.distinctCount;

    --depth;
    uint32_t split = static_cast<uint32_t>(path[2 * depth]);
    uint32_t branch = static_cast<uint32_t>(path[2 * depth + 1]);
    uint8_t* const leaf = PoolArena::nodeAt(start, split);
    uint8_t* const leafKey1 = leaf + kBtKey1;
    uint8_t* const leafKey2 = leaf + key2Offset;
    if (leafKey2[0] == 0) {
        if (branch == 0) {
            std::memcpy(leafKey2, leafKey1, length);
            key.copyTo(leafKey1);
        } else {
            key.copyTo(leafKey2);
        }
        return;
    }

    uint8_t promoted[32];  // the middle key on its way up
    uint8_t saved[32];     // the promoted key while a parent's first key takes its place
    uint32_t sibling = arena_.allocateNode(where.pool, length, nodeBytes);
    uint8_t* const siblingKey1 = PoolArena::nodeAt(start, sibling) + kBtKey1;
    switch (branch) {
        case 0:
            std::memcpy(promoted, leafKey1, length);
            key.copyTo(leafKey1);
            std::memcpy(siblingKey1, leafKey2, length);
            break;
        case 1:
            key.copyTo(promoted);
            std::memcpy(siblingKey1, leafKey2, length);
            break;
        default:
            std::memcpy(promoted, leafKey2, length);
            key.copyTo(siblingKey1);
            break;
    }
    leafKey2[0] = 0;

    while (depth != 0) {
        --depth;
        const uint32_t parent = static_cast<uint32_t>(path[2 * depth]);
        branch = static_cast<uint32_t>(path[2 * depth + 1]);
        uint8_t* const q = PoolArena::nodeAt(start, parent);
        uint8_t* const qKey1 = q + kBtKey1;
        uint8_t* const qKey2 = q + key2Offset;

        if (qKey2[0] == 0) {
            if (branch == 0) {
                std::memcpy(qKey2, qKey1, length);
                std::memcpy(qKey1, promoted, length);
                SetChildLink(q, 2, ChildLink(q, 1));
                SetChildLink(q, 1, sibling);
            } else {
                std::memcpy(qKey2, promoted, length);
                SetChildLink(q, 2, sibling);
            }
            return;
        }

        const uint32_t newSibling = arena_.allocateNode(where.pool, length, nodeBytes);
        uint8_t* const n = PoolArena::nodeAt(start, newSibling);
        const uint32_t c1 = ChildLink(q, 1);
        const uint32_t c2 = ChildLink(q, 2);
        switch (branch) {
            case 0:  // q keeps the promoted key with the split node and its sibling
                std::memcpy(saved, promoted, length);
                std::memcpy(promoted, qKey1, length);
                std::memcpy(qKey1, saved, length);
                SetChildLink(q, 1, sibling);
                std::memcpy(n + kBtKey1, qKey2, length);
                SetChildLink(n, 0, c1);
                SetChildLink(n, 1, c2);
                break;
            case 1:  // the promoted key moves on up; q keeps key1 with child0 and the split node
                std::memcpy(n + kBtKey1, qKey2, length);
                SetChildLink(n, 0, sibling);
                SetChildLink(n, 1, c2);
                break;
            default:  // q keeps key1 with child0 and child1; the new node takes the right side
                std::memcpy(n + kBtKey1, promoted, length);
                std::memcpy(promoted, qKey2, length);
                SetChildLink(n, 0, c2);
                SetChildLink(n, 1, sibling);
                break;
        }
        qKey2[0] = 0;
        split = parent;
        sibling = newSibling;
    }

    const uint32_t newRoot = arena_.allocateNode(where.pool, length, nodeBytes);
    uint8_t* const r = PoolArena::nodeAt(start, newRoot);
    std::memcpy(r + kBtKey1, promoted, length);
    SetChildLink(r, 0, split);
    SetChildLink(r, 1, sibling);
    PoolArena::storeLink(where.root, newRoot);
}

}  // namespace grav
