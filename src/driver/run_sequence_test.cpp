#include "driver/run_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/usage_text.h"

namespace grav {
namespace {

TEST(ReadBufferSizeKb, ReadsLikeTheStandardConversionWithAFloorOf1023) {
    struct Case {
        const char* text;
        int32_t kb;
    };
    const Case cases[] = {
        {"5000", 5000},
        {"1023", 1023},
        {"1024", 1024},
        {"500", 1023},  // below the minimum
        {"0", 1023},
        {"-7", 1023},   // negative
        {"abc", 1023},  // no digits
        {"", 1023},
        {"2000x", 2000},      // digits up to the first other character
        {"  \t 3000", 3000},  // leading white space
        {"+4000", 4000},      // a sign
        {"Z", 1023},
        {"99999999999", 2147483647},  // beyond 32 bits: clamped, so the allocation refuses it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadBufferSizeKb(c.text), c.kb);
    }
}

TEST(ReadOptions, EachArgumentCountReadsItsArguments) {
    struct Case {
        std::vector<std::string> args;  // after the program name
        int32_t kb;
        TreeMethod method;
        char sortLetter;
    };
    const Case cases[] = {
        {{"in.lst", "out.txt"}, 1023, TreeMethod::X, '\0'},
        {{"in.lst", "out.txt", "Z"}, 1023, TreeMethod::Z, 'Z'},  // one argument read three ways
        {{"in.lst", "out.txt", "y"}, 1023, TreeMethod::Y, 'y'},
        {{"in.lst", "out.txt", "5000"}, 5000, TreeMethod::X, '5'},
        {{"in.lst", "out.txt", "5000", "y"}, 5000, TreeMethod::Y, 'y'},
        {{"in.lst", "out.txt", "5000", "a"}, 5000, TreeMethod::X, 'a'},
        {{"in.lst", "out.txt", "5000", "z"}, 5000, TreeMethod::Z, 'z'},
        {{"in.lst", "out.txt", "5000", "c", "z"}, 5000, TreeMethod::Z, 'c'},
        {{"in.lst", "out.txt", "5000", "B", "Y"}, 5000, TreeMethod::Y, 'B'},
        {{"in.lst", "out.txt", "5000", "Z", "x"}, 5000, TreeMethod::X, 'Z'},  // 5th wins
        {{"in.lst", "out.txt", "2000x", "", ""}, 2000, TreeMethod::X, '\0'},  // empty arguments
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += "'" + a + "' ";
        SCOPED_TRACE(trace);
        std::vector<char*> argv;
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        const Options options = ReadOptions(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.bufferSizeKb, c.kb);
        EXPECT_EQ(options.treeMethod, c.method);
        EXPECT_EQ(options.sortLetter, c.sortLetter);
    }
}

TEST(ReleaseNotes, HaveTheirFullLength) {
    // The notes block is a heading plus 161 lines.
    EXPECT_EQ(kReleaseNoteLines, 161);
}

}  // namespace
}  // namespace grav
