// tests/support/text_lines.h: cutting console text, logs and word lists into lines, and building a
// word list's bytes, for comparing what a run wrote with the lines a test expects. Splitting drops
// the separators and never invents or loses a byte of the lines themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace grav::testsupport {

// Splits `text` at every LF. A piece after the last LF is kept as a last line when not empty, so
// "a\nb" and "a\nb\n" both give {"a", "b"}, "a\n\n" gives {"a", ""} and "" gives {}. A CR stays
// part of its line.
std::vector<std::string> SplitLines(const std::string& text);

// Splits a word list's bytes at every CR LF; a lone CR or LF stays part of its line. A piece after
// the last CR LF comes back as "unterminated:<piece>", so that a comparison with the expected lines
// shows it.
std::vector<std::string> SplitCrLfLines(const std::string& bytes);

// A word list file's bytes: every line followed by CR LF.
std::string CrLfLines(const std::vector<std::string>& lines);

// The path named by the line of `errors` (a run's stderr) that says where a finished list was
// kept, "gravlinder: the word list is kept in PATH" or "... the unsorted word list ..."; empty
// when there is no such line.
std::string KeptListPath(const std::string& errors);

// Line `i` of a text whose every line gives one distinct phrase of letter a and length 12:
// i x `step` mod 26^8 spelt in base 26 as "a" and two letters, then three words of two letters,
// and a full stop ("aqc df gh kz.\n", 14 bytes). A `step` prime to 26 repeats no line below 26^8,
// and scatters the phrases over the trees of their pool.
std::string PoolFillingLine(uint64_t i, uint64_t step);

}  // namespace grav::testsupport
