// scan/piece_record.h: what the scanner writes down when it scans one piece of the corpus on its
// own, apart from the text before it.
// A piece is a stretch of the corpus (whole small files, or a part of a large one) scanned on a
// thread of its own with an empty window. Only the first words of a piece can join the words
// before it into phrases: the head, which is its words up to the third one or up to its first
// break character, whichever comes first. Everything after the head is exactly what a scan of the
// whole corpus gives there, except the bytes of the scanner's buffer that this piece has not
// written yet. So the scanner records the head's words (to be joined with the window before the
// piece once that is known), and for every later phrase the 32 bytes it handed over and how many
// leading ones of them this piece wrote; the bytes after those are the buffer's bytes at the end
// of the head, which the joining gives. It also records every word of 1..31 letters as one byte
// of its tape (the 64ths of its file passed and whether it made a phrase), from which the console's
// progress lines are drawn once the phrase counts before the piece are known, and its file events.
// Invariants:
//   * phrases[] holds the accepted phrases after the head in scan order; no phrase is accepted
//     within the head (the window starts empty);
//   * tape[] holds one byte per word of 1..31 letters, head words included, in scan order;
//   * bytes [0, valid) of a phrase record (valid >= length + 1) are the whole scan's bytes;
//   * the head lists at most kMaxHeadEvents events: up to three words, each with the last of the
//     overlong words before it, an overlong word after them, and the break that closed it.
#pragma once

#include <cstdint>

namespace grav {

// One accepted phrase after the head.
struct PiecePhrase {
    char bytes[32];  // the scanner's buffer as handed over: phrase, NUL, then older bytes
    uint32_t lines;  // LF bytes of the piece up to the byte that ended the phrase's last word
    uint8_t length;  // 12..31
    uint8_t valid;   // leading bytes of `bytes` this piece wrote: length + 1 .. 32
    uint16_t unused;
};
static_assert(sizeof(PiecePhrase) == 40);

// A tape byte: the 64ths of the file passed where the word ended (0..64), and kTapePhrase when
// the word completed an accepted phrase.
inline constexpr uint8_t kTapePhrase = 0x80;
inline constexpr uint8_t kTapeSixtyFourths = 0x7F;

// What happened in the head, in order.
enum class HeadKind : uint8_t {
    kWord,      // a word of 1..31 letters
    kOverlong,  // a run of 32 letters or more (no word); its first 31 letters reach the buffer
    kBreak,     // a break character: the window empties, the head ends
};

struct HeadEvent {
    HeadKind kind;
    uint8_t length;       // letters kept: 1..31
    uint32_t lines;       // LF bytes of the piece up to the byte that ended it
    uint8_t letters[32];  // folded
};

inline constexpr uint32_t kMaxHeadEvents = 8;

// The words that can still join a later word into a phrase: the last three since the last break
// (fewer when a break came later), oldest first.
struct WindowWords {
    uint32_t count = 0;  // 0..3
    uint8_t lengths[3] = {};
    uint8_t words[3][32] = {};
};

// Where the scanner writes a piece: the caller provides the arrays and their capacity, and sets
// the counts to 0 before the piece's first byte.
struct PieceRecord {
    PiecePhrase* phrases = nullptr;
    uint32_t phraseCapacity = 0;
    uint32_t phraseCount = 0;
    uint64_t phraseBytes = 0;  // the records' lengths added up
    uint8_t* tape = nullptr;
    uint32_t tapeCapacity = 0;
    uint32_t words = 0;     // tape bytes written
    bool overflow = false;  // the arrays were too small: the record is incomplete

    bool headOpen = true;
    uint32_t headEvents = 0;
    HeadEvent head[kMaxHeadEvents];
};

}  // namespace grav
