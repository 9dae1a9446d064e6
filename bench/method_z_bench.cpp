// Method Z's three phases (set-up, scan + index, walk) over a corpus on disk, once for each way of
// reaching the swap file and each form of the index, so that they can be compared on the same
// input:
//   memory_fallocate     the program's way: the file's bytes in memory, written out at the end,
//                        space claimed by fallocate, the 32-bit root table, phrases handed over
//                        through the look-ahead queue
//   mapped_fallocate     the same through a shared mapping of the file
//   mapped_no_lookahead  the mapping, each phrase stored as the scanner hands it over
//   mapped_wide_roots    the mapping with the 64-bit root table
//   mapped_write_zeros   the mapping, but the zeros written in 1 MiB blocks at set-up
//   positioned           pread/pwrite per access (the fallback when no mapping can be made)
//   stream               a stdio stream positioned before every access, zeroed in 4 KiB writes
// Environment: GRAV_METHOD_Z_LIST (the file list, required), GRAV_METHOD_Z_KB (BufferSize,
// default 1600000), GRAV_METHOD_Z_DIR (where the scratch directory goes, default $TMPDIR, else
// /tmp).
// bench/method_z_bench.sh runs it; the tool's console lines go to stdout, the figures to the
// benchmark's counters (seconds).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/run_state.h"
#include "extindex/external_forest.h"
#include "extindex/external_prefetch.h"
#include "index_sink.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "util/file64.h"
#include "util/word_list_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

const char* Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

struct Way {
    grav::SwapAccess access;
    grav::SpaceClaim claim;
    bool wideRoots;
    bool lookAhead;
};

void BM_MethodZ(benchmark::State& state, Way way) {
    const char* listPath = Setting("GRAV_METHOD_Z_LIST", nullptr);
    if (listPath == nullptr) {
        state.SkipWithError("set GRAV_METHOD_Z_LIST to a file list");
        return;
    }
    char* absoluteList = realpath(listPath, nullptr);
    const int32_t kb = std::atoi(Setting("GRAV_METHOD_Z_KB", "1600000"));
    const std::string pattern =
        std::string(Setting("GRAV_METHOD_Z_DIR", Setting("TMPDIR", "/tmp"))) +
        "/grav_method_z_XXXXXX";
    for (auto _ : state) {
        std::string dir = pattern;
        if (absoluteList == nullptr || mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
            state.SkipWithError("cannot open the file list or make the scratch directory");
            break;
        }
        auto run = std::make_unique<grav::RunState>();
        run->log = std::fopen("Gravlinder.LOG", "a+");
        run->inFilePath = absoluteList;
        run->fileList = std::fopen(absoluteList, "rb");
        uint64_t listSize = 0;
        grav::MeasureSize(run->fileList, listSize);
        run->fileListSize = listSize;

        const Clock::time_point start = Clock::now();
        auto forest = std::make_unique<grav::ExternalForest>(run->index, way.access, way.claim,
                                                             way.wideRoots);
        forest->open(kb);
        const Clock::time_point opened = Clock::now();
        auto queue = std::make_unique<grav::ExternalPrefetch>(*run, *forest);
        const grav::PhraseSink sink = way.lookAhead ? &grav::ExternalPrefetch::put
                                                    : &grav::bench::StoreEach<grav::ExternalForest>;
        void* const context = way.lookAhead ? static_cast<void*>(queue.get()) : forest.get();
        grav::PhraseScanner scanner(*run, sink, context);
        if (way.lookAhead) scanner.setDrain(&grav::ExternalPrefetch::drain, queue.get());
        grav::FileListReader reader(*run, scanner);
        reader.run();
        scanner.drainSink();
        const Clock::time_point scanned = Clock::now();
        std::FILE* out = std::fopen("out.txt", "wb");
        {
            grav::WordListOutput lines(out);
            forest->writeWordList(lines);
        }
        std::fclose(out);
        const Clock::time_point walked = Clock::now();

        state.SetIterationTime(Seconds(start, walked));
        state.counters["setup_s"] = Seconds(start, opened);
        state.counters["scan_index_s"] = Seconds(opened, scanned);
        state.counters["walk_s"] = Seconds(scanned, walked);
        state.counters["phrases"] = static_cast<double>(run->phraseCount);
        state.counters["distinct"] = static_cast<double>(run->index.distinctCount);
        state.counters["swap_MB"] = static_cast<double>(forest->swapFile().nextFree()) / 1e6;
        state.counters["MB_per_s"] =
            static_cast<double>(run->totalBytes) / 1e6 / Seconds(opened, scanned);

        forest.reset();
        std::fclose(run->fileList);
        std::fclose(run->log);
        const std::string remove = "rm -rf '" + dir + "'";
        if (chdir("/") != 0 || std::system(remove.c_str()) != 0)
            state.SkipWithError("cannot remove the scratch directory");
    }
    std::free(absoluteList);
}

constexpr Way kProgram{grav::SwapAccess::kMemory, grav::SpaceClaim::kAllocate, false, true};

BENCHMARK_CAPTURE(BM_MethodZ, memory_fallocate, kProgram)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MethodZ, mapped_fallocate,
                  Way{grav::SwapAccess::kMapped, grav::SpaceClaim::kAllocate, false, true})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MethodZ, mapped_no_lookahead,
                  Way{grav::SwapAccess::kMapped, grav::SpaceClaim::kAllocate, false, false})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MethodZ, mapped_wide_roots,
                  Way{grav::SwapAccess::kMapped, grav::SpaceClaim::kAllocate, true, true})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MethodZ, mapped_write_zeros,
                  Way{grav::SwapAccess::kMapped, grav::SpaceClaim::kWriteZeros, false, true})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MethodZ, positioned,
                  Way{grav::SwapAccess::kPositioned, grav::SpaceClaim::kAllocate, false, true})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MethodZ, stream,
                  Way{grav::SwapAccess::kStream, grav::SpaceClaim::kAllocate, false, true})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
