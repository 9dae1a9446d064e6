// grav_flush_sort LIST KB DIR: times the finishing steps of method X on their own. Scans LIST
// into a method X arena of KB, flushes the unsorted word list to DIR/unsorted.txt (kept, so that
// other sorts can be timed on the very same file), then for the multikey sorts C and D reads it
// back, sorts and rewrites it to DIR/sorted_C.txt and DIR/sorted_D.txt. Prints one line of seconds
// per phase on stderr; the tool's own console lines go to stdout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/run_state.h"
#include "index_sink.h"
#include "memindex/bst_forest.h"
#include "memindex/pool_arena.h"
#include "output/out_file.h"
#include "output/word_list_writer.h"
#include "report/run_log.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "sort/read_back.h"
#include "sort/sorted_write.h"
#include "sort/word_list_sorter.h"
#include "util/file64.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: grav_flush_sort LIST KB DIR\n");
        return 2;
    }
    const std::string dir = argv[3];
    const std::string unsorted = dir + "/unsorted.txt";
    auto run = std::make_unique<grav::RunState>();
    auto arena = std::make_unique<grav::PoolArena>();
    run->inFilePath = argv[1];
    run->outFilePath = unsorted.c_str();
    run->log = std::tmpfile();
    run->fileList = std::fopen(argv[1], "rb");
    uint64_t listSize = 0;
    if (run->fileList == nullptr || !grav::MeasureSize(run->fileList, listSize)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    run->fileListSize = listSize;
    arena->build(std::atoi(argv[2]));

    auto start = std::chrono::steady_clock::now();
    grav::BstForest forest(run->index, *arena);
    grav::PhraseScanner scanner(*run, &grav::bench::StoreEach<grav::BstForest>, &forest);
    grav::FileListReader reader(*run, scanner);
    reader.run();
    const double scanSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    {
        grav::OutFile list(run->outFilePath);
        grav::WordListWriter::flushBst(list, *arena, forest, run->forest);
        list.commit();
    }
    const double flushSeconds = SecondsSince(start);
    std::fprintf(
        stderr, "scan+index %.3f s  flush %.3f s  distinct %lu  list bytes %lu\n", scanSeconds,
        flushSeconds, static_cast<unsigned long>(run->index.distinctCount),
        static_cast<unsigned long>(run->forest.phraseBytes + 2 * run->index.distinctCount));
    arena->release();

    const struct {
        char letter;
        grav::SortMethod method;
    } sorts[] = {{'C', grav::SortMethod::MultiKey}, {'D', grav::SortMethod::MultiKeyX26}};
    for (const auto& [letter, method] : sorts) {
        start = std::chrono::steady_clock::now();
        grav::EntryTable table;
        if (grav::ReadBack(unsorted.c_str(), table) < 0) return 1;
        const double readSeconds = SecondsSince(start);
        start = std::chrono::steady_clock::now();
        grav::SortEntries(method, table);
        const double sortSeconds = SecondsSince(start);
        start = std::chrono::steady_clock::now();
        const std::string sorted = dir + "/sorted_" + letter + ".txt";
        grav::WriteSorted(sorted.c_str(), table);
        const double writeSeconds = SecondsSince(start);
        std::fprintf(stderr, "sort %c  read %.3f s  sort %.3f s  write %.3f s  total %.3f s\n",
                     letter, readSeconds, sortSeconds, writeSeconds,
                     readSeconds + sortSeconds + writeSeconds);
        grav::ReleaseTable(table);
    }
    return 0;
}
