#include "scan/phrase_scanner.h"

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstring>

#include "util/console.h"
#include "util/number_text.h"

namespace grav {

namespace {

const char* const kSpinner[4] = {"|", "/", "-", "\\"};

inline bool IsBreak(uint8_t c) { return IsBreakByte(c); }

// 'A'..'Z' -> 'a'..'z' and 'a'..'z' unchanged; no other byte lands in 'a'..'z' after the fold.
inline uint8_t Fold(uint8_t c) { return static_cast<uint8_t>(c | 0x20); }
inline bool IsLetterFolded(uint8_t folded) { return static_cast<uint8_t>(folded - 'a') < 26; }

// Sixteen bytes as one vector (a GNU extension: SSE2 on x86-64, NEON on ARM). Words and phrases
// are merged into wordBuffer_ 32 bytes at a time under a mask of their positions, so that the
// buffer is only ever written and read whole and no store has to be waited for byte by byte.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Mask16 = int8_t __attribute__((vector_size(16)));  // what a lane comparison yields

struct Bytes32 {
    Bytes16 low, high;
};

constexpr Bytes16 kIndexLow = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr Bytes16 kIndexHigh = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

inline Bytes32 Load32(const void* bytes) {
    Bytes32 v;
    std::memcpy(&v.low, bytes, sizeof v.low);
    std::memcpy(&v.high, static_cast<const uint8_t*>(bytes) + sizeof v.low, sizeof v.high);
    return v;
}

inline void Store32(void* bytes, const Bytes32& v) {
    std::memcpy(bytes, &v.low, sizeof v.low);
    std::memcpy(static_cast<uint8_t*>(bytes) + sizeof v.low, &v.high, sizeof v.high);
}

inline Bytes16 Splat(uint8_t value) { return Bytes16{} + value; }

// `a` in the lanes where `take` is set, `b` elsewhere.
inline Bytes16 Select(Mask16 take, Bytes16 a, Bytes16 b) {
    const Bytes16 mask = std::bit_cast<Bytes16>(take);
    return (a & mask) | (b & ~mask);
}

// Letters folded to lower case; with `underscores`, every other byte becomes '_'.
inline Bytes16 FoldLane(Bytes16 v, bool underscores) {
    const Bytes16 folded = v | Splat(0x20);
    if (!underscores) return folded;
    return Select(folded - Splat('a') < Splat(26), folded, Splat('_'));
}

inline Bytes32 FoldText(const Bytes32& v, bool underscores) {
    return {FoldLane(v.low, underscores), FoldLane(v.high, underscores)};
}

// What writing `length` bytes of `text` and a NUL over `old` leaves: text in 0..length-1, 0 at
// length, old after it.
inline Bytes32 Overlay(const Bytes32& text, const Bytes32& old, uint32_t length) {
    const Bytes16 n = Splat(static_cast<uint8_t>(length));
    return {Select(kIndexLow < n, text.low, Select(kIndexLow > n, old.low, Bytes16{})),
            Select(kIndexHigh < n, text.high, Select(kIndexHigh > n, old.high, Bytes16{}))};
}

// While priming: phrases go nowhere and progress lines are not shown.
void DropPhrase(void*, const char*, uint32_t) {}
void DropProgressLine(void*, uint32_t, uint64_t, uint64_t, bool) {}
const ScanConsoleHooks kSilentHooks{&DropProgressLine, nullptr};

}  // namespace

PhraseScanner::PhraseScanner(RunState& run, PhraseSink sink, void* sinkContext)
    : run_(run), sink_(sink), sinkContext_(sinkContext), console_(nullptr), flushConsole_(false) {
    setConsole(stdout);
}

PhraseScanner::PhraseScanner(RunState& run, PieceRecord* record)
    : run_(run), sink_(nullptr), sinkContext_(nullptr), console_(nullptr), flushConsole_(false) {
    piece_ = record;
}

void PhraseScanner::setConsole(std::FILE* console) {
    console_ = console;
    flushConsole_ = console == stdout ? ConsoleIsTerminal() : isatty(fileno(console)) != 0;
}

void PhraseScanner::beginPriming() {
    primed_ = Primed{sink_, sinkContext_, hooks_, run_.phraseCount, run_.lineCount, spinnerStep_};
    sink_ = &DropPhrase;
    sinkContext_ = nullptr;
    hooks_ = &kSilentHooks;
}

void PhraseScanner::endPriming() {
    sink_ = primed_.sink;
    sinkContext_ = primed_.sinkContext;
    hooks_ = primed_.hooks;
    run_.phraseCount = primed_.phraseCount;
    run_.lineCount = primed_.lineCount;
    spinnerStep_ = primed_.spinnerStep;
}

void PhraseScanner::startFile() {
    wordLength_ = 0;
    pendingStored_ = 0;
    decoded_ = false;
}

void PhraseScanner::feedByte(uint8_t c, uint64_t position, uint64_t fileSize) {
    feedBlock(&c, 1, position, fileSize);
}

// Called for every byte of the corpus. A letter costs the fold and one range test, and no store:
// a word is not copied as it grows but taken from the block when it ends (from index
// `wordStart`); only a word still open at the block's end is kept aside in pending_. Where SSE2
// is there, the fold and the range test are made for 32 bytes at once and only the non-letters
// are visited, lowest first, so that a word costs one step however long it is.
// Piece mode, after each word of 1..31 letters: its tape byte, its phrase record, and while the
// head is open the head's event. Inline: it runs once a word.
inline __attribute__((always_inline)) void PhraseScanner::pieceWord(const void* word,
                                                                    uint32_t length,
                                                                    uint32_t written, bool accepted,
                                                                    uint64_t filePosition,
                                                                    uint64_t fileSize) {
    PieceRecord& piece = *piece_;
    if (valid_ < written + 1) valid_ = written + 1;
    if (fileSize != sixtySize_ || filePosition < sixtyFloor_ || filePosition >= sixtyNext_)
        [[unlikely]]
        placeSixtyFourths(filePosition, fileSize);
    if (piece.words == piece.tapeCapacity) [[unlikely]] {
        piece.overflow = true;
        return;
    }
    piece.tape[piece.words++] = static_cast<uint8_t>(sixty_ | (accepted ? kTapePhrase : 0));
    if (accepted) {
        if (piece.phraseCount == piece.phraseCapacity) [[unlikely]] {
            piece.overflow = true;
            return;
        }
        PiecePhrase& record = piece.phrases[piece.phraseCount++];
        std::memcpy(record.bytes, wordBuffer_, sizeof record.bytes);
        record.lines = static_cast<uint32_t>(run_.lineCount);
        record.length = static_cast<uint8_t>(written);
        record.valid = static_cast<uint8_t>(valid_);
        piece.phraseBytes += written;
        return;
    }
    if (piece.headOpen) [[unlikely]]
        headWord(word, length);
}

void PhraseScanner::headWord(const void* word, uint32_t length) {
    alignas(16) uint8_t letters[32];
    std::memcpy(letters, word, sizeof letters);
    recordHead(HeadKind::kWord, letters, length);
    // Three words: the window no longer reaches before the piece.
    if (windowCount_ == 3) closeHead();
}

void PhraseScanner::feedBlock(const uint8_t* bytes, uint64_t count, uint64_t position,
                              uint64_t fileSize) {
    if (piece_ != nullptr) {
        scanBlock<true, false>(bytes, count, position, fileSize);
    } else {
        scanBlock<false, false>(bytes, count, position, fileSize);
    }
}

void PhraseScanner::feedDecoded(const uint8_t* bytes, uint64_t count, uint64_t blockEnd,
                                uint64_t fileSize) {
    if (!decoded_) decodedBefore_ = blockEnd;
    decoded_ = true;
    if (piece_ != nullptr) {
        scanBlock<true, true>(bytes, count, blockEnd, fileSize);
    } else {
        scanBlock<false, true>(bytes, count, blockEnd, fileSize);
    }
    decodedBefore_ = blockEnd;
}

// kDecoded: decoded text, whose words are placed at the end of the compressed block they came out
// of (`position` is that end) rather than at their bytes; a template argument, so that the scan
// of plain text pays nothing for it.
template <bool kPiece, bool kDecoded>
void PhraseScanner::scanBlock(const uint8_t* bytes, uint64_t count, uint64_t position,
                              uint64_t fileSize) {
    block_ = bytes;
    blockBytes_ = count;
    ++blockSerial_;
    // A word carried over from the previous block started wordLength_ letters before this one.
    int64_t wordStart = -static_cast<int64_t>(wordLength_);
    uint64_t lineFeeds = 0;  // not yet added to run_.lineCount

    // The byte at `at` is a non-letter: it ends the open word, if any, and may empty the window.
    auto takeNonLetter = [&](uint64_t at) {
        const uint8_t c = bytes[at];
        lineFeeds += c == '\n';
        const int64_t end = static_cast<int64_t>(at);
        if (end != wordStart) {
            // The sink may end the run and report the counters: they must be exact here.
            run_.lineCount += lineFeeds;
            lineFeeds = 0;
            // Decoded text: the word is placed at the end of the compressed block its last
            // letter came out of, which is the run before this one when the word began there.
            uint64_t wordAt = position + at;
            if constexpr (kDecoded) wordAt = end == 0 && wordStart < 0 ? decodedBefore_ : position;
            endWord<kPiece>(static_cast<uint64_t>(end - wordStart), wordStart, end, wordAt,
                            fileSize);
        }
        if (IsBreak(c)) {
            windowCount_ = 0;
            if constexpr (kPiece) {
                if (piece_->headOpen) {
                    recordHead(HeadKind::kBreak, nullptr, 0);
                    closeHead();
                }
            }
        }
        wordStart = end + 1;
    };

    uint64_t i = 0;
#if defined(__SSE2__)
    const __m128i caseBit = _mm_set1_epi8(0x20);
    // folded + (0x80 - 'a') puts 'a'..'z' at the bottom of the signed range: -128..-103.
    const __m128i toSigned = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
    const __m128i pastZ = _mm_set1_epi8(static_cast<char>(-128 + 26));
    for (; i + 32 <= count; i += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16));
        const __m128i lowLetters =
            _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(low, caseBit), toSigned), pastZ);
        const __m128i highLetters =
            _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(high, caseBit), toSigned), pastZ);
        uint32_t nonLetters = ~(static_cast<uint32_t>(_mm_movemask_epi8(lowLetters)) |
                                (static_cast<uint32_t>(_mm_movemask_epi8(highLetters)) << 16));
        while (nonLetters != 0) {
            takeNonLetter(i + static_cast<uint64_t>(std::countr_zero(nonLetters)));
            nonLetters &= nonLetters - 1;
        }
    }
