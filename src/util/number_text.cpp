#include "util/number_text.h"

namespace grav {

namespace {
constexpr int kFieldEnd = 26;  // position of the NUL in both grouped formats
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
}  // namespace

char* UIntToText(uint64_t value, char* buffer, uint32_t radix, bool negative) {
    char* out = buffer;
    if (negative) {
        *out++ = '-';
        value = ~value + 1;  // two's-complement magnitude
    }
    char* first = out;
    do {
        *out++ = kDigits[value % radix];
        value /= radix;
    } while (value != 0);
    *out = '\0';
    for (char* last = out - 1; first < last; ++first, --last) {
        const char t = *first;
        *first = *last;
        *last = t;
    }
    return buffer;
}

char* FormatGrouped(uint64_t value, char* buffer, uint32_t radix) {
    UIntToText(value, buffer, radix, false);
    int digits = 0;
    while (buffer[digits] != '\0') ++digits;
    // Copying from the right end of the digits to the right end of the buffer never overwrites a
    // digit before it is copied: 20 digits and 6 commas fill positions 0..25 exactly.
    buffer[kFieldEnd] = '\0';
    int to = kFieldEnd - 1;
    for (int from = digits - 1, copied = 1; from >= 0; --from, ++copied) {
        buffer[to] = buffer[from];
        if (copied % 3 == 0 && from > 0) buffer[--to] = ',';
        if (from > 0) --to;
    }
    return buffer + to;
}

char* FormatGroupedFixed(uint64_t value, char* buffer, uint32_t radix) {
    UIntToText(value, buffer, radix, false);
    int digits = 0;
    while (buffer[digits] != '\0') ++digits;
    buffer[kFieldEnd] = '\0';
    int from = digits - 1;
    int to = kFieldEnd - 1;
    for (int position = 1; position <= 20; ++position) {
        buffer[to--] = from >= 0 ? buffer[from--] : '0';
        if (position % 3 == 0 && position < 20) buffer[to--] = ',';
    }
    return buffer;
}

}  // namespace grav
