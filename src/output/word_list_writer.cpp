#include "output/word_list_writer.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "memindex/btree3_forest.h"
#include "output/out_file.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/gathered_writer.h"
#include "util/word_list_file.h"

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

// The trees of a pool lie anywhere in its node space and the walk would wait for memory at
// nearly every node. This look-ahead runs kRootLead root slots ahead of the walk and fetches every
// node of the trees it passes, breadth first across trees: a node enters a queue when it is
// prefetched and its children are read when it leaves the queue kInFlight fetches later, by which
// time its bytes have arrived. Reads only, and only trees the walk has not reached yet, so the
// method Y walk's clearing of links never meets it; a stale child2 is fetched for nothing.
template <bool kBst>
class TreePrefetcher {
  public:
    // Looks at the root slots from `first` (counted over all pools) up to `end`: a walk of some
    // pools only never reads the trees of another.
    explicit TreePrefetcher(const PoolArena& arena, uint64_t first = 0, uint64_t end = kForestSlots)
        : arena_(arena), ahead_(first), end_(end) {}

    // The walk is about to visit root slot `slot` of pool `pool`.
    void advance(uint32_t pool, uint32_t slot) {
        const uint64_t target = uint64_t{pool} * kTreesPerPool + slot + kRootLead;
        for (; ahead_ < target && ahead_ < end_; ++ahead_) {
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
        if constexpr (kBst) {
            push(pending.nodes, PoolArena::loadLink(bytes + kBstLeft));
            push(pending.nodes, PoolArena::loadLink(bytes + kBstRight));
        } else {
            push(pending.nodes, PoolArena::loadLink(bytes + kBtChild0));
            push(pending.nodes, PoolArena::loadLink(bytes + kBtChild1));
            push(pending.nodes, PoolArena::loadLink(bytes + kBtChild2));
        }
    }

    const PoolArena& arena_;
    uint64_t ahead_;  // the next root slot to look at, counted over all pools
    uint64_t end_;
    Pending ring_[kRing];
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

// The walk over the 806 pools and their root slots, in order; `walk(pool, slot, start, root,
// length)` writes one tree.
template <bool kBst, typename WalkTree>
void WalkForest(const PoolArena& arena, ForestStats& stats, WalkTree&& walk) {
    TreePrefetcher<kBst> prefetcher(arena);
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = PoolArena::lengthOf(pool);
        NodeMap start = arena.nodeMap(pool);
        for (uint32_t slot = 0; slot < kTreesPerPool; ++slot) {
            prefetcher.advance(pool, slot);
            const uint32_t root = arena.rootLink(pool, slot);
            if (root == 0) continue;
            ++stats.trees;
            walk(pool, slot, start, root, length);
        }
    }
}

// Checked before the report writes anything: a word list that did not reach the disk must not be
// followed by a report of it.
void FinishLines(WordListOutput& out, OutFile& list) {
    if (!out.finish()) FailWordListWrite(list.name(), list.stagingPath());
}

// A record of several pools' trees joined to the record of the pools before them, as the walk of
// them all in order would have left it (record rule above: the first tree keeps its place).
void JoinRecord(TreeRecord& record, uint64_t TreeRecord::*measure, const TreeRecord& later) {
    if (later.*measure > record.*measure) {
        record = later;
    } else if (later.*measure == record.*measure) {
        record.ties += later.ties;
    }
}

// Methods X and Y on a team of threads: pools are walked side by side, each pool's lines written
// to their place in the file, which the pools' phrase counts give (a phrase of length L takes
// L + 2 bytes). Every thread walks with a forest of its own (the walk's stack); the threads'
// figures are joined in pool order. REQUIRES: no walk can reach its stack's limit.
template <bool kBst, class Forest>
void FlushPoolsSideBySide(OutFile& list, const PoolArena& arena, Forest& forest, ForestStats& stats,
                          WorkTeam& team) {
    std::FILE* stream = list.create();
    const int fd = fileno(stream);
    std::vector<uint64_t> offsets(kPoolCount + 1, 0);
    for (uint32_t pool = 0; pool < kPoolCount; ++pool)
        offsets[pool + 1] = offsets[pool] + arena.phrases[pool] * (PoolArena::lengthOf(pool) + 2);

    struct Part {
        ForestStats stats;
        int error = 0;
    };
    std::vector<Part> parts(kPoolCount);
    const uint32_t threads = team.threads();
    std::vector<std::unique_ptr<char[]>> gathers(threads);
    IndexCounters unused;
    std::vector<std::unique_ptr<Forest>> own(threads);
    for (uint32_t t = 0; t < threads; ++t) {
        gathers[t].reset(new char[kGatherBytes]);
        // The walks only read the arena's sizes; a forest wants it writable for its nodes.
        if (t > 0) own[t] = std::make_unique<Forest>(unused, const_cast<PoolArena&>(arena));
    }
    auto walkPool = [&](uint32_t pool, uint32_t thread) {
        if (arena.phrases[pool] == 0) return;
        Part& part = parts[pool];
        Forest& walker = thread == 0 ? forest : *own[thread];
        // One thread's lines of one pool, gathered and written from the pool's offset on.
        GatheredWriter lines(fd, offsets[pool], gathers[thread].get(), kGatherBytes);
        const uint32_t length = PoolArena::lengthOf(pool);
        const NodeMap start = arena.nodeMap(pool);
        const uint64_t first = uint64_t{pool} * kTreesPerPool;
        TreePrefetcher<kBst> prefetcher(arena, first, first + kTreesPerPool);
        for (uint32_t slot = 0; slot < kTreesPerPool; ++slot) {
            prefetcher.advance(pool, slot);
            const uint32_t root = arena.rootLink(pool, slot);
            if (root == 0) continue;
            ++part.stats.trees;
            if constexpr (kBst) {
                const BstTreeMeasures tree =
                    walker.walkTree(start, root,
                                    [&lines, length](const uint8_t* key, uint32_t, uint32_t,
                                                     uint64_t) { lines.putLine(key, length); });
                part.stats.phraseBytes += tree.nodes * length;
                part.stats.totalLeaves += tree.leaves;
                UpdateRecord(part.stats.largest, &TreeRecord::nodes, tree, tree.nodes, pool, slot);
                UpdateRecord(part.stats.tallest, &TreeRecord::height, tree, tree.height, pool,
                             slot);
                UpdateRecord(part.stats.leafiest, &TreeRecord::leaves, tree, tree.leaves, pool,
                             slot);
            } else {
                walker.walkTree(start, root, length, [&](const uint8_t* key) {
                    lines.putLine(key, length);
                    part.stats.phraseBytes += length;
                });
            }
        }
        part.error = lines.flush();
    };
    team.forEach(kPoolCount, walkPool);

    for (const Part& part : parts) {
        if (part.error != 0) {
            errno = part.error;
            FailWordListWrite(list.name(), list.stagingPath());
        }
        stats.trees += part.stats.trees;
        stats.phraseBytes += part.stats.phraseBytes;
        stats.totalLeaves += part.stats.totalLeaves;
        JoinRecord(stats.largest, &TreeRecord::nodes, part.stats.largest);
        JoinRecord(stats.tallest, &TreeRecord::height, part.stats.tallest);
        JoinRecord(stats.leafiest, &TreeRecord::leaves, part.stats.leafiest);
    }
    list.closeStream();
}

// Method Z on a team of threads. The root slots are cut into kPieceSlots-slot pieces, and two jobs
// share them out: the first measures every piece (the bytes of its lines, found by a walk that
// only reads), which gives each piece its offset in the file; the second walks the pieces side by
// side, each thread with a stack and a gather block of its own, every piece's lines written at
// its offset. The file, the dismantled trees and the count of trees are those of the walk in slot
// order. A piece with a tree too high for the walk's stack is left to the run's thread, which
// walks it and the pieces after it as one thread walks them and ends the run at that tree (exit
// code 13) with everything before it written; the trees after it stay as they were.
// The measure reads every node once more, but it needs no order among the threads: one job in
// which each piece waited for the measures before it, to walk its nodes while still in cache,
// was slower on 15 threads over the 1 GB corpus.
// REQUIRES: the swap file reached through memory; no node linked from two places (as findOrPut
// builds the trees).
struct RootPiece {
    uint64_t offset = 0;  // of its lines in the file; in the measure, their bytes
    uint32_t trees = 0;
    bool tooHigh = false;
    int error = 0;  // of its first failed write
};
constexpr uint32_t kRootPieces = static_cast<uint32_t>(kRootSlotCount / kPieceSlots);
static_assert(kRootPieces * sizeof(RootPiece) <= WordListWriter::kExternalSharedBytes);

void FlushRootsSideBySide(OutFile& list, ExternalForest& forest, ForestStats& stats,
                          WorkTeam& team) {
    std::FILE* stream = list.create();
    const int fd = fileno(stream);
    std::vector<RootPiece> pieces(kRootPieces);
    const uint32_t threads = team.threads();
    std::vector<std::unique_ptr<char[]>> gathers(threads);
    std::vector<std::unique_ptr<ExternalForest::WalkScratch>> scratch(threads);
    for (uint32_t t = 0; t < threads; ++t) {
        gathers[t].reset(new char[kGatherBytes]);
        scratch[t].reset(new ExternalForest::WalkScratch);
    }

    auto measurePiece = [&](uint32_t piece, uint32_t thread) {
        const uint64_t first = uint64_t{piece} * kPieceSlots;
        const ExternalForest::RangeMeasure measure =
            forest.measureRange(first, first + kPieceSlots, *scratch[thread]);
        pieces[piece].offset = measure.lineBytes;
        pieces[piece].tooHigh = measure.tooHigh;
    };
    team.forEach(kRootPieces, measurePiece);
    // The pieces before the first one with a tree too high are walked side by side.
    uint32_t sideBySide = 0;
    uint64_t offset = 0;
    for (; sideBySide < kRootPieces; ++sideBySide) {
        RootPiece& piece = pieces[sideBySide];
        const uint64_t bytes = piece.offset;
        piece.offset = offset;
        if (piece.tooHigh) break;
        offset += bytes;
    }

    auto walkPiece = [&](uint32_t piece, uint32_t thread) {
        const uint64_t first = uint64_t{piece} * kPieceSlots;
        GatheredWriter lines(fd, pieces[piece].offset, gathers[thread].get(), kGatherBytes);
        pieces[piece].trees =
            forest.writeRange(first, first + kPieceSlots, lines, scratch[thread]->stack);
        pieces[piece].error = lines.flush();
    };
    team.forEach(sideBySide, walkPiece);
    int error = 0;
    for (uint32_t piece = 0; piece < sideBySide; ++piece) {
        stats.trees += pieces[piece].trees;
        if (error == 0) error = pieces[piece].error;
    }

    if (sideBySide < kRootPieces) {
        // As one thread goes on from the piece with the tall tree: its lines follow the pieces
        // before, and the ending (exit code 13) hands the staged ones to the file.
        WordListOutput out(stream);
        if (!SeekTo(stream, pieces[sideBySide].offset))
            FailWordListWrite(list.name(), list.stagingPath());
        stats.trees += forest.writeWordListFrom(uint64_t{sideBySide} * kPieceSlots, out);
        if (error == 0) FinishLines(out, list);
    }
    if (error != 0) {
        errno = error;
        FailWordListWrite(list.name(), list.stagingPath());
    }
    list.closeStream();
}

}  // namespace

