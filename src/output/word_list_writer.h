// output/word_list_writer.h: writes the distinct phrases of methods X and Y to the word list.
// Word list format (also written by method Z and by the sorted rewrite): one phrase per line, its
// bytes followed by CR LF, nothing else. The flush walks the 806 pools in order (a..z, lengths
// 1..31 within a letter) and their root slots 0..8,191, so the list is grouped by first letter.
// Method X: right subtree, node, left subtree (descending keys), measuring every tree for
// ForestStats; method Y: children child2..child0 before the node's key1, key2, clearing links.
// Write errors on the word list end the run: "Gravlinder: Can't write file %s \n", exit code 1.
#pragma once

#include <cstdint>
#include <cstdio>

#include "driver/run_state.h"
#include "memindex/pool_arena.h"

namespace grav {

class WordListWriter {
public:
    // Creates run.outFilePath ("wb+"), writes every stored phrase, fills run.forest. Returns the
    // open word list stream, which the run report closes.
    static std::FILE* flush(RunState& run, PoolArena& arena);
};

}  // namespace grav
