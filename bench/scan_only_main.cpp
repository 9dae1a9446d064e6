// grav_scan_only LIST: times the scan alone. The real FileListReader and PhraseScanner walk LIST
// and hand every phrase to a sink that only counts it, so no index work is measured. Prints the
// same size and progress lines as the tool, then the counters.
#include <cstdio>
#include <memory>

#include "core/run_state.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "util/file64.h"

namespace {

struct Counter {
    uint64_t phraseBytes = 0;
};

void Count(void* context, const char*, uint32_t length) {
    static_cast<Counter*>(context)->phraseBytes += length;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: grav_scan_only LIST\n");
        return 2;
    }
    auto run = std::make_unique<grav::RunState>();
    run->inFilePath = argv[1];
    run->fileList = std::fopen(argv[1], "rb");
    uint64_t listSize = 0;
    if (run->fileList == nullptr || !grav::MeasureSize(run->fileList, listSize)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    run->fileListSize = listSize;
    Counter counter;
    grav::PhraseScanner scanner(*run, &Count, &counter);
    grav::FileListReader reader(*run, scanner);
    reader.run();
    std::printf(
        "files %lu lines %lu bytes %lu phrases %lu phrase bytes %lu\n",
        static_cast<unsigned long>(run->fileCount), static_cast<unsigned long>(run->lineCount),
        static_cast<unsigned long>(run->totalBytes), static_cast<unsigned long>(run->phraseCount),
        static_cast<unsigned long>(counter.phraseBytes));
    return 0;
}
