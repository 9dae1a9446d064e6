/*
 * Drives JsonText through whole call sequences and compares the exact bytes it leaves in a
 * caller-owned buffer, together with its overflow flag. Each test builds its own writer, since
 * both the nesting state and the overflow flag last as long as the object. The first four tests
 * use buffers with room to spare and check escaping, numbers and punctuation. The rest run out of
 * nesting depth or capacity and check where the text stops.
 */
#include "util/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace grav {
namespace {

// Copies by size because the writer adds no NUL; reading data() as a C string would run into
// unwritten buffer bytes.
std::string TextOf(const JsonText& json) { return std::string(json.data(), json.size()); }

TEST(JsonText, StringsAreEscapedAndInvalidUtf8BecomesByteEscapes) {
    struct Case {
        const char* name;
        // A std::string rather than a pointer, so that a case can hold a NUL byte; that case
        // passes its length of 4 explicitly.
        std::string bytes;
        const char* json;  // without the quotes
    };
    // After an invalid sequence the writer escapes one byte and tries again at the next. So E2 82
    // C3 A9 gives two escapes, then C3 A9 is copied as a valid pair.
    const Case cases[] = {
        {"plain", "a b/~", "a b/~"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"named controls", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {"other controls", std::string("\x01\x1f\0z", 4), "\\u0001\\u001f\\u0000z"},
        {"DEL", "\x7f", "\\u007f"},
        {"2 bytes", "\xC2\x80 \xC3\xA9 \xDF\xBF",
         "\xC2\x80 \xC3\xA9 \xDF\xBF"},  // U+0080 U+00E9 U+07FF
        {"3 bytes", "\xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
         "\xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},  // U+0800 .. U+FFFF
        {"4 bytes", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},  // U+10000 U+1F600 U+10FFFF
        {"lone continuation", "a\x80\xBF", "a\\u0080\\u00bf"},
        {"truncated before ASCII", "\xE2\x82x", "\\u00e2\\u0082x"},
        {"truncated at end", "\xF0\x9F\x98", "\\u00f0\\u009f\\u0098"},
        {"bad third byte", "\xE2\x82\xC3\xA9", "\\u00e2\\u0082\xC3\xA9"},  // the lead after is kept
        {"overlong 2 bytes", "\xC0\xAF\xC1\xBF", "\\u00c0\\u00af\\u00c1\\u00bf"},
        {"overlong 3 bytes", "\xE0\x9F\xBF", "\\u00e0\\u009f\\u00bf"},
        {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", "\\u00f0\\u008f\\u00bf\\u00bf"},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", "\\u00ed\\u00a0\\u0080\\u00ed\\u00bf\\u00bf"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
        {"lead F5", "\xF5\x80\x80\x80", "\\u00f5\\u0080\\u0080\\u0080"},
        {"FE FF", "\xFE\xFF\xC3\xA9", "\\u00fe\\u00ff\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[256];
        JsonText json(buffer, sizeof buffer);
        json.string(c.bytes.data(), c.bytes.size());
        // A string outside any container gets no trailing newline: only closing the outermost
        // bracket writes one.
        EXPECT_EQ(TextOf(json), std::string("\"") + c.json + "\"");
        EXPECT_FALSE(json.overflowed());
    }
}

TEST(JsonText, NulEndedStringStopsAtNulAndNullPointerIsNull) {
    char buffer[64];
    JsonText json(buffer, sizeof buffer);
    json.beginArray();
    json.string("ab\xFF");
    json.string(static_cast<const char*>(nullptr));
    json.string("");
    json.endArray();
    EXPECT_EQ(TextOf(json), "[\"ab\\u00ff\",null,\"\"]\n");
}

TEST(JsonText, NumbersAndFixedThousandths) {
    char buffer[256];
    JsonText json(buffer, sizeof buffer);
    json.beginArray();
    // The braced type picks the overload; a plain 0 is an int, which converts equally well to
    // uint64_t and int64_t and would not compile.
    json.number(uint64_t{0});
    json.number(UINT64_MAX);
    // Has no positive int64_t counterpart; the magnitude 2^63 is formed in unsigned arithmetic, so
    // the digits come out right.
    json.number(INT64_MIN);
    json.number(INT64_MAX);
    json.number(int64_t{-1});
    json.number(int64_t{0});
    json.fixed(0);
    json.fixed(7);
    json.fixed(999);
    json.fixed(1050);
    json.fixed(12345);
    // The longest fixed text: 17 integer digits, the point and 3 decimals, 21 bytes.
    json.fixed(UINT64_MAX);
    json.endArray();
    EXPECT_EQ(TextOf(json),
              "[0,18446744073709551615,-9223372036854775808,9223372036854775807,-1,0,"
              "0.000,0.007,0.999,1.050,12.345,18446744073709551.615]\n");
}

TEST(JsonText, NestingPutsCommasAndColonsBetweenElementsOnly) {
    char buffer[256];
    JsonText json(buffer, sizeof buffer);
    json.beginObject();
    json.key("a");
    json.number(uint64_t{1});
    json.key("b");
    json.beginArray();
    json.boolean(true);
    json.boolean(false);
    json.null();
    // An empty container still counts as an element of its parent: it takes a comma before it, and
    // so does the object that follows.
    json.beginArray();
    json.endArray();
    json.beginObject();
    json.endObject();
    json.endArray();
    // Keys go through the same escaping as string values.
    json.key("c\"d");
    json.beginObject();
    json.key("e");
    json.string("x");
    json.key("f");
    json.beginArray();
    json.number(uint64_t{1});
    json.beginArray();
    json.number(uint64_t{2});
    json.beginArray();
    json.number(uint64_t{3});
    json.endArray();
    json.endArray();
    json.endArray();
    json.endObject();
    json.endObject();
    EXPECT_EQ(
        TextOf(json),
        "{\"a\":1,\"b\":[true,false,null,[],{}],\"c\\\"d\":{\"e\":\"x\",\"f\":[1,[2,[3]]]}}\n");
    EXPECT_FALSE(json.overflowed());
}

TEST(JsonText, DeepestNestingFitsAndOneMoreLevelOverflows) {
    for (int levels : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
        SCOPED_TRACE(levels);
        char buffer[256];
        JsonText json(buffer, sizeof buffer);
        for (int i = 0; i < levels; ++i) json.beginArray();
        json.number(uint64_t{5});
        // With 17 levels the last open is refused and depth stays at 16, so the seventeenth close
        // finds depth 0. The writer accepts that only because it has already overflowed.
        for (int i = 0; i < levels; ++i) json.endArray();
        const std::string open(kMaxJsonDepth, '[');
        if (levels == kMaxJsonDepth) {
            EXPECT_FALSE(json.overflowed());
            EXPECT_EQ(TextOf(json), open + "5" + std::string(kMaxJsonDepth, ']') + "\n");
        } else {
            EXPECT_TRUE(json.overflowed());
            EXPECT_EQ(TextOf(json), open);
        }
    }
}

// A small document as the pieces it grows by: a capacity between two piece ends keeps the text up
// to the earlier end, so the text never stops inside an escape or a UTF-8 sequence.
TEST(JsonText, EveryCapacityKeepsWholePiecesAndNeverWritesPastTheEnd) {
    const std::vector<std::string> pieces = {
        "{",  "\"",      "k",        "\"",    ":",
        "[",  "-12",     ",",        "3.500", ",",
        "\"", "\\u00ff", "\xC3\xA9", "\\n",   "\xF0\x9F\x98\x80",
        "\"", "]",       ",",        "\"",    "t",
        "\"", ":",       "true",     "}",     "\n"};
    std::string whole;
    // The leading 0 stands for the empty text, expected when not even the first piece fits.
    std::vector<size_t> pieceEnds = {0};
    for (const std::string& piece : pieces) {
        whole += piece;
        pieceEnds.push_back(whole.size());
    }
    constexpr char kGuard = '#';
    for (size_t capacity = 0; capacity <= whole.size(); ++capacity) {
        SCOPED_TRACE(capacity);
        // One byte more than the writer is told of, so a write just past its capacity would
        // replace the guard.
        std::vector<char> buffer(capacity + 1, kGuard);
        JsonText json(buffer.data(), capacity);
        json.beginObject();
        json.key("k");
        json.beginArray();
        json.number(int64_t{-12});
        json.fixed(3500);
        json.string("\xFF\xC3\xA9\n\xF0\x9F\x98\x80");
        json.endArray();
        json.key("t");
        json.boolean(true);
        json.endObject();

        size_t expectedSize = 0;
        for (size_t end : pieceEnds) {
            if (end <= capacity) expectedSize = end;
        }
        EXPECT_EQ(json.overflowed(), capacity < whole.size());
        EXPECT_EQ(TextOf(json), whole.substr(0, expectedSize));
        // Covers the unused tail as well as the guard byte: a refused piece must not be partly
        // copied.
        for (size_t i = json.size(); i <= capacity; ++i) ASSERT_EQ(buffer[i], kGuard) << i;
    }
}

// The bracket leaves 9 bytes free. The refused number sets the overflow flag, and append then
// drops the later number and the closing bracket, though both are short enough to fit.
TEST(JsonText, NothingIsWrittenAfterAPieceThatDidNotFit) {
    char buffer[10];
    JsonText json(buffer, sizeof buffer);
    json.beginArray();
    json.number(UINT64_MAX);   // 20 digits: no room
    json.number(uint64_t{1});  // ",1" would fit
    json.endArray();
    EXPECT_TRUE(json.overflowed());
    EXPECT_EQ(TextOf(json), "[");
}

}  // namespace
}  // namespace grav
