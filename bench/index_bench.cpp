// Throughput of the in-memory indexes, methods X (binary search trees) and Y (B-trees of order 3).
//   BM_StoreNew<...>/N      N distinct synthetic phrases stored into an emptied arena
//   BM_FindRepeated<...>/N  the same N phrases looked up again once stored: the found path
//   BM_IndexCorpus<...>     the real file list reader and scanner feeding the forest over the
//                           corpus named by GRAV_INDEX_LIST, once, at BufferSize GRAV_INDEX_KB
//                           (default 9000); reports phrases/s and the peak resident set
// The arena and the scanner print their console lines; send stdout elsewhere and read the results
// from --benchmark_out.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/run_state.h"
#include "index_sink.h"
#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/pool_arena.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "util/file64.h"

namespace {

using grav::BstForest;
using grav::Btree3Forest;
using grav::PoolArena;
using grav::RunState;

// BM_IndexCorpus writes its own default of 9000 out again, so a change here does not reach it.
constexpr int32_t kMicroBufferSizeKb = 9000;

struct Phrase {
    std::array<char, 32> bytes;
    uint32_t length;
};

// N distinct phrases of four invented words, drawn Zipf-like from 30,000 words (short words more
// frequent), 12 to 31 bytes, in a deterministic shuffled order.
const std::vector<Phrase>& DistinctPhrases(size_t count) {
    // Kept for later calls, so it may hold more than `count` phrases: callers loop to their own
    // count, not to size(). A rebuild starts from the same seed, which keeps the first N phrases
    // the same whatever size was asked for, but it moves the elements, so hold no pointers into
    // them.
    static std::vector<Phrase> phrases;
    if (phrases.size() >= count) return phrases;
    uint64_t state = 0x2545F4914F6CDD1Du;
    auto next = [&state] {
        state += 0x9E3779B97F4A7C15u;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    };
    std::vector<std::string> words;
    std::vector<double> cumulative;
    double total = 0;
    for (int rank = 0; rank < 30000; ++rank) {
        // The length grows with the logarithm of the rank, plus 0 to 2 at random. Rank 0 gives 1 +
        // 0 (0.6 cut down), so 1 to 3 letters; rank 29,999 gives 1 + 8 (8.9 cut down), so 9 to 11.
        const int length =
            1 + static_cast<int>(std::log2(rank + 2.0) * 0.6) + static_cast<int>(next() % 3);
        std::string word;
        for (int i = 0; i < length; ++i) word += static_cast<char>('a' + next() % 26);
        words.push_back(word);
        total += 1.0 / (rank + 2.7);
        cumulative.push_back(total);
    }
    auto pickWord = [&]() -> const std::string& {
        // The top 53 bits over 2^53 give a fraction of the summed weights. The search finds the
        // first rank whose running sum reaches the pick: 0.5 is above 0.370 (rank 0) but not above
        // 0.641 (rank 1), so rank 1 is taken. It needs `cumulative` to be ascending.
        const double pick = static_cast<double>(next() >> 11) / 9007199254740992.0 * total;
        size_t low = 0;
        size_t high = cumulative.size() - 1;
        while (low < high) {
            const size_t mid = (low + high) / 2;
            if (cumulative[mid] < pick) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return words[low];
    };
    std::unordered_set<std::string> seen;
    phrases.clear();
    while (phrases.size() < count) {
        std::string text = pickWord();
        for (int k = 0; k < 3; ++k) text += "_" + pickWord();
        // The length is tested first, so a text of the wrong size never enters `seen`. With at
        // most 31 of the 32 bytes used and the Phrase zeroed, a zero byte always follows the text.
        if (text.size() < 12 || text.size() > 31 || !seen.insert(text).second) continue;
        Phrase phrase{};
        std::memcpy(phrase.bytes.data(), text.data(), text.size());
        phrase.length = static_cast<uint32_t>(text.size());
        phrases.push_back(phrase);
    }
    return phrases;
}

// One arena for all micro benchmarks; emptied between runs by zeroing what the last run used.
struct SharedArena {
    SharedArena() : run(std::make_unique<RunState>()), arena(std::make_unique<PoolArena>()) {
        run->log = std::fopen("/dev/null", "w");
        arena->build(kMicroBufferSizeKb);
    }
    // The counters live in the run, not in the arena, so they are cleared here too, or they would
    // carry over from the last run. Both callers make a new forest afterwards.
    void empty() {
        arena->empty();
        run->index.distinctCount = 0;
        run->index.attemptCount = 0;
    }
    std::unique_ptr<RunState> run;
    std::unique_ptr<PoolArena> arena;
};

SharedArena& Shared() {
    static SharedArena shared;
    return shared;
}

template <class Forest>
void BM_StoreNew(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const std::vector<Phrase>& phrases = DistinctPhrases(count);
    SharedArena& shared = Shared();
    for (auto _ : state) {
        // Emptying and making the forest stay off the clock. Each iteration starts with nothing
        // stored, so every timed call takes the storing path.
        state.PauseTiming();
        shared.empty();
        Forest forest(shared.run->index, *shared.arena);
        state.ResumeTiming();
        for (size_t i = 0; i < count; ++i)
            forest.findOrPut(phrases[i].bytes.data(), phrases[i].length);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    // empty() clears attemptCount in each iteration, so it covers the last one alone and is
    // divided by count, not by count times iterations.
    state.counters["attempts/phrase"] =
        static_cast<double>(shared.run->index.attemptCount) / static_cast<double>(count);
}

template <class Forest>
void BM_FindRepeated(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const std::vector<Phrase>& phrases = DistinctPhrases(count);
    SharedArena& shared = Shared();
    shared.empty();
    Forest forest(shared.run->index, *shared.arena);
    for (size_t i = 0; i < count; ++i) forest.findOrPut(phrases[i].bytes.data(), phrases[i].length);
    // The untimed pass above stored every phrase. findOrPut adds to this sum when it stores, so
    // the timed passes must leave it at 0.
    size_t stored = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i)
            stored += forest.findOrPut(phrases[i].bytes.data(), phrases[i].length);
    }
    if (stored != 0) state.SkipWithError("a repeated phrase was stored again");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

// The peak is that of the whole process and never falls. It includes the shared arena and any
// earlier benchmark, so a figure for one forest needs a process of its own.
double PeakResidentMiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

template <class Forest>
void BM_IndexCorpus(benchmark::State& state) {
    const char* list = std::getenv("GRAV_INDEX_LIST");
    if (list == nullptr) {
        state.SkipWithError("set GRAV_INDEX_LIST to a file list");
        return;
    }
    const char* kb = std::getenv("GRAV_INDEX_KB");
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<RunState>();
        auto arena = std::make_unique<PoolArena>();
        run->inFilePath = list;
        run->log = std::fopen("/dev/null", "w");
        run->fileList = std::fopen(list, "rb");
        uint64_t listSize = 0;
        if (run->fileList == nullptr || !grav::MeasureSize(run->fileList, listSize)) {
            state.SkipWithError("cannot open the file list");
            return;
        }
        run->fileListSize = listSize;
        arena->build(kb != nullptr ? std::atoi(kb) : 9000);
        Forest forest(run->index, *arena);
        // The forest is the sink's context, so its lookups run inside reader.run() and the time
        // covers reading, scanning and indexing together.
        grav::PhraseScanner scanner(*run, &grav::bench::StoreEach<Forest>, &forest);
        grav::FileListReader reader(*run, scanner);
        state.ResumeTiming();

        reader.run();

        state.PauseTiming();
        // Set inside the loop because the run dies with the iteration. These are the totals of one
        // scan, which match the measured time only while the benchmark is registered with
        // Iterations(1).
        state.SetItemsProcessed(static_cast<int64_t>(run->phraseCount));
        state.SetBytesProcessed(static_cast<int64_t>(run->totalBytes));
        state.counters["phrases"] = static_cast<double>(run->phraseCount);
        state.counters["distinct"] = static_cast<double>(run->index.distinctCount);
        state.counters["attempts"] = static_cast<double>(run->index.attemptCount);
        state.counters["peak_rss_MiB"] = PeakResidentMiB();
        arena->release();
        std::fclose(run->fileList);
        std::fclose(run->log);
        state.ResumeTiming();
    }
}

BENCHMARK_TEMPLATE(BM_StoreNew, BstForest)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StoreNew, Btree3Forest)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindRepeated, BstForest)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindRepeated, Btree3Forest)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
// Rates use wall-clock time, since waiting for the disk does not show up as CPU time.
BENCHMARK_TEMPLATE(BM_IndexCorpus, BstForest)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_TEMPLATE(BM_IndexCorpus, Btree3Forest)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
