// output/word_list_writer.h: writes the distinct phrases of every method to the word list.
// Word list format (also written by the sorted rewrite): one phrase per line, its bytes followed by
// CR LF, nothing else. Methods X and Y: the flush walks the 806 pools in order (a..z, lengths 1..31
// within a letter) and their root slots 0..8,191, so the list is grouped by first letter; the trees
// are walked by their forests (X: descending keys, measuring every tree for ForestStats; Y:
// children child2..child0 before the node's key1, key2, clearing links). Method Z: the external
// forest's walk in root slot order; on a team, ranges of kPieceSlots root slots side by side, each
// written at the offset that a measure of the ranges before it gives.
// Write errors on the word list end the run: "Gravlinder: Can't write file %s \n", exit code 1,
// OutFile left as it was (output/out_file.h).
// Invariants:
//   * the method X walk leaves its tree unchanged, so the tallest tree dump walks it again;
//   * after the method Y and Z walks every link of the walked trees is null;
//   * only one WordListOutput is in use at a time (util/word_list_file.h).
#pragma once

#include <cstdio>

#include "core/run_state.h"
#include "extindex/external_forest.h"
#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/pool_arena.h"
#include "output/out_file.h"
#include "util/gathered_writer.h"
#include "util/work_team.h"

namespace grav {

// Method Z's walk side by side shares out ranges of this many root slots.
inline constexpr uint64_t kPieceSlots = uint64_t{1} << 14;
static_assert(kPieceSlots % ExternalForest::kRangeSlotMultiple == 0);

class WordListWriter {
  public:
    // Methods X and Y: prints "Flushing unsorted words ...", writes every stored phrase to the
    // staging file of `list` (which the sort then rewrites and puts in place) and adds the trees'
    // figures to `stats`. The stream is closed when they return.
    // End the run when the file cannot be created (1), cannot be written (1) or a walk stack
    // reaches its limit (13, the lines written so far become OutFile).
    // With a team of several threads the pools are walked side by side, each pool's lines written
    // to their place (from the pools' phrase counts): the same file and figures. REQUIRES then:
    // no walk can reach its stack's limit (method X: no node deeper than 6,144).
    static void flushBst(OutFile& list, const PoolArena& arena, BstForest& forest,
                         ForestStats& stats, WorkTeam* team = nullptr);
    static void flushBtree3(OutFile& list, const PoolArena& arena, Btree3Forest& forest,
                            ForestStats& stats, WorkTeam* team = nullptr);

    // Method Z: prints "Flushing UNsorted words ...", writes the forest's phrases to the staging
    // file of `list` (which the caller then puts in place) and counts its trees in `stats`. Ends
    // the run as the flushes above do.
    // With a team of several threads, and the swap file reached through memory, the trees are
    // walked side by side, each range of root slots written to its place (measured first): the
    // same file, swap file and figures, and the same endings. Each thread takes
    // kExternalWalkerBytes of its own (a gather block and the walk's stacks), and the job
    // kExternalSharedBytes besides (24 bytes for each range). REQUIRES then: every node linked
    // from one place only, as findOrPut builds the trees.
    static void flushExternal(OutFile& list, ExternalForest& forest, ForestStats& stats,
                              WorkTeam* team = nullptr);
    static constexpr uint64_t kExternalWalkerBytes =
        kGatherBytes + sizeof(ExternalForest::WalkScratch);
    static constexpr uint64_t kExternalSharedBytes = kRootSlotCount / kPieceSlots * 24;
};

}  // namespace grav
