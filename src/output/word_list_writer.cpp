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

// The trees of a pool lie anywhere in its node space and the walk would wait for memory at
// nearly every node. This look-ahead runs kRootLead root slots ahead of the walk and fetches every
// node of the trees it passes, breadth first across trees: a node enters a queue when it is
// prefetched and its children are read when it leaves the queue kInFlight fetches later, by which
// time its bytes have arrived. Reads only, and only trees the walk has not reached yet, so the
// method Y walk's clearing of links never meets it; a stale child2 is fetched for nothing.
class TreePrefetcher {
  public:
    TreePrefetcher(const PoolArena& arena, bool bst) : arena_(arena), bst_(bst) {}

    // The walk is about to visit root slot `slot` of pool `pool`.
    void advance(uint32_t pool, uint32_t slot) {
        const uint64_t target = uint64_t{pool} * kTreesPerPool + slot + kRootLead;
        for (; ahead_ < target && ahead_ < kForestSlots; ++ahead_) {
            const auto aheadPool = static_cast<uint32_t>(ahead_ / kTreesPerPool);
            const auto aheadSlot = static_cast<uint32_t>(ahead_ % kTreesPerPool);
            push(arena_.nodeMap(aheadPool), arena_.rootLink(aheadPool, aheadSlot));
            while (count_ > kInFlight) expandOldest();
        }
    }

  private:
    static constexpr uint64_t kRootLead = 96;
    static constexpr uint32_t kInFlight = 48;
    static constexpr uint32_t kRing = 256;  // a power of two, above kInFlight + 3
    static_assert((kRing & (kRing - 1)) == 0 && kRing > kInFlight + 3);

    struct Pending {
        NodeMap nodes;
        uint32_t link;
    };

    void push(NodeMap nodes, uint32_t link) {
        if (link == 0 || count_ == kRing) return;
        __builtin_prefetch(PoolArena::nodeAt(nodes, link));
        ring_[(head_ + count_) & (kRing - 1)] = Pending{nodes, link};
        ++count_;
    }

    void expandOldest() {
        const Pending pending = ring_[head_];
        head_ = (head_ + 1) & (kRing - 1);
        --count_;
        const uint8_t* bytes = PoolArena::nodeAt(pending.nodes, pending.link);
        if (bst_) {
            push(pending.nodes, PoolArena::loadLink(bytes + kBstLeft));
            push(pending.nodes, PoolArena::loadLink(bytes + kBstRight));
        } else {
            push(pending.nodes, PoolArena::loadLink(bytes + kBtChild0));
            push(pending.nodes, PoolArena::loadLink(bytes + kBtChild1));
            push(pending.nodes, PoolArena::loadLink(bytes + kBtChild2));
        }
    }

    const PoolArena& arena_;
    const bool bst_;
    uint64_t ahead_ = 0;  // the next root slot to look at, counted over all pools
    Pending ring_[kRing];
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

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
    TreePrefetcher prefetcher(arena, bst);
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = pool % kMaxPhraseLength + 1;
        NodeMap start = arena.nodeMap(pool);
        for (uint32_t slot = 0; slot < kTreesPerPool; ++slot) {
            prefetcher.advance(pool, slot);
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
