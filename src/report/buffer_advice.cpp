#include "report/buffer_advice.h"

#include <cstdarg>
#include <cstdio>

namespace grav {

namespace {

// Products of a byte count and a text size need up to 128 bits.
__extension__ using Wide = unsigned __int128;

// Far beyond any BufferSize in bytes, and far enough below 2^128 that a capped figure can be
// multiplied by 31 or summed a thousand times without wrapping.
constexpr Wide kWideCap = Wide{1} << 100;

// The estimate is raised by a quarter; and up to twice that before a tenth of the text is read,
// when what was read says little of the rest (the first files of a corpus often repeat each
// other far more than the later ones do).
constexpr uint32_t kMarginNumerator = 5;
constexpr uint32_t kMarginDenominator = 4;
constexpr uint32_t kEarlyShareTenThousandths = 1000;

constexpr uint64_t kMinAdviceKb = 1024;
constexpr uint64_t kMaxAdviceKb = INT32_MAX;  // the largest BufferSize the command line takes

constexpr uint64_t kGibBytes = uint64_t{1} << 30;

Wide Capped(Wide value) { return value < kWideCap ? value : kWideCap; }

uint64_t Saturated(Wide value) {
    return value < UINT64_MAX ? static_cast<uint64_t>(value) : UINT64_MAX;
}

Wide CeilDiv(Wide a, Wide b) { return a / b + (a % b != 0 ? 1 : 0); }

// `bytes` filled by `scanned` bytes of text, scaled to `total` bytes of text and raised by the
// margin, rounded up. REQUIRES: 0 < scanned <= total.
Wide ScaleUp(uint64_t bytes, uint64_t scanned, uint64_t total) {
    // (2^64 - 1)^2 leaves room below 2^128 for the rounding term.
    const Wide scaled = Capped(CeilDiv(Wide{bytes} * total, scanned));
    // Ten-thousandths of the text read, and the early factor in thousandths: 2 at none read,
    // falling to 1 at a tenth.
    const Wide read = Wide{scanned} * 10000 / total;
    const Wide early = read >= kEarlyShareTenThousandths ? 1000 : 2000 - read;
    return CeilDiv(scaled * kMarginNumerator * early, Wide{kMarginDenominator} * 1000);
}

// Up to two significant digits, rounding up: 38,213 -> 39,000; 38,000 stays.
Wide RoundUpTwoDigits(Wide value) {
    Wide unit = 1;
    while (value / unit >= 100) unit *= 10;
    return CeilDiv(value, unit) * unit;
}

// The most text the estimate may count: a file that grew while it was read counts as read whole.
uint64_t ScannedPart(uint64_t scannedBytes, uint64_t totalBytes) {
    return scannedBytes < totalBytes ? scannedBytes : totalBytes;
}

uint32_t PercentOf(uint64_t scannedBytes, uint64_t totalBytes) {
    if (totalBytes == 0) return 0;
    return static_cast<uint32_t>(Wide{ScannedPart(scannedBytes, totalBytes)} * 100 / totalBytes);
}

// The used bytes of the fullest pool of `length`: highWater, or a pool's nextFree where a shared
// arena has not brought highWater up to date.
uint64_t FullestOf(const PoolArena& arena, uint32_t length) {
    uint64_t fullest = arena.highWater[length];
    for (uint32_t letter = 0; letter < kLetters; ++letter) {
        const uint64_t used = arena.nextFree[PoolArena::poolOf(letter, length)];
        if (used > fullest) fullest = used;
    }
    return fullest;
}

uint64_t NodeBytesOf(uint64_t usedBytes) {
    return usedBytes > kRootTableBytes ? usedBytes - kRootTableBytes : 0;
}

// The advice the log's per-length table prints for this fill (RunLog::writeLengthTable), with
// its quirk kept: the advice becomes q + 1 only when it is below q.
uint64_t LengthTableAdviceKb(const PoolArena& arena) {
    uint64_t advice = 0;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length) {
        const uint64_t usedKb = FullestOf(arena, length) / 1024 + 1;
        const uint64_t nextKb = usedKb * kMaxPhraseLength / kLengthWeight[length];
        if (advice < nextKb) advice = nextKb + 1;
    }
    return advice;
}

// The smallest BufferSize whose pools of `length` hold a root table and `nodeBytes`: a pool is
// floor(weight * KB * 1024 / 31) bytes and its last byte is never used.
Wide PoolBufferKb(uint32_t length, Wide nodeBytes) {
    const Wide poolBytes = kRootTableBytes + nodeBytes + 1;
    return CeilDiv(poolBytes * kMaxPhraseLength, Wide{kLengthWeight[length]} * 1024);
}

// M before it is clamped: the estimate rounded up, then raised to the smallest advice and to the
// advice the log gives for the fill so far.
Wide AdvisedKb(Wide estimateKb, uint64_t fillFloorKb) {
    Wide kb = RoundUpTwoDigits(Capped(estimateKb));
    if (kb < kMinAdviceKb) kb = kMinAdviceKb;
    if (kb < fillFloorKb) kb = fillFloorKb;
    return kb;
}

// M clamped to what the command line takes; then whether it fits and the shards it takes when it
// does not. `needBytes` and `haveBytes` are set already.
// `limitKb`: the largest BufferSize the method can run with; M above it does not fit.
void Settle(BufferAdvice& advice, Wide kb, uint64_t limitKb = kMaxAdviceKb) {
    const bool clamped = kb > kMaxAdviceKb;
    advice.tryKb = clamped ? kMaxAdviceKb : static_cast<uint64_t>(kb);
    advice.fits = !clamped && kb <= limitKb && advice.needBytes <= advice.haveBytes;
    if (advice.fits) return;
    // Shards share the text, so each needs about its share of the bytes; half again for margin.
    const uint64_t have = advice.haveBytes > 0 ? advice.haveBytes : 1;
    Wide shards = CeilDiv(Wide{advice.needBytes} * 3, Wide{have} * 2);
    if (shards < 2) shards = 2;
    advice.shards = shards < UINT32_MAX ? static_cast<uint32_t>(shards) : UINT32_MAX;
}

// A bounded writer over the caller's buffer: text that does not fit is cut, and the buffer
// always ends in a NUL.
class LineWriter {
  public:
    LineWriter(char* out, size_t capacity) : out_(out), capacity_(capacity) {
        if (capacity_ > 0) out_[0] = '\0';
    }

