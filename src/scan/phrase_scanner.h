// scan/phrase_scanner.h: cuts the bytes of the text files into words and four-word phrases.
// A word is a run of ASCII letters folded to lower case; a word of 32 letters or more is dropped.
// Four consecutive words w1..w4 make the phrase w1_w2_w3_w4, kept when it is 12..31 bytes long.
// The window slides by one word, is emptied by . ! ? : ; , and TAB, and runs across files. Every
// accepted phrase raises RunState::phraseCount and goes to the sink (the chosen index). The scanner
// also draws the progress line: at every completed word while phraseCount is a multiple of 2^18,
// and once at the end of each file. It counts the LF bytes it is fed in RunState::lineCount, so
// that a sink which ends the run (a full pool) reports the lines up to the byte that ended the
// word.
// Invariants:
//   * nothing is allocated while scanning; words and phrases live in fixed 32-byte buffers;
//   * a pending word at the end of a file is completed as if a space followed it;
//   * the phrase handed to the sink is built in wordBuffer_ over the current word: its L bytes and
//     the NUL are written, bytes L+1..31 keep what the buffer held before (words and phrases
//     already seen), so the 32 bytes the sink sees depend only on the text scanned so far.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/run_state.h"
#include "scan/piece_record.h"

namespace grav {

inline constexpr uint32_t kMaxWordLetters = 31;
inline constexpr uint32_t kMaxPhraseBytes = 31;
inline constexpr uint32_t kMinPhraseBytes = 12;
inline constexpr uint32_t kWindowWords = 4;
inline constexpr uint64_t kProgressMask = (uint64_t{1} << 18) - 1;  // a line every 2^18 phrases

// Break characters empty the window: TAB ! , . : ; ? (all below 64, so one 64-bit mask holds them).
inline constexpr uint64_t kBreakMask =
    (uint64_t{1} << '\t') | (uint64_t{1} << '!') | (uint64_t{1} << ',') | (uint64_t{1} << '.') |
    (uint64_t{1} << ':') | (uint64_t{1} << ';') | (uint64_t{1} << '?');

inline bool IsBreakByte(uint8_t c) { return c < 64 && ((kBreakMask >> c) & 1) != 0; }

// 'A'..'Z' and 'a'..'z': the bytes words are made of.
inline bool IsLetterByte(uint8_t c) { return static_cast<uint8_t>((c | 0x20) - 'a') < 26; }

class PhraseScanner {
  public:
    PhraseScanner(RunState& run, PhraseSink sink, void* sinkContext);
    // A scanner in piece mode from the start (see setPieceRecord), which never reaches the
    // console: it may run on any thread.
    PhraseScanner(RunState& run, PieceRecord* record);

    // A text file has been opened: a new word starts.
    void startFile();

    // One byte of the file at 0-based `position`; `fileSize` is never 0 here.
    void feedByte(uint8_t c, uint64_t position, uint64_t fileSize);

    // The bytes [position, position + count) of the current file, in order: the same effect as
    // feedByte on each of them.
    void feedBlock(const uint8_t* bytes, uint64_t count, uint64_t position, uint64_t fileSize);

    // Decoded text of a compressed file (scan/text_decoder.h), `count` bytes that came out while
    // the file's bytes up to `blockEnd` were handed to the decoder. A word is placed, for the
    // 64ths of the file passed, at the blockEnd of the run its last letter came out in; the
    // file's size still counts the bytes on disk. Until the next startFile(), feed only these.
    void feedDecoded(const uint8_t* bytes, uint64_t count, uint64_t blockEnd, uint64_t fileSize);

    // After the last byte of a file (also an empty one): completes a pending word and prints the
    // file's final progress line.
    void finishFile(uint64_t fileSize);

    // Priming: from beginPriming() to endPriming() completed words enter the window and nothing
    // else happens: no phrase reaches the sink, no progress line is shown, and phraseCount,
    // lineCount and the spinner are as they were before. A shard of the file list scans the ends
    // of the files before its first one this way, so that it starts with the window that a run
    // over the whole list has there. REQUIRES: not nested; the sink and hooks are not changed
    // in between.
    void beginPriming();
    void endPriming();

    // Where progress lines go (stdout unless a test redirects them). stdout is flushed after a
    // progress line only when it is a terminal, so that redirected runs stay fast.
    void setConsole(std::FILE* console);

    // A sink that holds phrases back (to prefetch their trees) is drained through `drain` before
    // every progress line and before the reader ends the run, so that every figure shown is the
    // figure of the phrases handed over so far.
    void setDrain(PhraseDrain drain, void* context) {
        drain_ = drain;
        drainContext_ = context;
    }
    void drainSink() {
        if (drain_ != nullptr) drain_(drainContext_);
    }

    // A scanner that must show no progress line (it replays a piece's first words) sends them
    // here instead, undrained (hooks that outlive the scanner, or null).
    void setConsoleHooks(const ScanConsoleHooks* hooks) { hooks_ = hooks; }

    // Piece mode (scan/piece_record.h): from here on, phrases and words are written to `record`
    // instead of reaching the sink and the console, and lineCount counts the piece's LF bytes.
    // The head is recorded until three words or a break have passed; nullptr ends piece mode.
    // REQUIRES: the window is empty when it starts (a new scanner).
    void setPieceRecord(PieceRecord* record) { piece_ = record; }