#endif
    for (; i < count; ++i) {
        if (!IsLetterFolded(Fold(bytes[i]))) takeNonLetter(i);
    }
    run_.lineCount += lineFeeds;

    const int64_t end = static_cast<int64_t>(count);
    if (end != wordStart) {
        keepPendingLetters(wordStart, end);
        wordLength_ = static_cast<uint64_t>(end - wordStart);
    } else {
        wordLength_ = 0;
        pendingStored_ = 0;
    }
}

void PhraseScanner::finishFile(uint64_t fileSize) {
    block_ = nullptr;
    blockBytes_ = 0;
    ++blockSerial_;
    // A file that ends in a letter still has its last word: it ends as if a space followed.
    if (wordLength_ > 0) {
        const auto length = static_cast<int64_t>(wordLength_);
        const uint64_t wordAt = decoded_ ? decodedBefore_ : fileSize;
        if (piece_ != nullptr) {
            endWord<true>(wordLength_, -length, 0, wordAt, fileSize);
        } else {
            endWord<false>(wordLength_, -length, 0, wordAt, fileSize);
        }
    }
    wordLength_ = 0;
    pendingStored_ = 0;
    // A piece's file end line is drawn from its record, once the counts before it are known.
    if (piece_ == nullptr) showProgress(64, true);
}

