// core/btree3.h: the B-tree of order 3 of index methods Y and Z, written once over a node store.
// Y keeps its nodes in a pool of the RAM arena (4-byte links, keys of exactly L bytes), Z in the
// swap file (8-byte offsets, keys as 32-byte copies of the phrase buffer). The search that notes
// its path, the insertion with its splits and the post-order walk that clears the links are the
// same for both; the store says how a node, a key field and a link are reached.
// A node holds one or two keys (key2 empty when its first byte is 0) and, unless it is a leaf,
// two or three children; all leaves lie at one depth. A node whose key2 is empty may keep a stale
// child2 from a split: the search never follows it and the walk clears it before it chooses a
// child.
// Every read and write of the store is a step at which Z's file access may end the run, and every
// allocation one at which a full pool or swap file may; what was written before such a step stays.
// The order of those steps is therefore part of what the tree does, and the code below keeps it:
// each level of an insertion is written completely before the next node is asked for, and within
// a level the fields are read and written in one fixed order.
//
// A store provides (a View is how a node is reached, a KeyRef where a key field lies; a held key
// is a buffer of 32 bytes):
//   Node (uint32_t or uint64_t: a link, 0 null), View, KeyRef;
//   kPathLimitOnDescent: true when a path longer than the stack ends the run as soon as the
//       descent reaches it, false when only a phrase that turns out to be new ends it;
//   at(Node) -> View; key1(View), key2(View) -> KeyRef;
//   child(View, branch) -> Node; setChild(View, branch, Node); readLinks(View, Node[3]): the
//       three children in one read;
//   isEmpty(KeyRef), clearKey(KeyRef): the key's first byte;
//   readKey(KeyRef, held), writeKey(KeyRef, held);
//   beginKeyMove(from, to, spare), endKeyMove(to, spare): a key on its way from one field to
//       another, read at the begin and written at the end; nothing touches `to` in between, so a
//       store that cannot fail between the two may copy it at the begin;
//   failWalkTooHigh() [[noreturn]];
// and for a lookup also:
//   compare(KeyRef) -> int: the store's phrase against that key, negative when the phrase sorts
//       first; writePhrase(KeyRef); holdPhrase(held);
//   allocateNode() -> Node; setRoot(Node); failPathTooLong() [[noreturn]].
#pragma once

#include <cstdint>

#include "core/path_stack.h"
#include "core/run_state.h"

namespace grav {

template <class Store>
class Btree3 {
  public:
    using Node = typename Store::Node;
    using View = typename Store::View;

    // Looks for the store's phrase in the tree whose root is `root` (not 0) and stores it when it
    // is new; returns true when it was stored. Adds the key comparisons made less one to the
    // attempts, and counts a new phrase before the first node of its split is asked for.
    static bool findOrInsert(Store& nodes, Node root, PathStack& stack, IndexCounters& counters);

    // Walks the tree whose root is `root` and hands every key's KeyRef to `visit`: the subtrees
    // of child2, child1 and child0, then key1, then key2. Clears every link it follows, so
    // afterwards the tree's links are all 0. A stack of 24,576 entries ends the run.
    template <class Visit>
    static void walk(Store& nodes, Node root, PathStack& stack, Visit&& visit);

