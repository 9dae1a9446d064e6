// report/tallest_tree.cpp: RunLog::writeTallestTree (declared in report/run_log.h, its one home),
// the drawing of the tallest method X tree: sideways, one node per line, indented by depth, the
// right subtree above its node and the left one below, so the keys descend down the block.
#include <cstdint>
#include <cstring>

#include "memindex/bst_forest.h"
#include "report/log_figures.h"
#include "report/run_log.h"
#include "util/number_text.h"

namespace grav {

namespace {

void WriteSpaces(std::FILE* log, uint64_t count) {
    static const char kSpaces[] =
        "                                                                ";
    constexpr uint64_t kChunk = sizeof kSpaces - 1;
    for (; count > kChunk; count -= kChunk) std::fwrite(kSpaces, 1, kChunk, log);
    std::fwrite(kSpaces, 1, count, log);
}

}  // namespace

void RunLog::writeTallestTree(std::FILE* log, const ForestStats& stats, const PoolArena& arena,
                              BstForest& forest) {
    const TreeRecord& tallest = stats.tallest;
    if (tallest.hasTree) {
        const uint32_t length = PoolArena::lengthOf(tallest.pool);
        NodeMap start = arena.nodeMap(tallest.pool);
        const uint32_t root = arena.rootLink(tallest.pool, tallest.slot);
        std::fputs(
            "A(not always THE) Binary-Search-Tree with the longest path(height, PEAK, number of levels):\n",
            log);
        // Marks: ']' on the left and '[' on the right point to a successor on that side.
        forest.walkTree(
            start, root,
            [log, length](const uint8_t* key, uint32_t left, uint32_t right, uint64_t depth) {
                WriteSpaces(log, depth);
                std::fputc(left != 0 ? ']' : '[', log);
                std::fwrite(key, 1, length, log);
                std::fputc(right != 0 ? '[' : ']', log);
                if (depth == 1) std::fputs(" ROOT", log);
                std::fputc('\n', log);
            });
    }
    NumberText height;
    NumberText nodes;
    NumberText leaves;
    NoteLogFigure("drawn_tree_peak", tallest.height);
    NoteLogFigure("drawn_tree_nodes", tallest.nodes);
    NoteLogFigure("drawn_tree_leaves", tallest.leaves);
    std::fprintf(log, "Above Binary-Search-Tree with MaxPEAK = %s has NODEs = %s and LEAFs = %s\n",
                 FormatGrouped(tallest.height, height, 10), FormatGrouped(tallest.nodes, nodes, 10),
                 FormatGrouped(tallest.leaves, leaves, 10));
    std::fputs("Legend:\n", log);
    std::fputs("At left side of the word - '[' means no left successor\n", log);
    std::fputs("At left side of the word - ']' means left successor exists\n", log);
    std::fputs("At right side of the word - ']' means no right successor\n", log);
    std::fputs("At right side of the word - '[' means right successor exists\n", log);
}

}  // namespace grav
