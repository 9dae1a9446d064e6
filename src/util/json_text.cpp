#include "util/json_text.h"

#include <cassert>

#include "util/number_text.h"

namespace grav {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at bytes[0] (2, 3 or 4), or 0 when there is
// none. The lead byte fixes the length and narrows the range of the second byte, which is what
// rules out overlongs (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and code points past
// U+10FFFF (F4 90..BF, F5..FF).
size_t ValidSequenceLength(const uint8_t* bytes, size_t left) {
    const uint8_t lead = bytes[0];
    size_t length = 0;
    uint8_t secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (left < length || bytes[1] < secondLow || bytes[1] > secondHigh) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!IsContinuation(bytes[i])) return 0;
    }
    return length;
}

}  // namespace

void JsonText::beginObject() { open('{'); }
void JsonText::endObject() { close('}'); }
void JsonText::beginArray() { open('['); }
void JsonText::endArray() { close(']'); }

void JsonText::key(const char* name) {
    assert(name != nullptr && depth_ > 0 && !afterKey_);
    string(name);
    append(":", 1);
    afterKey_ = true;
}

void JsonText::number(uint64_t value) {
    beginValue();
    NumberText digits;
    UIntToText(value, digits, 10, false);
    size_t length = 0;
    while (digits[length] != '\0') ++length;
    append(digits, length);
}

void JsonText::number(int64_t value) {
    beginValue();
    NumberText digits;
    UIntToText(static_cast<uint64_t>(value), digits, 10, value < 0);
    size_t length = 0;
    while (digits[length] != '\0') ++length;
    append(digits, length);
}

void JsonText::fixed(uint64_t thousandths) {
    beginValue();
    NumberText digits;
    UIntToText(thousandths / 1000, digits, 10, false);
    size_t length = 0;
    while (digits[length] != '\0') ++length;
    const uint64_t fraction = thousandths % 1000;
    digits[length++] = '.';
    digits[length++] = static_cast<char>('0' + fraction / 100);
    digits[length++] = static_cast<char>('0' + fraction / 10 % 10);
    digits[length++] = static_cast<char>('0' + fraction % 10);
    append(digits, length);  // 17 integer digits at most, so the 21 bytes fit in NumberText
}

void JsonText::string(const char* text) {
    if (text == nullptr) {
        null();
        return;
    }
    size_t length = 0;
    while (text[length] != '\0') ++length;
    string(text, length);
}

void JsonText::string(const char* bytes, size_t length) {
    beginValue();
    append("\"", 1);
    appendEscaped(bytes, length);
    append("\"", 1);
}

void JsonText::null() {
    beginValue();
    append("null", 4);
}

void JsonText::boolean(bool value) {
    beginValue();
    if (value) {
        append("true", 4);
    } else {
        append("false", 5);
    }
}

// A value (or a key) that follows an element of the same container takes a comma first; a value
// after its key takes nothing, since the key wrote the colon.
void JsonText::beginValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (hasElement_[depth_]) append(",", 1);
    hasElement_[depth_] = true;
}

void JsonText::open(char bracket) {
    beginValue();
    if (depth_ == kMaxJsonDepth) {
        overflowed_ = true;  // no flag left for the new container's elements
        return;
    }
    append(&bracket, 1);
    ++depth_;
    hasElement_[depth_] = false;
}

void JsonText::close(char bracket) {
    assert(!afterKey_);
    if (depth_ == 0) {
        assert(overflowed_);  // only an open refused for depth has no matching bracket
        return;
    }
    --depth_;
    append(&bracket, 1);
    if (depth_ == 0) append("\n", 1);
}

// One piece per input character: the byte itself, its escape, or a whole UTF-8 sequence.
void JsonText::appendEscaped(const char* bytes, size_t length) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < length && !overflowed_) {
        const uint8_t c = in[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') [[likely]] {
            append(bytes + i, 1);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t sequence = ValidSequenceLength(in + i, length - i);
            if (sequence != 0) {
                append(bytes + i, sequence);
                i += sequence;
                continue;
            }
        }
        char escape[6] = {'\\', 0, 0, 0, 0, 0};
        size_t escapeLength = 2;
        switch (c) {
            case '"':
                escape[1] = '"';
                break;
            case '\\':
                escape[1] = '\\';
                break;
            case '\n':
                escape[1] = 'n';
                break;
            case '\r':
                escape[1] = 'r';
                break;
            case '\t':
                escape[1] = 't';
                break;
            case '\b':
                escape[1] = 'b';
                break;
            case '\f':
                escape[1] = 'f';
                break;
            default:  // other control bytes, 0x7F, and bytes outside any valid UTF-8 sequence
                escape[1] = 'u';
                escape[2] = '0';
                escape[3] = '0';
                escape[4] = kHexDigits[c >> 4];
                escape[5] = kHexDigits[c & 0x0F];
                escapeLength = 6;
                break;
        }
        append(escape, escapeLength);
        ++i;
    }
}

void JsonText::append(const char* piece, size_t length) {
    if (overflowed_ || length > capacity_ - size_) {
        overflowed_ = true;
        return;
    }
    for (size_t i = 0; i < length; ++i) buffer_[size_ + i] = piece[i];
    size_ += length;
}

}  // namespace grav
