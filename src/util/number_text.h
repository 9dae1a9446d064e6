// util/number_text.h: the text of every count, size and rate the program shows.
// Three operations that write into a caller's buffer of at least kNumberTextBytes bytes and never
// allocate or keep state:
//   * UIntToText: digits of a 64-bit value in a radix (2..36), most significant first, NUL-ended;
//   * FormatGrouped: decimal with a comma between groups of three digits; the text always ends at
//     buffer[26] (the NUL) and starts somewhere in buffer[0..25];
//   * FormatGroupedFixed: exactly 26 characters, DD,DDD,DDD,DDD,DDD,DDD,DDD zero-padded, NUL at
//     buffer[26]; callers print its last two (Last2) or last five (Last5) characters.
// A result stays valid until its buffer is used again.
#pragma once

#include <cstdint>

namespace grav {

inline constexpr int kNumberTextBytes = 27;
using NumberText = char[kNumberTextBytes];

// Writes the digits of `value` (read as signed 64-bit with a leading "-" when `negative` is set)
// at the start of `buffer`. Returns `buffer`.
char* UIntToText(uint64_t value, char* buffer, uint32_t radix, bool negative);

// Returns the first character of the grouped text inside `buffer`.
char* FormatGrouped(uint64_t value, char* buffer, uint32_t radix);

// Returns `buffer`, which holds the 26-character field.
char* FormatGroupedFixed(uint64_t value, char* buffer, uint32_t radix);

// The two views of the fixed field: value mod 100 as "DD", value mod 10,000 as "D,DDD".
inline const char* Last2(const char* fixedField) { return fixedField + 24; }
inline const char* Last5(const char* fixedField) { return fixedField + 21; }

}  // namespace grav
