#include "output/word_list_writer.h"

#include <cstdio>

#include "memindex/btree3_forest.h"
#include "util/fatal.h"

namespace grav {

namespace {

// Record rule: a greater measure takes the tree and restarts the ties at 1; an equal one only adds
// a tie, so the record keeps the first tree in walk order that reached its maximum.
void UpdateRecord(TreeRecord& record, uint64_t TreeRecord::*measure, const BstTreeMeasures& tree,
                  uint64_t treeMeasure, uint32_t pool, uint32_t slot) {
    if (treeMeasure > record.*measure) {
        record.nodes = tree.nodes;
        record.height = tree.height;
        record.leaves = tree.leaves;
        record.ties = 1;
        record.hasTree = true;
        record.pool = pool;
        record.slot = slot;
    } else if (treeMeasure == record.*measure) {
        ++record.ties;
    }
}

// Method Y walk. The stack keeps no note of which children of a node are done: every link is
// cleared as the walk follows it, so a node popped with all links null has had all its subtrees
// written and its keys come next; one with a link left is pushed again and descends into it. The
// child2 of a one-key node may be stale from a split and is cleared before anything reads it.
void WalkBtreeTree(uint64_t* stack, NodeMap start, uint32_t root, uint32_t length,
                   WordListOutput& out, uint64_t& phraseBytes) {
    const uint32_t key2 = Btree3Key2(length);
    uint32_t entries = 0;
    uint32_t node = root;
    for (;;) {
        while (node != 0) {
            if (entries == kPathStackCells) [[unlikely]] {
                Fail(kExitStackLimit,
                     "\nGravlinder: Failure! B-tree simulated stack overflow, too high B-tree!\n");
            }
            stack[entries++] = node;
            uint8_t* bytes = PoolArena::nodeAt(start, node);
            if (bytes[key2] == 0) PoolArena::storeLink(bytes + kBtChild2, 0);
            uint32_t field = kBtChild2;
            node = PoolArena::loadLink(bytes + kBtChild2);
            if (node == 0) {
                field = kBtChild1;
                node = PoolArena::loadLink(bytes + kBtChild1);
            }
            if (node == 0) {
                field = kBtChild0;
                node = PoolArena::loadLink(bytes + kBtChild0);
            }
            if (node != 0) PoolArena::storeLink(bytes + field, 0);
        }
        if (entries == 0) return;
        const uint32_t top = static_cast<uint32_t>(stack[--entries]);
        const uint8_t* bytes = PoolArena::nodeAt(start, top);
        if ((PoolArena::loadLink(bytes + kBtChild0) | PoolArena::loadLink(bytes + kBtChild1) |
             PoolArena::loadLink(bytes + kBtChild2)) != 0) {
            node = top;
            continue;
        }
        out.writeLine(bytes + kBtKey1, length);
        phraseBytes += length;
        if (bytes[key2] != 0) {
            out.writeLine(bytes + key2, length);
            phraseBytes += length;
        }
    }
}

// The trees of a pool lie anywhere in its node area, and most hold only a few nodes: the walk
// would wait for memory at nearly every node. Looking ahead in the root table, the root node of
// the tree kRootAhead slots on is prefetched, and kChildAhead slots on, when that root has arrived,
// its children are. Reads only; slot 8,192, which is always empty, bounds the look-ahead.
constexpr uint32_t kRootAhead = 16;
constexpr uint32_t kChildAhead = 8;

inline void PrefetchNode(NodeMap start, uint32_t link) {
    if (link != 0) __builtin_prefetch(PoolArena::nodeAt(start, link));
}

inline void PrefetchAhead(const PoolArena& arena, uint32_t pool, uint32_t slot, bool bst) {
    NodeMap start = arena.nodeMap(pool);
    if (slot + kRootAhead < kTreesPerPool)
        PrefetchNode(start, arena.rootLink(pool, slot + kRootAhead));
    if (slot + kChildAhead >= kTreesPerPool) return;
    const uint32_t root = arena.rootLink(pool, slot + kChildAhead);
    if (root == 0) return;
    const uint8_t* bytes = PoolArena::nodeAt(start, root);
    if (bst) {
        PrefetchNode(start, PoolArena::loadLink(bytes + kBstLeft));
        PrefetchNode(start, PoolArena::loadLink(bytes + kBstRight));
    } else {
        PrefetchNode(start, PoolArena::loadLink(bytes + kBtChild0));
        PrefetchNode(start, PoolArena::loadLink(bytes + kBtChild1));
        PrefetchNode(start, PoolArena::loadLink(bytes + kBtChild2));
    }
}

}  // namespace

void FailBstWalkTooHigh() {
    Fail(kExitStackLimit, "\nGravlinder: Failure! BST simulated stack overflow, too high BST!\n");
}

std::FILE* WordListWriter::flush(RunState& run, PoolArena& arena) {
    std::printf("Flushing unsorted words ...\n");
    std::fflush(stdout);  // phase lines reach the console when they happen
    std::FILE* file = std::fopen(run.outFilePath, "wb+");
    if (file == nullptr) Fail(kExitFailure, "Gravlinder: Can't create file %s \n", run.outFilePath);

    ForestStats& stats = run.forest;
    WordListOutput out(file);
    const bool bst = run.treeMethod == TreeMethod::X;
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = pool % kMaxPhraseLength + 1;
        NodeMap start = arena.nodeMap(pool);
        for (uint32_t slot = 0; slot < kTreesPerPool; ++slot) {
            PrefetchAhead(arena, pool, slot, bst);
            const uint32_t root = arena.rootLink(pool, slot);
            if (root == 0) continue;
            ++stats.trees;
            if (!bst) {
                WalkBtreeTree(run.pathStack, start, root, length, out, stats.phraseBytes);
                continue;
            }
            const BstTreeMeasures tree =
                WalkBstTree(run.pathStack, start, root,
                            [&out, length](const uint8_t* key, uint32_t, uint32_t, uint64_t) {
                                out.writeLine(key, length);
                            });
            stats.phraseBytes += tree.nodes * length;
            stats.totalLeaves += tree.leaves;
            UpdateRecord(stats.largest, &TreeRecord::nodes, tree, tree.nodes, pool, slot);
            UpdateRecord(stats.tallest, &TreeRecord::height, tree, tree.height, pool, slot);
            UpdateRecord(stats.leafiest, &TreeRecord::leaves, tree, tree.leaves, pool, slot);
        }
    }
    // Checked here, before the report writes anything: a word list that did not reach the disk
    // must not be followed by a report of it.
    if (!out.finish()) FailWordListWrite(run.outFilePath);
    return file;
}

}  // namespace grav
