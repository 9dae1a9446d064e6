// The sort step of methods X and Y on a word list on disk, phase by phase.
//   BM_ReadBack/N            ReadBack of N phrases (block, table, keys)
//   BM_SortEntries/M/N       SortEntries with method M (0 = A ... 3 = D) over a fresh copy of the
//                            table of N phrases; A and B only for small N (they are quadratic)
//   BM_WriteSorted/N         WriteSorted of the sorted table over the list
//   BM_SortStep/M/P/N        the sort phase over a staged list of N phrases, in one table
//                            (P = 0) or in sorted pieces on disk (P = 1, a room of a quarter of
//                            the list)
//   BM_SortList/M            the same three steps on the word list named by GRAV_SORT_LIST (an
//                            unsorted list as the flush leaves it), once per iteration
// The synthetic lists are N distinct phrases of four invented words, grouped by first letter and
// shuffled within each letter, as the flush leaves them. The sorter prints its console lines; send
// stdout elsewhere and read the results from --benchmark_out.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "driver/sort_phase.h"
#include "output/out_file.h"
#include "sort/read_back.h"
#include "sort/sorted_write.h"
#include "sort/word_list_sorter.h"

namespace {

using grav::EntryTable;
using grav::SortMethod;
using grav::WordListSorter;

// A directory for the lists under $TMPDIR (else /tmp), removed at exit.
const std::string& WorkDir() {
    static std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grav_sort_bench_XXXXXX";
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        std::string path = made;
        static std::string removal = "rm -rf '" + path + "'";
        std::atexit([] {
            if (std::system(removal.c_str()) != 0) std::fprintf(stderr, "could not remove\n");
        });
        return path;
    }();
    return dir;
}

// The path of an unsorted list of `count` phrases, written on first use.
const std::string& UnsortedList(size_t count) {
    static std::map<size_t, std::string> paths;
    auto found = paths.find(count);
    if (found != paths.end()) return found->second;
    std::mt19937_64 random(count);
    // 20,000 words of 1 to 9 letters; low ranks (short words) far more frequent.
    std::vector<std::string> words;
    for (int rank = 0; rank < 20000; ++rank) {
        std::string word;
        const size_t length =
            1 + std::min<size_t>(8, static_cast<size_t>(rank / 2500) + random() % 3);
        while (word.size() < length) word += static_cast<char>('a' + random() % 26);
        words.push_back(word);
    }
    auto pick = [&]() -> const std::string& {
        const double u = std::uniform_real_distribution<double>(0, 1)(random);
        return words[static_cast<size_t>(u * u * u * static_cast<double>(words.size()))];
    };
    std::unordered_set<std::string> seen;
    std::vector<std::string> phrases;
    while (phrases.size() < count) {
        std::string phrase = pick() + "_" + pick() + "_" + pick() + "_" + pick();
        if (phrase.size() < 12 || phrase.size() > 31 || !seen.insert(phrase).second) continue;
        phrases.push_back(phrase);
    }
    std::stable_sort(phrases.begin(), phrases.end(),
                     [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    const std::string path = WorkDir() + "/unsorted_" + std::to_string(count) + ".txt";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    for (const std::string& phrase : phrases) std::fprintf(file, "%s\r\n", phrase.c_str());
    std::fclose(file);
    return paths[count] = path;
}

void BM_ReadBack(benchmark::State& state) {
    const std::string& path = UnsortedList(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        EntryTable table;
        benchmark::DoNotOptimize(grav::ReadBack(path.c_str(), table));
        grav::ReleaseTable(table);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadBack)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_SortEntries(benchmark::State& state) {
    const auto method = static_cast<SortMethod>(state.range(0));
    const std::string& path = UnsortedList(static_cast<size_t>(state.range(1)));
    EntryTable table;
    if (grav::ReadBack(path.c_str(), table) < 0) std::abort();
    const std::vector<uint64_t> keys(table.keys, table.keys + table.count);
    const std::vector<uint32_t> offsets(table.offsets, table.offsets + table.count);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(keys.begin(), keys.end(), table.keys);
        std::copy(offsets.begin(), offsets.end(), table.offsets);
        state.ResumeTiming();
        grav::SortEntries(method, table);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * table.count);
    grav::ReleaseTable(table);
}
BENCHMARK(BM_SortEntries)
    ->Args({static_cast<int>(SortMethod::Insertion), 4000})
    ->Args({static_cast<int>(SortMethod::InsertionX26), 50000})
    ->Args({static_cast<int>(SortMethod::MultiKey), 1 << 20})
    ->Args({static_cast<int>(SortMethod::MultiKeyX26), 1 << 20})
    ->Unit(benchmark::kMillisecond);

void BM_WriteSorted(benchmark::State& state) {
    const std::string& path = UnsortedList(static_cast<size_t>(state.range(0)));
    const std::string out = WorkDir() + "/sorted.txt";
    EntryTable table;
    if (grav::ReadBack(path.c_str(), table) < 0) std::abort();
    grav::SortEntries(SortMethod::MultiKeyX26, table);
    for (auto _ : state) grav::WriteSorted(out.c_str(), table);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(table.blockBytes));
    grav::ReleaseTable(table);
}
BENCHMARK(BM_WriteSorted)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Reads back, sorts and rewrites GRAV_SORT_LIST to a file beside the synthetic lists, as the end
// of a run does; the counters split the time by step.
void BM_SortList(benchmark::State& state) {
    const char* list = std::getenv("GRAV_SORT_LIST");
    if (list == nullptr) {
        state.SkipWithError("GRAV_SORT_LIST names no word list");
        return;
    }
    const std::string out = WorkDir() + "/sorted_list.txt";
    using Clock = std::chrono::steady_clock;
    Clock::duration read{};
    Clock::duration sort{};
    Clock::duration write{};
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        EntryTable table;
        if (grav::ReadBack(list, table) < 0) std::abort();
        const Clock::time_point t1 = Clock::now();
        grav::SortEntries(static_cast<SortMethod>(state.range(0)), table);
        const Clock::time_point t2 = Clock::now();
        grav::WriteSorted(out.c_str(), table);
        const Clock::time_point t3 = Clock::now();
        grav::ReleaseTable(table);
        read += t1 - t0;
        sort += t2 - t1;
        write += t3 - t2;
    }
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const double n = static_cast<double>(state.iterations());
    state.counters["read_s"] = seconds(read) / n;
    state.counters["sort_s"] = seconds(sort) / n;
    state.counters["write_s"] = seconds(write) / n;
}
BENCHMARK(BM_SortList)
    ->Arg(static_cast<int>(SortMethod::MultiKey))
    ->Arg(static_cast<int>(SortMethod::MultiKeyX26))
    ->Unit(benchmark::kMillisecond);