WindowWords PhraseScanner::windowWords() const {
    WindowWords words;
    words.count = windowCount_ < 3 ? windowCount_ : 3;
    for (uint32_t k = 0; k < words.count; ++k) {
        const uint32_t slot = (windowNext_ + kWindowWords - words.count + k) & (kWindowWords - 1);
        words.lengths[k] = static_cast<uint8_t>(slotLength_[slot]);
        std::memcpy(words.words[k], window_[slot], sizeof words.words[k]);
    }
    return words;
}

void PhraseScanner::setWindowWords(const WindowWords& words) {
    windowCount_ = words.count;
    windowNext_ = words.count & (kWindowWords - 1);
    for (uint32_t k = 0; k < kWindowWords; ++k) {
        // Not taken from any block: a phrase over them is assembled from the slots.
        slotStart_[k] = -1;
        slotSerial_[k] = 0;
        slotLength_[k] = k < words.count ? words.lengths[k] : 0;
        if (k < words.count) std::memcpy(window_[k], words.words[k], sizeof window_[k]);
    }
}

void PhraseScanner::setBuffer(const uint8_t* bytes) {
    std::memcpy(wordBuffer_, bytes, sizeof wordBuffer_);
}

void PhraseScanner::placeSixtyFourths(uint64_t filePosition, uint64_t fileSize) {
    // The 64ths change at most 64 times a file: the bounds of the current one are worked out
    // once, and each word costs two comparisons.
    __extension__ typedef unsigned __int128 Wide;
    sixtySize_ = fileSize;
    sixty_ = static_cast<uint8_t>(filePosition * 64 / fileSize);  // as the console line has it
    auto firstAt = [fileSize](uint64_t sixtyFourth) {
        return static_cast<uint64_t>((Wide{sixtyFourth} * fileSize + 63) / 64);
    };
    sixtyFloor_ = firstAt(sixty_);
    sixtyNext_ = sixty_ >= 64 ? UINT64_MAX : firstAt(sixty_ + 1u);
}