    // The words of the window that can join a later word, and the window made of them (with a
    // buffer of 32 bytes): what joins a piece to the text before it.
    WindowWords windowWords() const;
    void setWindowWords(const WindowWords& words);
    const uint8_t* buffer() const { return wordBuffer_; }
    void setBuffer(const uint8_t* bytes);
    // Piece mode: how many leading buffer bytes were written since the head ended (0 while it
    // is open).
    uint32_t validBytes() const { return piece_ != nullptr && piece_->headOpen ? 0 : valid_; }

    // The progress line as the console shows it.
    static void PrintProgressLine(std::FILE* console, uint32_t spinnerStep, uint64_t phraseCount,
                                  uint64_t distinctCount, uint64_t passed64ths, bool endsFile);

  private:
    template <bool kPiece, bool kDecoded>
    void scanBlock(const uint8_t* bytes, uint64_t count, uint64_t position, uint64_t fileSize);
    // A word of `length` letters ended at block index `end`, file position `filePosition` (or
    // fileSize at a file's end). Its first letter is at block index `start`; a negative `start`
    // means the word began before this block and its first letters are in pending_.
    template <bool kPiece>
    void endWord(uint64_t length, int64_t start, int64_t end, uint64_t filePosition,
                 uint64_t fileSize);
    // A word of 1..31 letters: progress test, window, phrase.
    template <bool kPiece>
    void completeWord(uint32_t length, int64_t start, int64_t end, uint64_t filePosition,
                      uint64_t fileSize);
    // Piece mode: the 64ths of a word's file position, the head events, the end of the head.
    void placeSixtyFourths(uint64_t filePosition, uint64_t fileSize);
    void headWord(const void* word, uint32_t length);
    void recordHead(HeadKind kind, const uint8_t* letters, uint32_t length);
    // A word of `length` letters (32 folded bytes at `word`) whose completion wrote `written`
    // bytes and a NUL to the buffer (the word, or a phrase), accepted or not.
    void pieceWord(const void* word, uint32_t length, uint32_t written, bool accepted,
                   uint64_t filePosition, uint64_t fileSize);
    void closeHead() {
        piece_->headOpen = false;
        valid_ = 0;
    }
    // Writes the first (at most 31) folded letters of the word [start, end) to `out`.
    uint32_t gatherLetters(int64_t start, int64_t end, uint8_t* out) const;
    // A word is still open at the block's end: keep its first 31 letters for the next block.
    void keepPendingLetters(int64_t start, int64_t end);
    // The progress line of a word that ends `passed64ths` of the way through its file.
    void printProgress(uint64_t passed64ths);
    // The progress line, to the hooks or (after a drain) to the console.
    void showProgress(uint64_t passed64ths, bool endsFile);

    RunState& run_;
    PhraseSink sink_;
    void* sinkContext_;
    PhraseDrain drain_ = nullptr;
    void* drainContext_ = nullptr;
    const ScanConsoleHooks* hooks_ = nullptr;
    std::FILE* console_;
    PieceRecord* piece_ = nullptr;
    uint32_t valid_ = 0;
    // Piece mode: the 64ths of the file at positions [sixtyFloor_, sixtyNext_) are sixty_.
    uint64_t sixtyFloor_ = 0;
    uint64_t sixtyNext_ = 0;
    uint64_t sixtySize_ = 0;
    uint8_t sixty_ = 0;

    // What priming set aside, to be put back when it ends.
    struct Primed {
        PhraseSink sink = nullptr;
        void* sinkContext = nullptr;
        const ScanConsoleHooks* hooks = nullptr;
        uint64_t phraseCount = 0;
        uint64_t lineCount = 0;
        uint32_t spinnerStep = 0;
    } primed_;
    bool flushConsole_;

    // The block being fed; blockSerial_ tells a word of this block from one of an earlier block.
    const uint8_t* block_ = nullptr;
    uint64_t blockBytes_ = 0;
    uint64_t blockSerial_ = 0;

    // The file is decoded text: words are placed at decodedBefore_ (the run before this one) or at
    // the run's own blockEnd, not at their byte's position.
    bool decoded_ = false;
    uint64_t decodedBefore_ = 0;

    uint64_t wordLength_ = 0;     // letters of the open word; past 31 it is overlong and dropped
    uint32_t pendingStored_ = 0;  // of them kept in pending_ (at most 31)
    uint32_t windowCount_ = 0;
    uint32_t windowNext_ = 0;  // ring slot the next word goes to; the oldest when windowCount_ is 4
    uint32_t spinnerStep_ = 0;
    uint32_t slotLength_[kWindowWords] = {};
    int64_t slotStart_[kWindowWords] = {};    // block index of the word's first letter, or < 0
    uint64_t slotSerial_[kWindowWords] = {};  // blockSerial_ when the word ended
    alignas(16) uint8_t wordBuffer_[kMaxPhraseBytes + 1] = {};
    alignas(16) uint8_t window_[kWindowWords][kMaxWordLetters + 1] = {};  // word, NUL or junk
    uint8_t pending_[kMaxWordLetters] = {};
};

static_assert(kMaxWordLetters + 1 == 32 && kMaxPhraseBytes + 1 == 32);

}  // namespace grav