// The whole sort step of a run (read back, sort, rewrite, put in place) over a list of N phrases
// staged as a run stages it, on either side of the memory line: in one table (room unlimited), or
// in sorted pieces on disk with a room of a quarter of the list (pieces of a twelfth).
uint64_t gRoomBytes = 0;
uint64_t RoomOfBenchmark() { return gRoomBytes; }

void BM_SortStep(benchmark::State& state) {
    const SortMethod method = static_cast<SortMethod>(state.range(0));
    const bool inPieces = state.range(1) != 0;
    const std::string& path = UnsortedList(static_cast<size_t>(state.range(2)));
    std::FILE* source = std::fopen(path.c_str(), "rb");
    if (source == nullptr) std::abort();
    std::string bytes;
    char chunk[1 << 16];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, source)) > 0;)
        bytes.append(chunk, got);
    std::fclose(source);
    gRoomBytes = bytes.size() / 4;
    WordListSorter sorter;
    sorter.setMemoryProbe(inPieces ? &RoomOfBenchmark : nullptr);
    const std::string out = WorkDir() + "/sort_step.txt";
    for (auto _ : state) {
        state.PauseTiming();
        grav::OutFile list(out.c_str());
        std::FILE* staged = list.create();
        if (std::fwrite(bytes.data(), 1, bytes.size(), staged) != bytes.size()) std::abort();
        list.closeStream();
        state.ResumeTiming();
        grav::SortAndPlaceList(list, sorter, method, nullptr, 0);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SortStep)
    ->ArgsProduct({{static_cast<int>(SortMethod::MultiKey),
                    static_cast<int>(SortMethod::MultiKeyX26)},
                   {0, 1},
                   {1 << 22}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
