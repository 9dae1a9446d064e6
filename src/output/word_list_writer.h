// output/word_list_writer.h: writes the distinct phrases of methods X and Y to the word list.
// Word list format (also written by method Z and by the sorted rewrite): one phrase per line, its
// bytes followed by CR LF, nothing else. The flush walks the 806 pools in order (a..z, lengths
// 1..31 within a letter) and their root slots 0..8,191, so the list is grouped by first letter.
// Method X: right subtree, node, left subtree (descending keys), measuring every tree for
// ForestStats; method Y: children child2..child0 before the node's key1, key2, clearing links.
// Write errors on the word list end the run: "Gravlinder: Can't write file %s \n", exit code 1.
// Invariants:
//   * the method X walk leaves its tree unchanged, so the tallest tree dump walks it again with
//     WalkBstTree, the same stack rule and the same 6,144-entry limit;
//   * after the method Y walk every link of the walked tree is null;
//   * only one WordListOutput is in use at a time (util/word_list_file.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/run_state.h"
#include "memindex/bst_forest.h"
#include "memindex/pool_arena.h"
#include "util/word_list_file.h"

namespace grav {

class WordListWriter {
  public:
    // Creates run.outFilePath ("wb+"), writes every stored phrase, fills run.forest. Returns the
    // open word list stream, which the run report closes. Ends the run when the file cannot be
    // created (1), cannot be written (1) or a walk stack reaches its limit (13).
    static std::FILE* flush(RunState& run, PoolArena& arena);
};

// One method X tree as the walk measures it.
struct BstTreeMeasures {
    uint64_t nodes = 0;
    uint64_t height = 0;  // levels: a root alone has height 1
    uint64_t leaves = 0;  // nodes without any child
};

// Prints the method X walk's stack overflow and ends the run with exit code 13.
[[noreturn]] void FailBstWalkTooHigh();

// Walks the method X tree whose root is `root` in the pool at `start`: right subtree, node, left
// subtree, so `visit(key, left, right, depth)` sees the keys in descending order (the root has
// depth 1). `stack` is RunState::pathStack, four cells per entry (node link, right link, left
// link, depth); a push onto 6,144 entries ends the run. The tree is not changed.
template <typename Visit>
inline BstTreeMeasures WalkBstTree(uint64_t* stack, NodeMap start, uint32_t root, Visit&& visit) {
    BstTreeMeasures measures;
    uint32_t entries = 0;
    uint64_t depth = 0;
    uint32_t node = root;
    for (;;) {
        while (node != 0) {
            if (entries == kBstWalkEntryLimit) [[unlikely]]
                FailBstWalkTooHigh();
            const uint8_t* bytes = PoolArena::nodeAt(start, node);
            const uint32_t left = PoolArena::loadLink(bytes + kBstLeft);
            const uint32_t right = PoolArena::loadLink(bytes + kBstRight);
            uint64_t* entry = stack + 4 * entries++;
            entry[0] = node;
            entry[1] = right;
            entry[2] = left;
            entry[3] = ++depth;
            if ((left | right) == 0) ++measures.leaves;
            if (depth > measures.height) measures.height = depth;
            node = right;
        }
        if (entries == 0) return measures;
        const uint64_t* entry = stack + 4 * --entries;
        const uint32_t left = static_cast<uint32_t>(entry[2]);
        visit(PoolArena::nodeAt(start, static_cast<uint32_t>(entry[0])) + kBstKey, left,
              static_cast<uint32_t>(entry[1]), entry[3]);
        ++measures.nodes;
        node = left;
        depth = entry[3];
    }
}

}  // namespace grav