void PhraseScanner::recordHead(HeadKind kind, const uint8_t* letters, uint32_t length) {
    PieceRecord& piece = *piece_;
    // Of overlong words in a row only the last one's letters stay in the buffer.
    if (kind == HeadKind::kOverlong && piece.headEvents > 0 &&
        piece.head[piece.headEvents - 1].kind == HeadKind::kOverlong)
        --piece.headEvents;
    HeadEvent& event = piece.head[piece.headEvents++];
    event.kind = kind;
    event.length = static_cast<uint8_t>(length);
    event.lines = static_cast<uint32_t>(run_.lineCount);
    if (letters != nullptr) std::memcpy(event.letters, letters, sizeof event.letters);
}

void PhraseScanner::PrintProgressLine(std::FILE* console, uint32_t spinnerStep,
                                      uint64_t phraseCount, uint64_t distinctCount,
                                      uint64_t passed64ths, bool endsFile) {
    NumberText phrases, distinct;
    NoteScanPassed(passed64ths, phraseCount);
    std::fprintf(console, "%s; Word count: %s of them %s distinct; Done: %lu/64%c",
                 kSpinner[spinnerStep % 4], FormatGrouped(phraseCount, phrases, 10),
                 FormatGrouped(distinctCount, distinct, 10),
                 static_cast<unsigned long>(passed64ths), endsFile ? '\n' : '\r');
}

void PhraseScanner::showProgress(uint64_t passed64ths, bool endsFile) {
    if (hooks_ != nullptr && hooks_->progressLine != nullptr) {
        hooks_->progressLine(hooks_->context, spinnerStep_, run_.phraseCount, passed64ths,
                             endsFile);
        ++spinnerStep_;
        return;
    }
    drainSink();
    PrintProgressLine(console_, spinnerStep_, run_.phraseCount, run_.index.distinctCount,
                      passed64ths, endsFile);
    ++spinnerStep_;
    if (flushConsole_) std::fflush(console_);
    ProgressTick();
}

uint32_t PhraseScanner::gatherLetters(int64_t start, int64_t end, uint8_t* out) const {
    uint32_t stored = 0;
    if (start < 0) {
        stored = pendingStored_;
        std::memcpy(out, pending_, stored);
        start = 0;
    }
    for (int64_t k = start; k < end && stored < kMaxWordLetters; ++k)
        out[stored++] = Fold(block_[k]);
    return stored;
}

void PhraseScanner::keepPendingLetters(int64_t start, int64_t end) {
    alignas(16) uint8_t letters[kMaxWordLetters + 1];
    pendingStored_ = gatherLetters(start, end, letters);
    std::memcpy(pending_, letters, pendingStored_);
}