  private:
    static void insert(Store& nodes, const uint64_t* path, uint32_t depth, IndexCounters& counters);
};

// One descent: a phrase that is already stored costs no writes; the (node, branch) pairs it
// passes are noted on the way, so that a new phrase is inserted without a second descent. An empty
// key2 sends every greater phrase to child1, so a stale child2 is never followed.
template <class Store>
bool Btree3<Store>::findOrInsert(Store& nodes, Node root, PathStack& stack,
                                 IndexCounters& counters) {
    uint64_t* const path = stack.cells;
    uint64_t compared = 0;
    uint32_t depth = 0;
    bool pathTooLong = false;
    Node node = root;
    for (;;) {
        const View view = nodes.at(node);
        ++compared;
        const int first = nodes.compare(nodes.key1(view));
        if (first == 0) break;
        uint32_t branch = 0;
        if (first > 0) {
            branch = 1;
            const auto key2 = nodes.key2(view);
            if (!nodes.isEmpty(key2)) {
                ++compared;
                const int second = nodes.compare(key2);
                if (second == 0) break;
                if (second > 0) branch = 2;
            }
        }
        if (depth < kPathPairLimit) [[likely]] {
            path[2 * depth] = node;
            path[2 * depth + 1] = branch;
            ++depth;
        } else if constexpr (Store::kPathLimitOnDescent) {
            nodes.failPathTooLong();
        } else {
            pathTooLong = true;
        }
        node = nodes.child(view, branch);
        if (node == 0) break;
    }
    counters.attemptCount += compared - 1;
    if (node != 0) return false;
    if (pathTooLong) nodes.failPathTooLong();
    insert(nodes, path, depth, counters);
    return true;
}

// Insertion along the `depth` (node, branch) pairs of the path, from the root down to the leaf
// where the phrase belongs. A leaf with one key takes the phrase in place. A full leaf splits: of
// its two keys and the phrase, the smallest stays in the leaf, the greatest goes to a new right
// node and the middle one moves up. Moving up pops the path: a parent with one key absorbs the
// key and the new node; a full parent splits the same way and sends its own middle key one level
// higher; when the path is used up the root has split and a new root with one key and two
// children takes over. Each round climbs one level, so the loop ends within the tree's height and
// every leaf stays at the same depth. A node that splits keeps its old child2, which nobody reads
// while its key2 is empty.
template <class Store>
void Btree3<Store>::insert(Store& nodes, const uint64_t* path, uint32_t depth,
                           IndexCounters& counters) {
    uint8_t heldA[32];
    uint8_t heldB[32];
    uint8_t spare[32];
    uint8_t* up = heldA;     // the key that moves up
    uint8_t* other = heldB;  // room for the next one while `up` is still written below

    --depth;
    const Node leaf = static_cast<Node>(path[2 * depth]);
    const uint32_t leafBranch = static_cast<uint32_t>(path[2 * depth + 1]);
    const View leafView = nodes.at(leaf);
    const bool leafHasOneKey = nodes.isEmpty(nodes.key2(leafView));
    ++counters.distinctCount;
    if (leafHasOneKey) {
        if (leafBranch == 0) {
            nodes.beginKeyMove(nodes.key1(leafView), nodes.key2(leafView), spare);
            nodes.endKeyMove(nodes.key2(leafView), spare);
            nodes.writePhrase(nodes.key1(leafView));
        } else {
            nodes.writePhrase(nodes.key2(leafView));
        }
        return;
    }

    Node right = nodes.allocateNode();
    {
        const View rightView = nodes.at(right);
        switch (leafBranch) {
            case 0:
                nodes.readKey(nodes.key1(leafView), up);
                nodes.beginKeyMove(nodes.key2(leafView), nodes.key1(rightView), spare);
                nodes.writePhrase(nodes.key1(leafView));
                nodes.clearKey(nodes.key2(leafView));
                nodes.endKeyMove(nodes.key1(rightView), spare);
                break;
            case 1:
                nodes.holdPhrase(up);
                nodes.beginKeyMove(nodes.key2(leafView), nodes.key1(rightView), spare);
                nodes.clearKey(nodes.key2(leafView));
                nodes.endKeyMove(nodes.key1(rightView), spare);
                break;
            default:
                nodes.readKey(nodes.key2(leafView), up);
                nodes.clearKey(nodes.key2(leafView));
                nodes.writePhrase(nodes.key1(rightView));
                break;
        }
    }

    Node left = leaf;
    while (depth != 0) {
        --depth;
        const Node parent = static_cast<Node>(path[2 * depth]);
        const uint32_t branch = static_cast<uint32_t>(path[2 * depth + 1]);
        const View p = nodes.at(parent);
        if (nodes.isEmpty(nodes.key2(p))) {
            if (branch == 0) {
                nodes.beginKeyMove(nodes.key1(p), nodes.key2(p), spare);
                nodes.endKeyMove(nodes.key2(p), spare);
                nodes.writeKey(nodes.key1(p), up);
                nodes.setChild(p, 2, nodes.child(p, 1));
                nodes.setChild(p, 1, right);
            } else {
                nodes.writeKey(nodes.key2(p), up);
                nodes.setChild(p, 2, right);
            }
            return;
        }

        const Node below = right;  // the right half of the level below
        const Node newRight = nodes.allocateNode();
        const View n = nodes.at(newRight);
        switch (branch) {
            case 0: {  // the parent keeps the key from below with the split node and `below`
                nodes.readKey(nodes.key1(p), other);
                nodes.beginKeyMove(nodes.key2(p), nodes.key1(n), spare);
                const Node child1 = nodes.child(p, 1);
                const Node child2 = nodes.child(p, 2);
                nodes.writeKey(nodes.key1(p), up);
                nodes.clearKey(nodes.key2(p));
                nodes.setChild(p, 1, below);
                nodes.endKeyMove(nodes.key1(n), spare);
                nodes.setChild(n, 0, child1);
                nodes.setChild(n, 1, child2);
                uint8_t* const swapped = up;
                up = other;
                other = swapped;
                break;
            }
            case 1: {  // the key from below moves on up; the parent keeps key1 and child0
                nodes.beginKeyMove(nodes.key2(p), nodes.key1(n), spare);
                const Node child2 = nodes.child(p, 2);
                nodes.clearKey(nodes.key2(p));
                nodes.endKeyMove(nodes.key1(n), spare);
                nodes.setChild(n, 0, below);
                nodes.setChild(n, 1, child2);
                break;
            }
            default: {  // the parent keeps key1 with child0 and child1; the new node the right
                nodes.readKey(nodes.key2(p), other);
                const Node child2 = nodes.child(p, 2);
                nodes.clearKey(nodes.key2(p));
                nodes.writeKey(nodes.key1(n), up);
                nodes.setChild(n, 0, child2);
                nodes.setChild(n, 1, below);
                uint8_t* const swapped = up;
                up = other;
                other = swapped;
                break;
            }
        }
        left = parent;
        right = newRight;
    }

    const Node newRoot = nodes.allocateNode();
    const View r = nodes.at(newRoot);
    nodes.writeKey(nodes.key1(r), up);
    nodes.setChild(r, 0, left);
    nodes.setChild(r, 1, right);
    nodes.setRoot(newRoot);
}

// The stack keeps no note of which children of a node are done: every link is cleared as the walk
// follows it, so a node popped with all links 0 has had all its subtrees visited and its keys come
// next; one with a link left is pushed again and descends into it. The stale child2 of a one-key
// node is cleared before a child is chosen, so it is never followed; a link that is 0 already is
// never written again. Every descent clears one link, so the walk ends once the tree's links are
// used up.
template <class Store>
template <class Visit>
void Btree3<Store>::walk(Store& nodes, Node root, PathStack& stack, Visit&& visit) {
    uint64_t* const cells = stack.cells;
    uint32_t entries = 0;
    Node node = root;
    Node links[3];
    for (;;) {
        while (node != 0) {
            if (entries == kPathStackCells) [[unlikely]]
                nodes.failWalkTooHigh();
            cells[entries++] = node;
            const View view = nodes.at(node);
            nodes.readLinks(view, links);
            if (links[2] != 0 && nodes.isEmpty(nodes.key2(view))) {
                nodes.setChild(view, 2, 0);
                links[2] = 0;
            }
            // Fixed indexes, so that the links stay in registers.
            if (links[2] != 0) {
                nodes.setChild(view, 2, 0);
                node = links[2];
            } else if (links[1] != 0) {
                nodes.setChild(view, 1, 0);
                node = links[1];
            } else {
                node = links[0];
                if (node != 0) nodes.setChild(view, 0, 0);
            }
        }
        if (entries == 0) return;
        const Node top = static_cast<Node>(cells[--entries]);
        const View view = nodes.at(top);
        nodes.readLinks(view, links);
        if ((links[0] | links[1] | links[2]) != 0) {  // a subtree is left: descend again
            node = top;
            continue;
        }
        visit(nodes.key1(view));
        const auto key2 = nodes.key2(view);
        if (!nodes.isEmpty(key2)) visit(key2);
    }
}

}  // namespace grav