    __attribute__((format(printf, 2, 3))) void append(const char* format, ...) {
        if (length_ + 1 >= capacity_) return;
        va_list arguments;
        va_start(arguments, format);
        const int wanted = std::vsnprintf(out_ + length_, capacity_ - length_, format, arguments);
        va_end(arguments);
        if (wanted < 0) {
            out_[length_] = '\0';
            return;
        }
        const size_t room = capacity_ - length_ - 1;
        length_ += static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room;
    }

    size_t length() const { return length_; }

  private:
    char* out_;
    size_t capacity_;
    size_t length_ = 0;
};

// Room for the largest figure, 17,179,869,184 GiB, and its NUL.
constexpr size_t kGibTextBytes = 24;

// `bytes` in GiB: tenths below 10, whole from 10 on; rounded up or down.
const char* FormatGib(uint64_t bytes, bool roundUp, char (&text)[kGibTextBytes]) {
    const Wide tenths =
        roundUp ? CeilDiv(Wide{bytes} * 10, kGibBytes) : Wide{bytes} * 10 / kGibBytes;
    if (tenths < 100) {
        const auto t = static_cast<unsigned>(tenths);
        std::snprintf(text, sizeof text, "%u.%u", t / 10, t % 10);
    } else {
        const uint64_t whole = roundUp ? Saturated(CeilDiv(bytes, kGibBytes)) : bytes / kGibBytes;
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(whole));
    }
    return text;
}

void AppendTail(LineWriter& line, const BufferAdvice& advice, bool external) {
    const auto kb = static_cast<unsigned long>(advice.tryKb);
    if (advice.fits) {
        line.append("try BufferSize %lu", kb);
        return;
    }
    char need[kGibTextBytes];
    char have[kGibTextBytes];
    if (external)
        line.append(
            "BufferSize %lu needs about %s GB, more than the %s GB here: use gravlinder-parallel -n %u",
            kb, FormatGib(advice.needBytes, true, need), FormatGib(advice.haveBytes, false, have),
            advice.shards);
    else
        line.append(
            "BufferSize %lu needs about %s GB, more than the %s GB here: use method Z or gravlinder-parallel -n %u",
            kb, FormatGib(advice.needBytes, true, need), FormatGib(advice.haveBytes, false, have),
            advice.shards);
}

size_t FinishLine(LineWriter& line, const BufferAdvice& advice, bool external) {
    if (advice.known) {
        line.append("; ");
        AppendTail(line, advice, external);
    }
    return line.length();
}

}  // namespace