template <bool kPiece>
void PhraseScanner::endWord(uint64_t length, int64_t start, int64_t end, uint64_t filePosition,
                            uint64_t fileSize) {
    if (length <= kMaxWordLetters) [[likely]] {
        completeWord<kPiece>(static_cast<uint32_t>(length), start, end, filePosition, fileSize);
        return;
    }
    // An overlong word is dropped, but its first 31 letters did reach wordBuffer_[0..30].
    uint8_t letters[kMaxWordLetters + 1] = {};
    gatherLetters(start, end, letters);
    std::memcpy(wordBuffer_, letters, kMaxWordLetters);
    if constexpr (kPiece) {
        if (piece_->headOpen) {
            recordHead(HeadKind::kOverlong, letters, kMaxWordLetters);
        } else if (valid_ < kMaxWordLetters) {
            valid_ = kMaxWordLetters;
        }
    }
}

template <bool kPiece>
void PhraseScanner::completeWord(uint32_t length, int64_t start, int64_t end, uint64_t filePosition,
                                 uint64_t fileSize) {
    if constexpr (!kPiece) {
        if ((run_.phraseCount & kProgressMask) == 0) printProgress(filePosition * 64 / fileSize);
    }

    // The word's letters, folded; the bytes after them are junk that no reader looks at.
    Bytes32 word;
    if (start >= 0 && static_cast<uint64_t>(start) + 32 <= blockBytes_) [[likely]] {
        word = FoldText(Load32(block_ + start), false);
    } else {
        alignas(16) uint8_t letters[32] = {};
        gatherLetters(start, end, letters);
        word = Load32(letters);
    }

    const uint32_t slot = windowNext_;
    Store32(window_[slot], word);
    slotLength_[slot] = length;
    slotStart_[slot] = start;
    slotSerial_[slot] = blockSerial_;
    windowNext_ = (slot + 1) & (kWindowWords - 1);
    if (windowCount_ < kWindowWords) ++windowCount_;

    uint32_t phraseLength = kMaxPhraseBytes + 1;
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    if (windowCount_ == kWindowWords) {
        // The oldest word sits in the slot the next word will take.
        s0 = windowNext_;
        s1 = (s0 + 1) & 3;
        s2 = (s0 + 2) & 3;
        s3 = (s0 + 3) & 3;
        phraseLength = slotLength_[s0] + slotLength_[s1] + slotLength_[s2] + slotLength_[s3] + 3;
    }
    const Bytes32 old = Load32(wordBuffer_);
    if (phraseLength > kMaxPhraseBytes) {
        Store32(wordBuffer_, Overlay(word, old, length));  // the word and its NUL, as stored
        if constexpr (kPiece) pieceWord(&word, length, length, false, filePosition, fileSize);
        return;
    }

    // The phrase is written over the word (which it covers entirely, being longer). When the
    // four words stand in this block one separator byte apart, the phrase is those bytes with
    // the separators turned into '_'; otherwise it is assembled from the window's slots.
    Bytes32 phrase;
    const int64_t first = slotStart_[s0];
    if (slotSerial_[s0] == blockSerial_ && first >= 0 &&
        end - first == static_cast<int64_t>(phraseLength) &&
        static_cast<uint64_t>(first) + 32 <= blockBytes_) [[likely]] {
        phrase = FoldText(Load32(block_ + first), true);
    } else {
        alignas(16) uint8_t built[2 * 32];
        uint8_t* out = built;
        std::memcpy(out, window_[s0], 32);
        out += slotLength_[s0];
        *out++ = '_';
        std::memcpy(out, window_[s1], 32);
        out += slotLength_[s1];
        *out++ = '_';
        std::memcpy(out, window_[s2], 32);
        out += slotLength_[s2];
        *out++ = '_';
        std::memcpy(out, window_[s3], 32);  // out + 32 <= built + 63, as L <= 31
        phrase = Load32(built);
    }
    Store32(wordBuffer_, Overlay(phrase, old, phraseLength));

    const bool accepted = phraseLength >= kMinPhraseBytes;
    if constexpr (kPiece) {
        if (accepted) ++run_.phraseCount;
        pieceWord(&word, length, phraseLength, accepted, filePosition, fileSize);
        return;
    }
    if (!accepted) return;
    ++run_.phraseCount;
    sink_(sinkContext_, reinterpret_cast<const char*>(wordBuffer_), phraseLength);
}

void PhraseScanner::printProgress(uint64_t passed64ths) { showProgress(passed64ths, false); }

}  // namespace grav
