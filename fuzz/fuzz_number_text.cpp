// Fuzz target: the three number formats against texts built another way (std::to_chars plus
// hand-placed commas). Input: 8 bytes of value, then one byte that picks the radix.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/number_text.h"

namespace {

std::string Digits(uint64_t value, int radix) {
    char text[80];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, radix);
    return std::string(text, end.ptr);
}

// Commas between groups of three digits, counted from the right.
std::string Grouped(const std::string& digits) {
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// 20 digit positions, zero-padded on the left, grouped: DD,DDD,DDD,DDD,DDD,DDD,DDD.
std::string GroupedFixed(const std::string& digits) {
    std::string padded = std::string(20 - digits.size(), '0') + digits;
    return Grouped(padded);
}

[[noreturn]] void Mismatch(const char* what, uint64_t value, int radix, const char* got,
                           const std::string& want) {
    std::fprintf(stderr, "%s(%llu, radix %d): got \"%s\", want \"%s\"\n", what,
                 static_cast<unsigned long long>(value), radix, got, want.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t value = 0;
    std::memcpy(&value, data, size < 8 ? size : 8);
    const int radixChoice = size > 8 ? data[8] : 10;

    // UIntToText takes any radix 2..36; a buffer of 66 bytes holds "-" and 64 binary digits.
    const int anyRadix = 2 + radixChoice % 35;
    char wide[80];
    std::memset(wide, 'x', sizeof wide);
    const std::string plain = Digits(value, anyRadix);
    if (grav::UIntToText(value, wide, static_cast<uint32_t>(anyRadix), false) != wide ||
        plain != wide)
        Mismatch("UIntToText", value, anyRadix, wide, plain);
    const std::string negative = "-" + Digits(0 - value, anyRadix);
    grav::UIntToText(value, wide, static_cast<uint32_t>(anyRadix), true);
    if (negative != wide) Mismatch("UIntToText negative", value, anyRadix, wide, negative);

    // The grouped formats are used with radix 10; radices above 10 give fewer digits and must
    // keep the same layout in the 27-byte buffer.
    const int groupRadix = 10 + radixChoice % 27;
    const std::string digits = Digits(value, groupRadix);
    grav::NumberText text;
    std::memset(text, 'x', sizeof text);
    const char* grouped = grav::FormatGrouped(value, text, static_cast<uint32_t>(groupRadix));
    if (grouped < text || grouped > text + 25 || Grouped(digits) != grouped ||
        grouped + std::strlen(grouped) != text + 26)
        Mismatch("FormatGrouped", value, groupRadix, grouped, Grouped(digits));

    std::memset(text, 'x', sizeof text);
    const char* fixed = grav::FormatGroupedFixed(value, text, static_cast<uint32_t>(groupRadix));
    const std::string wantFixed = GroupedFixed(digits);
    if (fixed != text || wantFixed != fixed)
        Mismatch("FormatGroupedFixed", value, groupRadix, fixed, wantFixed);
    if (wantFixed.substr(24) != grav::Last2(fixed) || wantFixed.substr(21) != grav::Last5(fixed))
        Mismatch("Last2/Last5", value, groupRadix, fixed, wantFixed);
    return 0;
}