void WordListWriter::flushBst(OutFile& list, const PoolArena& arena, BstForest& forest,
                              ForestStats& stats, WorkTeam* team) {
    std::printf("Flushing unsorted words ...\n");
    std::fflush(stdout);  // phase lines reach the console when they happen
    if (team != nullptr && team->threads() > 1) {
        FlushPoolsSideBySide<true>(list, arena, forest, stats, *team);
        return;
    }
    WordListOutput out(list.create());
    WalkForest<true>(
        arena, stats,
        [&](uint32_t pool, uint32_t slot, NodeMap start, uint32_t root, uint32_t length) {
            const BstTreeMeasures tree = forest.walkTree(
                start, root, [&out, length](const uint8_t* key, uint32_t, uint32_t, uint64_t) {
                    out.writeLine(key, length);
                });
            stats.phraseBytes += tree.nodes * length;
            stats.totalLeaves += tree.leaves;
            UpdateRecord(stats.largest, &TreeRecord::nodes, tree, tree.nodes, pool, slot);
            UpdateRecord(stats.tallest, &TreeRecord::height, tree, tree.height, pool, slot);
            UpdateRecord(stats.leafiest, &TreeRecord::leaves, tree, tree.leaves, pool, slot);
        });
    FinishLines(out, list);
    list.closeStream();
}

