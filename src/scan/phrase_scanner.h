// scan/phrase_scanner.h: cuts the bytes of the text files into words and four-word phrases.
// A word is a run of ASCII letters folded to lower case; a word of 32 letters or more is dropped.
// Four consecutive words w1..w4 make the phrase w1_w2_w3_w4, kept when it is 12..31 bytes long.
// The window slides by one word, is emptied by . ! ? : ; , and TAB, and runs across files. Every
// accepted phrase raises RunState::phraseCount and goes to the sink (the chosen index). The scanner
// also draws the progress line.
// Invariants:
//   * nothing is allocated while scanning; words and phrases live in fixed 32-byte buffers;
//   * a pending word at the end of a file is completed as if a space followed it.
#pragma once

#include <cstdint>

#include "driver/run_state.h"

namespace grav {

class PhraseScanner {
public:
    PhraseScanner(RunState& run, PhraseSink sink, void* sinkContext);

    // A text file has been opened: a new word starts.
    void startFile();

    // One byte of the file at 0-based `position`; `fileSize` is never 0 here.
    void feedByte(uint8_t c, uint64_t position, uint64_t fileSize);

    // The bytes [position, position + count) of the current file, in order: the same effect as
    // feedByte on each of them.
    void feedBlock(const uint8_t* bytes, uint64_t count, uint64_t position, uint64_t fileSize);

    // After the last byte of a file (also an empty one): completes a pending word and prints the
    // file's final progress line.
    void finishFile(uint64_t fileSize);

    // (The helper that implements this module may add private members and helpers here.)
private:
    RunState& run_;
    PhraseSink sink_;
    void* sinkContext_;
};

}  // namespace grav
