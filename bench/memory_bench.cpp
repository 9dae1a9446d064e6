// What the machine allows for the index's access pattern: independent random reads of one cache
// line each over a block of N MiB, issued as a look-ahead issues them (prefetch far ahead, read
// later), with small pages and with huge pages. The time per read is the floor for every random
// node or slot access of the tree methods at that working-set size, however well they overlap.
//   BM_RandomReads/N/0   N MiB on 4 KiB pages
//   BM_RandomReads/N/1   N MiB with huge pages asked for (madvise)
//   BM_DependentReads/N  each address depends on the previous read: the latency of one miss
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kReads = 1u << 20;
constexpr uint32_t kAhead = 32;

struct Block {
    Block(uint64_t size, bool huge) : bytes(size) {
        void* mapped =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
        if (data != nullptr && huge) madvise(data, bytes, MADV_HUGEPAGE);
        if (data != nullptr) std::memset(data, 1, bytes);
    }
    ~Block() {
        if (data != nullptr) munmap(data, bytes);
    }
    uint64_t bytes;
    uint8_t* data;
};

std::vector<uint64_t> RandomLines(uint64_t bytes) {
    std::vector<uint64_t> offsets(kReads);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (uint64_t& offset : offsets) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        offset = (state % (bytes / 64)) * 64;
    }
    return offsets;
}

void BM_RandomReads(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    Block block(bytes, state.range(1) != 0);
    if (block.data == nullptr) {
        state.SkipWithError("no memory");
        return;
    }
    const std::vector<uint64_t> offsets = RandomLines(bytes);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kReads; ++i) {
            if (i + kAhead < kReads) __builtin_prefetch(block.data + offsets[i + kAhead]);
            sum += block.data[offsets[i]];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReads);
}
BENCHMARK(BM_RandomReads)
    ->ArgsProduct({{32, 256, 2048}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_DependentReads(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    Block block(bytes, true);
    if (block.data == nullptr) {
        state.SkipWithError("no memory");
        return;
    }
    const std::vector<uint64_t> offsets = RandomLines(bytes);
    uint64_t at = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kReads; ++i) at = (offsets[i] + block.data[at]) % bytes;
    }
    benchmark::DoNotOptimize(at);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReads);
}
BENCHMARK(BM_DependentReads)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
