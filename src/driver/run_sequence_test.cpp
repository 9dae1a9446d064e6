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
        {"500,410", 500410},          // grouped as the advice prints it
        {"1,9x", 1023},               // 19: below the minimum
        {"1,9999x", 19999},           // a comma between two digits, then the first other char
        {"2000,", 2000},              // a comma with no digit after it ends the number
        {",1500", 1023},              // nor does one with no digit before it start one
        {"1,,5", 1023},               // 1: the second comma has no digit before it
        {"-1,500", 1023},             // negative
        {" +2,048", 2048},            // white space and a sign as before
        {"9,999,999,999", 2147483647},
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
        SortMethod sort;
    };
    constexpr SortMethod kD = SortMethod::MultiKeyX26;
    const Case cases[] = {
        {{"in.lst", "out.txt"}, 1023, TreeMethod::X, kD},
        {{"in.lst", "out.txt", "Z"}, 1023, TreeMethod::Z, kD},  // one argument read three ways
        {{"in.lst", "out.txt", "y"}, 1023, TreeMethod::Y, kD},
        {{"in.lst", "out.txt", "a"}, 1023, TreeMethod::X, SortMethod::Insertion},
        {{"in.lst", "out.txt", "5000"}, 5000, TreeMethod::X, kD},
        {{"in.lst", "out.txt", "5000", "y"}, 5000, TreeMethod::Y, kD},
        {{"in.lst", "out.txt", "5000", "a"}, 5000, TreeMethod::X, SortMethod::Insertion},
        {{"in.lst", "out.txt", "5000", "z"}, 5000, TreeMethod::Z, kD},
        {{"in.lst", "out.txt", "5000", "c", "z"}, 5000, TreeMethod::Z, SortMethod::MultiKey},
        {{"in.lst", "out.txt", "5000", "B", "Y"}, 5000, TreeMethod::Y, SortMethod::InsertionX26},
        {{"in.lst", "out.txt", "5000", "Z", "x"}, 5000, TreeMethod::X, kD},  // 5th wins
        {{"in.lst", "out.txt", "2000x", "", ""}, 2000, TreeMethod::X, kD},   // empty arguments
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
        EXPECT_EQ(options.sortMethod, c.sort);
    }
}

TEST(ReadOptions, FiveArgumentSpellingOfAShorterCommandLineReadsTheSame) {
    // The shard options take all five arguments of a run; a shorter command line is written out
    // as "in out '' '' ''", "in out a a a" or "in out a b b", which must read as it does.
    const std::vector<std::string> values = {"", "5000", "y", "Z", "a", "2000x", "c", "B9", "x"};
    auto read = [](const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        return ReadOptions(static_cast<int>(argv.size()), argv.data());
    };
    auto expectSame = [&](const std::vector<std::string>& shorter,
                          const std::vector<std::string>& five) {
        std::string trace;
        for (const std::string& a : shorter) trace += "'" + a + "' ";
        SCOPED_TRACE(trace);
        const Options a = read(shorter);
        const Options b = read(five);
        EXPECT_EQ(a.bufferSizeKb, b.bufferSizeKb);
        EXPECT_EQ(a.treeMethod, b.treeMethod);
        EXPECT_EQ(a.sortMethod, b.sortMethod);
    };
    expectSame({"in", "out"}, {"in", "out", "", "", ""});
    for (const std::string& a : values) {
        expectSame({"in", "out", a}, {"in", "out", a, a, a});
        for (const std::string& b : values) expectSame({"in", "out", a, b}, {"in", "out", a, b, b});
    }
}

TEST(ReadMethodLetters, EachLetterInEitherCaseAndEveryOtherFallsBack) {
    struct SortCase {
        char letter;
        SortMethod method;
    };
    const SortCase sortCases[] = {{'A', SortMethod::Insertion},    {'a', SortMethod::Insertion},
                                  {'B', SortMethod::InsertionX26}, {'b', SortMethod::InsertionX26},
                                  {'C', SortMethod::MultiKey},     {'c', SortMethod::MultiKey},
                                  {'D', SortMethod::MultiKeyX26},  {'d', SortMethod::MultiKeyX26},
                                  {'x', SortMethod::MultiKeyX26},  {'\0', SortMethod::MultiKeyX26},
                                  {'5', SortMethod::MultiKeyX26},  {'Y', SortMethod::MultiKeyX26},
                                  {'@', SortMethod::MultiKeyX26}};  // the byte before 'A'
    for (const SortCase& c : sortCases) {
        SCOPED_TRACE(c.letter);
        EXPECT_EQ(ReadSortMethod(c.letter), c.method);
    }
    struct TreeCase {
        char letter;
        TreeMethod method;
    };
    const TreeCase treeCases[] = {
        {'Y', TreeMethod::Y}, {'y', TreeMethod::Y}, {'Z', TreeMethod::Z},  {'z', TreeMethod::Z},
        {'X', TreeMethod::X}, {'x', TreeMethod::X}, {'\0', TreeMethod::X}, {'9', TreeMethod::X},
        {'[', TreeMethod::X}, {'{', TreeMethod::X}, {'A', TreeMethod::X}};  // '[', '{' follow Z, z
    for (const TreeCase& c : treeCases) {
        SCOPED_TRACE(c.letter);
        EXPECT_EQ(ReadTreeMethod(c.letter), c.method);
    }
}

TEST(ReleaseNotes, HaveTheirFullLength) {
    // The notes block is a heading plus 171 lines.
    EXPECT_EQ(kReleaseNoteLines, 171);
}

}  // namespace
}  // namespace grav
