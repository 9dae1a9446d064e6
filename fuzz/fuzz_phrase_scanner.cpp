// Fuzz target: PhraseScanner on any byte stream, against the token model of phrase_model.h.
// The input's first byte is a separator: the rest is cut at each occurrence of it into the text
// files of one run, so that windows across file ends are exercised. Every run is scanned twice,
// byte by byte (feedByte) and in blocks of varying size (feedBlock); both must hand over exactly
// the model's phrases, in order, and count them in phraseCount.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "phrase_model.h"
#include "scan/phrase_scanner.h"

namespace {

struct Collected {
    std::vector<std::string> phrases;
};

void Collect(void* context, const char* phrase, uint32_t length) {
    // The hand-over promises a NUL right after the phrase.
    if (phrase[length] != '\0') {
        std::fprintf(stderr, "phrase of length %u is not NUL-terminated\n", length);
        std::abort();
    }
    static_cast<Collected*>(context)->phrases.emplace_back(phrase, length);
}

// One record for every scan; it is large (its path stack) and must start zeroed each time.
grav::RunState& FreshRun() {
    static grav::RunState run;
    run = grav::RunState{};
    return run;
}

std::vector<std::string> Scan(const std::vector<std::string>& files, bool inBlocks,
                              uint64_t& counted) {
    grav::RunState& run = FreshRun();
    Collected collected;
    grav::PhraseScanner scanner(run, &Collect, &collected);
    uint32_t step = 1;
    for (const std::string& file : files) {
        const uint64_t size = file.size();
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data());
        scanner.startFile();
        uint64_t position = 0;
        while (position < size) {
            if (!inBlocks) {
                scanner.feedByte(bytes[position], position, size);
                ++position;
                continue;
            }
            // Block sizes 1, 2, 4, ... 64, then again, so blocks end at every kind of place.
            uint64_t count = step;
            if (count > size - position) count = size - position;
            scanner.feedBlock(bytes + position, count, position, size);
            position += count;
            step = step >= 64 ? 1 : step * 2 + 1;
        }
        scanner.finishFile(size);
    }
    counted = run.phraseCount;
    return collected.phrases;
}

void Check(const char* how, const std::vector<std::string>& got, uint64_t counted,
           const std::vector<std::string>& want) {
    if (got == want && counted == want.size()) return;
    std::fprintf(stderr, "%s: %zu phrases (phraseCount %llu), model has %zu\n", how, got.size(),
                 static_cast<unsigned long long>(counted), want.size());
    for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
        const char* g = i < got.size() ? got[i].c_str() : "-";
        const char* w = i < want.size() ? want[i].c_str() : "-";
        if (std::strcmp(g, w) != 0) {
            std::fprintf(stderr, "first difference at %zu: got %s, want %s\n", i, g, w);
            break;
        }
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The scanner draws progress lines on stdout; the fuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char separator = static_cast<char>(data[0]);
    std::vector<std::string> files(1);
    for (size_t i = 1; i < size; ++i) {
        if (static_cast<char>(data[i]) == separator) {
            files.emplace_back();
        } else {
            files.back() += static_cast<char>(data[i]);
        }
    }
    const std::vector<std::string> want = grav::model::Phrases(files);
    uint64_t counted = 0;
    const std::vector<std::string> byByte = Scan(files, false, counted);
    Check("feedByte", byByte, counted, want);
    const std::vector<std::string> byBlock = Scan(files, true, counted);
    Check("feedBlock", byBlock, counted, want);
    return 0;
}