void WordListWriter::flushBtree3(OutFile& list, const PoolArena& arena, Btree3Forest& forest,
                                 ForestStats& stats, WorkTeam* team) {
    std::printf("Flushing unsorted words ...\n");
    std::fflush(stdout);
    if (team != nullptr && team->threads() > 1) {
        FlushPoolsSideBySide<false>(list, arena, forest, stats, *team);
        return;
    }
    WordListOutput out(list.create());
    WalkForest<false>(arena, stats,
                      [&](uint32_t, uint32_t, NodeMap start, uint32_t root, uint32_t length) {
                          forest.walkTree(start, root, length, [&](const uint8_t* key) {
                              out.writeLine(key, length);
                              stats.phraseBytes += length;
                          });
                      });
    FinishLines(out, list);
    list.closeStream();
}

void WordListWriter::flushExternal(OutFile& list, ExternalForest& forest, ForestStats& stats,
                                   WorkTeam* team) {
    std::printf("Flushing UNsorted words ...\n");
    std::fflush(stdout);
    if (team != nullptr && team->threads() > 1 && forest.swapFile().reachedThroughMemory()) {
        FlushRootsSideBySide(list, forest, stats, *team);
        return;
    }
    {
        WordListOutput out(list.create());
        stats.trees += forest.writeWordList(out);
        FinishLines(out, list);
    }
    list.closeStream();
}

}  // namespace grav
