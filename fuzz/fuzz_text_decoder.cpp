// Fuzz target: TextDecoder on any stream. The first input byte picks the format (its value modulo
// 4: gzip, zstd, xz, bzip2); the rest is the compressed file. Each file is decoded twice: in the
// reader's blocks of 131,072 bytes, and in blocks of random sizes up to 131,072 (from a generator
// seeded by the input, mostly small ones so that headers and trailers are cut), now and then with
// an empty last block. Every block is a copy of its own size, so a read past it is caught.
// Both decodings must end alike and, unless the stream is corrupt, hand over the same text.
// Besides: decodedBytes() counts the text, no run a sink gets exceeds a block, a corrupt stream is
// reported at the start of a block of the file, the decoder never holds more than MostBytes and
// holds nothing after finish().
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "scan/text_decoder.h"

namespace {

using grav::Compression;
using grav::TextDecoder;
using Status = TextDecoder::Status;

constexpr uint64_t kBlock = grav::kDecoderBlockBytes;
// The text hashed: enough to tell two decodings apart. A small stream may stand for gigabytes of
// text (a run of one byte costs a few bytes of input), so decoding stops after kMostText.
constexpr uint64_t kHashedText = uint64_t{1} << 20;
constexpr uint64_t kMostText = uint64_t{64} << 20;

struct Decoding {
    Status status = Status::kOk;
    bool stopped = false;                   // kMostText reached before an ending
    uint64_t text = 0;                      // bytes the sink got
    uint64_t hash = 14695981039346656037u;  // FNV-1a of the first kHashedText of them
    uint64_t failedBlockOffset = 0;
};

[[noreturn]] void Fault(const char* what, uint64_t got, uint64_t want) {
    std::fprintf(stderr, "%s: got %llu, want %llu\n", what, static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(want));
    std::abort();
}

void Collect(void* context, const uint8_t* bytes, uint64_t size) {
    Decoding& decoding = *static_cast<Decoding*>(context);
    if (size == 0 || size > kBlock) Fault("sink run", size, kBlock);
    for (uint64_t i = 0; i < size && decoding.text + i < kHashedText; ++i) {
        decoding.hash ^= bytes[i];
        decoding.hash *= 1099511628211u;
    }
    decoding.text += size;
}

struct Random {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Mostly a few bytes, sometimes up to a kilobyte, now and then up to a whole block.
    uint64_t blockSize() {
        const uint64_t kind = next() % 8;
        const uint64_t most = kind < 4 ? 16 : kind < 7 ? 1024 : kBlock;
        return 1 + next() % most;
    }
};

Decoding Decode(TextDecoder& decoder, Compression format, const uint8_t* file, uint64_t size,
                Random* random) {
    Decoding decoding;
    if (decoder.start(format) != Status::kOk) Fault("start", 1, 0);
    const bool emptyLast = random != nullptr && random->next() % 4 == 0;
    uint64_t at = 0;
    do {
        uint64_t count = random != nullptr ? random->blockSize() : kBlock;
        if (count > size - at) count = size - at;
        const bool last = at + count == size && !emptyLast;
        const std::vector<uint8_t> block(file + at, file + at + count);
        decoding.status = decoder.feed(block.data(), count, last, &Collect, &decoding);
        at += count;
        if (decoder.mostHeldBytes() > TextDecoder::MostBytes(format))
            Fault("held bytes", decoder.mostHeldBytes(), TextDecoder::MostBytes(format));
        if (decoding.status != Status::kOk) break;
        if (last) Fault("kOk after the last block", 0, 1);
        if (decoding.text > kMostText) {
            decoding.stopped = true;
            break;
        }
    } while (at < size);
    if (decoding.status == Status::kOk && !decoding.stopped) {
        if (!emptyLast) Fault("kOk with no block left", 0, 1);
        decoding.status = decoder.feed(nullptr, 0, true, &Collect, &decoding);
    }
    if (decoder.decodedBytes() != decoding.text)
        Fault("decodedBytes", decoder.decodedBytes(), decoding.text);
    if (decoding.status == Status::kCorrupt) {
        decoding.failedBlockOffset = decoder.failedBlockOffset();
        if (decoding.failedBlockOffset >= size)
            Fault("failed block", decoding.failedBlockOffset, size);
        if (random == nullptr && decoding.failedBlockOffset % kBlock != 0)
            Fault("failed block of the reader's blocks", decoding.failedBlockOffset % kBlock, 0);
    }
    decoder.finish();
    if (decoder.heldBytes() != 0) Fault("held after finish", decoder.heldBytes(), 0);
    return decoding;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Compression formats[] = {Compression::kGzip, Compression::kZstd, Compression::kXz,
                                   Compression::kBzip2};
    const Compression format = formats[data[0] % 4];
    if (!grav::CompressionBuilt(format)) return 0;
    const uint8_t* const file = data + 1;
    const uint64_t fileSize = size - 1;

    Random random{0x9E3779B97F4A7C15u};
    for (size_t i = 0; i < size; ++i) random.state = (random.state ^ data[i]) * 0x100000001B3u;
    if (random.state == 0) random.state = 1;

    static TextDecoder decoder;
    const Decoding whole = Decode(decoder, format, file, fileSize, nullptr);
    const Decoding pieces = Decode(decoder, format, file, fileSize, &random);
    if (whole.stopped || pieces.stopped) return 0;
    if (whole.status != pieces.status)
        Fault("ending in random blocks", static_cast<uint64_t>(pieces.status),
              static_cast<uint64_t>(whole.status));
    if (whole.status == Status::kCorrupt) return 0;
    if (whole.text != pieces.text) Fault("text bytes in random blocks", pieces.text, whole.text);
    if (whole.hash != pieces.hash) Fault("text hash in random blocks", pieces.hash, whole.hash);
    return 0;
}
