/*
 * Compares the formatters' text with written-out expectations. For the two grouped formatters the
 * returned pointer is checked as well, since callers depend on where the text lies in the buffer;
 * for UIntToText only the text is. The values run from 0 to the largest 64-bit number, the one
 * that needs the field's full width.
 */
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace grav {
namespace {

TEST(FormatGrouped, GroupsThreeDigitsAndEndsAtPosition26) {
    struct Case {
        uint64_t value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},  // first comma
        {1073741889, "1,073,741,889"},
        {49152000014ULL, "49,152,000,014"},
        {18446744073709551615ULL, "18,446,744,073,709,551,615"},  // fills the whole field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NumberText buffer;
        const char* text = FormatGrouped(c.value, buffer, 10);
        EXPECT_STREQ(text, c.text);
        // The start moves with the length while the end stays put: "1,000" has 5 characters, so it
        // must begin at buffer[21].
        EXPECT_EQ(text + std::string(c.text).size(), buffer + 26);
    }
}

TEST(FormatGrouped, LargestValueStartsAtBufferStart) {
    NumberText buffer;
    // Twenty digits and six commas make 26 characters, which leaves no unused room in front of the
    // text.
    EXPECT_EQ(FormatGrouped(18446744073709551615ULL, buffer, 10), buffer);
}

TEST(FormatGroupedFixed, FieldIsZeroPaddedWithItsTwoViews) {
    struct Case {
        uint64_t value;
        const char* field;
        const char* last2;
        const char* last5;
    };
    const Case cases[] = {
        {1, "00,000,000,000,000,000,001", "01", "0,001"},
        {12345, "00,000,000,000,000,012,345", "45", "2,345"},
        {100, "00,000,000,000,000,000,100", "00", "0,100"},
        {33, "00,000,000,000,000,000,033", "33", "0,033"},
        {0, "00,000,000,000,000,000,000", "00", "0,000"},
        {18446744073709551615ULL, "18,446,744,073,709,551,615", "15", "1,615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        NumberText buffer;
        const char* field = FormatGroupedFixed(c.value, buffer, 10);
        // Last2 and Last5 are plain offsets from the pointer they get, so they pick the right
        // digits only if the field begins at buffer[0].
        EXPECT_EQ(field, buffer);
        EXPECT_STREQ(field, c.field);
        EXPECT_STREQ(Last2(field), c.last2);
        EXPECT_STREQ(Last5(field), c.last5);
    }
}

TEST(UIntToText, RadixAndSign) {
    NumberText buffer;
    EXPECT_STREQ(UIntToText(0, buffer, 10, false), "0");
    EXPECT_STREQ(UIntToText(255, buffer, 16, false), "ff");
    // The cast wraps -5 to 2^64 - 5, and the flag has it read back as signed.
    EXPECT_STREQ(UIntToText(static_cast<uint64_t>(-5), buffer, 10, true), "-5");
    EXPECT_STREQ(UIntToText(1234567890, buffer, 10, false), "1234567890");
    EXPECT_STREQ(UIntToText(35, buffer, 36, false), "z");
    // The lowest signed value: its magnitude, 2^63, does not fit in int64_t.
    EXPECT_STREQ(UIntToText(0x8000000000000000ULL, buffer, 10, true), "-9223372036854775808");
    EXPECT_STREQ(UIntToText(18446744073709551615ULL, buffer, 10, false), "18446744073709551615");
}

}  // namespace
}  // namespace grav