BufferAdvice AdviseInMemory(const PoolArena& arena, uint64_t scannedBytes, uint64_t totalBytes,
                            uint64_t roomBytes) {
    BufferAdvice advice;
    advice.percent = PercentOf(scannedBytes, totalBytes);
    if (scannedBytes == 0 || totalBytes == 0) return advice;
    const uint64_t scanned = ScannedPart(scannedBytes, totalBytes);
    advice.known = true;

    Wide estimateKb = 0;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length) {
        const Wide nodes = ScaleUp(NodeBytesOf(FullestOf(arena, length)), scanned, totalBytes);
        const Wide kb = PoolBufferKb(length, nodes);
        if (kb > estimateKb) estimateKb = kb;
    }

    uint64_t nodeBytes = 0;  // of all pools; saturates, which no arena of 32-bit links reaches
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint64_t bytes = NodeBytesOf(arena.nextFree[pool]);
        nodeBytes = bytes <= UINT64_MAX - nodeBytes ? nodeBytes + bytes : UINT64_MAX;
    }
    advice.needBytes = Saturated(ScaleUp(nodeBytes, scanned, totalBytes) + kRootTablesBytes);
    advice.haveBytes = roomBytes;
    // Above the BufferSize whose largest pools 32-bit links still reach, methods X and Y cannot
    // run at all: the advice is then the other ways.
    uint32_t heaviest = 0;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        if (kLengthWeight[length] > heaviest) heaviest = kLengthWeight[length];
    const uint64_t addressableKb =
        (uint64_t{1} << 32) * kMaxPhraseLength / (uint64_t{heaviest} * 1024);
    Settle(advice, AdvisedKb(estimateKb, LengthTableAdviceKb(arena)),
           addressableKb < kMaxAdviceKb ? addressableKb : kMaxAdviceKb);
    return advice;
}

void MarkMemoryShort(BufferAdvice& advice, uint64_t shortBytes) {
    if (!advice.known) return;
    const uint64_t least = advice.haveBytes + shortBytes;
    if (least > advice.needBytes) advice.needBytes = least < advice.haveBytes ? UINT64_MAX : least;
    Settle(advice, advice.tryKb, 0);
}

BufferAdvice AdviseExternal(uint64_t swapNextFree, uint64_t /*swapBytes*/, uint64_t scannedBytes,
                            uint64_t totalBytes, uint64_t diskBytes) {
    BufferAdvice advice;
    advice.percent = PercentOf(scannedBytes, totalBytes);
    if (scannedBytes == 0 || totalBytes == 0) return advice;
    const uint64_t scanned = ScannedPart(scannedBytes, totalBytes);
    advice.known = true;

    // The swap file's layout (extindex/swap_file.h): nodes from offset 14, and a node is handed
    // out only while more than 88 bytes remain, so the file of BufferSize M holds n node bytes
    // when M * 1024 > n + 88.
    constexpr uint64_t kHeader = 14;
    constexpr uint64_t kNodeBytes = 88;
    const uint64_t nodeBytes = swapNextFree > kHeader ? swapNextFree - kHeader : 0;
    const Wide nodes = ScaleUp(nodeBytes, scanned, totalBytes);
    const Wide estimateKb = (nodes + kNodeBytes) / 1024 + 1;
    // The advice of the log's closing lines for this fill: (nextFree + 1) div 1024 + 1.
    const uint64_t fillFloorKb = Saturated((Wide{swapNextFree} + 1) / 1024 + 1);

    // The disk a run of the estimate claims, from M before it is clamped: the whole run's need.
    const Wide kb = AdvisedKb(estimateKb, fillFloorKb);
    advice.needBytes = Saturated(kb * 1024 + kHeader);
    advice.haveBytes = diskBytes;
    Settle(advice, kb);
    return advice;
}

size_t FormatPoolFullAdvice(const BufferAdvice& advice, char letter, uint32_t length, char* out,
                            size_t capacity) {
    LineWriter line(out, capacity);
    line.append("the index is full after %u%% of the text (pool '%c', length %u)", advice.percent,
                letter, length);
    return FinishLine(line, advice, false);
}

size_t FormatSwapFullAdvice(const BufferAdvice& advice, char* out, size_t capacity) {
    LineWriter line(out, capacity);
    line.append("the swap file is full after %u%% of the text", advice.percent);
    return FinishLine(line, advice, true);
}

size_t FormatMemoryFullAdvice(const BufferAdvice& advice, char* out, size_t capacity) {
    LineWriter line(out, capacity);
    line.append("the memory is full after %u%% of the text", advice.percent);
    return FinishLine(line, advice, false);
}

size_t FormatAdviceTail(const BufferAdvice& advice, bool external, char* out, size_t capacity) {
    LineWriter line(out, capacity);
    if (advice.known) AppendTail(line, advice, external);
    return line.length();
}

}  // namespace grav
