// Scanner throughput over generated English-like text held in memory: no disk, no index. The
// phrases go to a sink that only counts them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"

namespace {

// A Zipf-like stream of invented words (shorter words more frequent) with spaces, line breaks,
// commas and full stops; deterministic.
std::string MakeText(size_t bytes) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    // A splitmix64 step: the state advances by an odd constant, and shifts and multiplications mix
    // a copy of it. The fixed seed makes the text the same on every run.
    auto next = [&state]() {
        state += 0x9E3779B97F4A7C15u;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    };
    constexpr int kWords = 30000;
    std::vector<std::string> words;
    std::vector<double> cumulative;
    double total = 0;
    for (int rank = 0; rank < kWords; ++rank) {
        // Rank 0 gives 1 + 0 (0.45 cut down) plus 0 to 2, so 1 to 3 letters; rank 29,999 gives 1 +
        // 6 (6.7 cut down) plus 0 to 2, so 7 to 9.
        const int length =
            1 + static_cast<int>(std::log2(rank + 2.0) * 0.45) + static_cast<int>(next() % 3);
        std::string word;
        for (int i = 0; i < length; ++i) word += static_cast<char>('a' + next() % 26);
        // About one word in 20 gets a capital, 32 below its small letter in ASCII. It is settled
        // here per word, so a word keeps its case throughout the text.
        if (next() % 20 == 0) word[0] = static_cast<char>(word[0] - 32);
        words.push_back(word);
        total += 1.0 / (rank + 2.7);
        cumulative.push_back(total);
    }
    std::string text;
    // The last round can overshoot by a word of 9 letters and a two-byte separator at most, so the
    // spare 64 bytes avoid a reallocation.
    text.reserve(bytes + 64);
    while (text.size() < bytes) {
        const double pick = static_cast<double>(next() >> 11) / 9007199254740992.0 * total;
        size_t low = 0, high = cumulative.size() - 1;
        while (low < high) {
            const size_t mid = (low + high) / 2;
            if (cumulative[mid] < pick)
                low = mid + 1;
            else
                high = mid;
        }
        text += words[low];
        const uint64_t r = next() % 100;
        // Of 100 values, 6 give a comma, 4 a full stop, 5 a line break and 85 a plain space; r = 7
        // fails the first test and gives ". ".
        text += r < 6 ? ", " : r < 10 ? ". " : r < 15 ? "\n" : " ";
    }
    text.resize(bytes);
    return text;
}

const std::string& Text() {
    static const std::string text = MakeText(size_t{16} << 20);
    return text;
}

// Adds up phrase lengths, not calls; the number of phrases comes from run->phraseCount. The
// context must point to a uint64_t.
void CountPhrase(void* context, const char*, uint32_t length) {
    *static_cast<uint64_t*>(context) += length;
}

void BM_ScanFeedBlock(benchmark::State& state) {
    const std::string& text = Text();
    auto run = std::make_unique<grav::RunState>();
    uint64_t phraseBytes = 0;
    grav::PhraseScanner scanner(*run, &CountPhrase, &phraseBytes);
    std::FILE* null = std::fopen("/dev/null", "w");
    scanner.setConsole(null);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint64_t size = text.size();
    for (auto _ : state) {
        scanner.startFile();
        // Blocks go in ascending order with their offset in the text, between startFile and
        // finishFile. The last one is cut to the bytes that remain.
        for (uint64_t at = 0; at < size; at += grav::kReadBlockBytes) {
            const uint64_t count = std::min<uint64_t>(grav::kReadBlockBytes, size - at);
            scanner.feedBlock(bytes + at, count, at, size);
        }
        scanner.finishFile(size);
    }
    benchmark::DoNotOptimize(phraseBytes);
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * size));
    // One run serves all iterations, so its phrase count is divided by the bytes of all of them.
    state.counters["phrases/byte"] =
        static_cast<double>(run->phraseCount) /
        static_cast<double>(static_cast<uint64_t>(state.iterations()) * size);
    std::fclose(null);
}
BENCHMARK(BM_ScanFeedBlock)->Unit(benchmark::kMillisecond);

// The same bytes one call at a time: what a block costs when it is not scanned as a block.
void BM_ScanFeedByte(benchmark::State& state) {
    const std::string& text = Text();
    auto run = std::make_unique<grav::RunState>();
    uint64_t phraseBytes = 0;
    grav::PhraseScanner scanner(*run, &CountPhrase, &phraseBytes);
    std::FILE* null = std::fopen("/dev/null", "w");
    scanner.setConsole(null);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint64_t size = text.size();
    for (auto _ : state) {
        scanner.startFile();
        // Text, sink and framing calls match BM_ScanFeedBlock, so the two differ only in how the
        // bytes are handed over.
        for (uint64_t at = 0; at < size; ++at) scanner.feedByte(bytes[at], at, size);
        scanner.finishFile(size);
    }
    benchmark::DoNotOptimize(phraseBytes);
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<uint64_t>(state.iterations()) * size));
    std::fclose(null);
}
BENCHMARK(BM_ScanFeedByte)->Unit(benchmark::kMillisecond);

}  // namespace
