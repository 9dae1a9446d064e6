// scan/window_tail.h: where to start scanning a file so that the window ends as it would after
// the whole file.
// A shard of the file list scans only some of its files, yet must start with the window that a
// run over the whole list has at its first file. That window is made of the words since the last
// break character, and only the last three of them can join a phrase with a later word; files
// before a break, or before three words, cannot matter. FindTailStart reads a file backwards
// from its end, by the scanner's own rules (scan/phrase_scanner.h: words are runs of 1..31
// letters, longer runs are no words and a word never spans two files), until it meets a break
// character or the start of the wanted number of words, and returns the position from which a
// forward scan gives the window the same last words as a scan of the whole file.
// A compressed file (scan/text_decoder.h) cannot be read backwards: it is decoded whole, forwards,
// and its scan starts at 0, with `words` and `hasBreak` those of the end of its text.
// Invariants:
//   * the returned offset is 0, the byte after a break character, or the first letter of a word
//     (a letter after a non-letter), so a scan from it starts between words;
//   * for a plain file, between the offset and the file's end lie no break character and exactly
//   `words` words;
//     `words` reaches `wordsWanted` only when no break was met first.
#pragma once

#include <cstdint>

namespace grav {

struct TailStart {
    uint64_t offset = 0;    // where a forward scan starts
    uint32_t words = 0;     // words from offset to the file's end
    bool hasBreak = false;  // a break character stands just before offset
};

// REQUIRES: wordsWanted >= 1. Ends the run like the scan when `name` cannot be opened ("Can't open
// file") or read ("Can't read file"), exit code 1.
TailStart FindTailStart(const char* name, uint32_t wordsWanted);

}  // namespace grav
