// grav_scan_only LIST: times the scan alone. The real file list reader and phrase scanner walk LIST
// and hand every phrase to a sink that only counts it, so no index work is measured. Prints the
// same size and progress lines as the tool, then the counters. With GRAVLINDER_THREADS set above 1
// the scan runs on that many threads as a run does (pieces scanned side by side, then joined), and
// the figures are the same; unset, on one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/run_state.h"
#include "driver/parallel_scan.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "util/file64.h"
#include "util/thread_count.h"
#include "util/work_team.h"

namespace {

struct Counter {
    uint64_t phraseBytes = 0;
};

void Count(void* context, const char*, uint32_t length) {
    static_cast<Counter*>(context)->phraseBytes += length;
}

// The scan on the team: each piece counts its phrase bytes as it scans; the run's thread adds
// them and the heads' and prints the lines.
struct CountingStore {
    Counter& counter;
    bool flushConsole = isatty(fileno(stdout)) != 0;

    explicit CountingStore(Counter& c) : counter(c) {}
    void grouped(grav::ScanBatch&, uint32_t) {}
    uint32_t storeParts(grav::ScanBatch&) { return 0; }
    void storePart(grav::ScanBatch&, uint32_t, uint32_t) {}
    void storeHere(grav::ScanBatch& batch) {
        for (uint32_t p = 0; p < batch.count; ++p) {
            if (batch.joins[p].skipped) continue;
            counter.phraseBytes += batch.results[p].record.phraseBytes;
            for (uint32_t h = 0; h < batch.joins[p].heads; ++h)
                counter.phraseBytes += batch.joins[p].head[h].length;
        }
        for (const grav::ScanLine& line : batch.lines) grav::PrintScanLine(line, 0, flushConsole);
    }
    void stored(grav::ScanBatch&) {}
    void drain() {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: grav_scan_only LIST\n");
        return 2;
    }
    // One thread unless GRAVLINDER_THREADS says otherwise: the scan benchmarks set it beside
    // one-core tools.
    const char* setting = std::getenv("GRAVLINDER_THREADS");
    const uint32_t threads =
        setting == nullptr || *setting == '\0' ? 1 : grav::ThreadCountOf(setting);
    if (threads == 0) {
        std::fprintf(stderr, "grav_scan_only: GRAVLINDER_THREADS must be 1 to 1024\n");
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
    grav::WorkTeam team(threads);
    if (team.threads() > 1) {
        auto store = std::make_unique<CountingStore>(counter);
        grav::ParallelScan scan(*run, team, nullptr);
        scan.run(*store);
    } else {
        grav::PhraseScanner scanner(*run, &Count, &counter);
        grav::FileListReader reader(*run, scanner);
        reader.run();
    }
    std::printf(
        "files %lu lines %lu bytes %lu phrases %lu phrase bytes %lu\n",
        static_cast<unsigned long>(run->fileCount), static_cast<unsigned long>(run->lineCount),
        static_cast<unsigned long>(run->totalBytes), static_cast<unsigned long>(run->phraseCount),
        static_cast<unsigned long>(counter.phraseBytes));
    return 0;
}
