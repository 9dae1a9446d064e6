// Whole runs checked for their sorted word list. The expected list comes from two independent
// sources: a plain phrase cutter written here from the word and phrase rules, and the system's
// `LC_ALL=C sort -u` for the order and the removal of repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace grav::cli {
namespace {

// Words are runs of ASCII letters folded to lower case; a word of more than 31 letters is dropped;
// every four consecutive words of 12 to 31 bytes joined by "_" are a phrase; ". ! ? : ; ," and TAB
// end the window after the word they close; the end of a file ends its last word as a space would,
// and the window runs on into the next file.
class PhraseCutter {
  public:
    void cutFile(const std::string& bytes) {
        letters_ = 0;
        word_.clear();
        for (const char byte : bytes) feed(static_cast<unsigned char>(byte));
        feed(' ');
    }
    const std::vector<std::string>& phrases() const { return phrases_; }

  private:
    void feed(unsigned char c) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        if (c >= 'a' && c <= 'z') {
            if (letters_ < 31) word_ += static_cast<char>(c);
            ++letters_;
            return;
        }
        if (letters_ >= 1 && letters_ <= 31) {
            window_.push_back(word_);
            if (window_.size() > 4) window_.erase(window_.begin());
            if (window_.size() == 4) {
                const std::string phrase =
                    window_[0] + "_" + window_[1] + "_" + window_[2] + "_" + window_[3];
                if (phrase.size() >= 12 && phrase.size() <= 31) phrases_.push_back(phrase);
            }
        }
        if (c != 0 && std::strchr(".!?:;,\t", c) != nullptr) window_.clear();
        letters_ = 0;
        word_.clear();
    }

    std::vector<std::string> window_;
    std::string word_;
    size_t letters_ = 0;
    std::vector<std::string> phrases_;
};

// Seeded prose-like text: a skewed vocabulary, capitals, punctuation, digits, line breaks, TABs,
// overlong words and multi-byte characters. Some files end in the middle of a word.
std::vector<std::string> GenerateTexts(uint32_t seed, uint32_t files, uint32_t bytesPerFile) {
    std::mt19937 random(seed);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        const uint32_t length = 1 + static_cast<uint32_t>(random() % 9);
        for (uint32_t k = 0; k < length; ++k) word += static_cast<char>('a' + random() % 26);
        vocabulary.push_back(word);
    }
    const char* separators[] = {" ",  " ",    " ",  " ",    " ",   " ", " ",  " ",
                                " ",  " ",    " ",  " ",    " ",   " ", ", ", ". ",
                                "\n", "\r\n", "\t", " 42 ", "'s ", "-", "; ", "? "};
    std::vector<std::string> texts;
    for (uint32_t f = 0; f < files; ++f) {
        std::string text;
        while (text.size() < bytesPerFile) {
            const double u = std::uniform_real_distribution<double>(0, 1)(random);
            std::string word =
                vocabulary[static_cast<size_t>(u * u * u * static_cast<double>(vocabulary.size()))];
            const uint32_t roll = static_cast<uint32_t>(random() % 1000);
            if (roll < 50) word[0] = static_cast<char>(word[0] - 32);
            if (roll == 999) word = std::string(32 + random() % 8, 'q');  // overlong: dropped
            if (roll == 998) word += "\xc3\xa9" + word;  // a two-byte letter splits it
            text += word;
            text += separators[random() % (sizeof separators / sizeof separators[0])];
        }
        if (f % 2 == 0) text += "unfinished";  // ends in a word
        texts.push_back(text);
    }
    return texts;
}

// The expected sorted word list: the cutter's phrases, repeats and all, through `sort -u`.
std::string ExpectedWordList(const CliDir& dir, const std::vector<std::string>& texts) {
    PhraseCutter cutter;
    for (const std::string& text : texts) cutter.cutFile(text);
    dir.write("cut.txt", CrLfLines(cutter.phrases()));
    const std::string command =
        "cd '" + dir.path() + "' && LC_ALL=C sort -u cut.txt > expected.txt";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return dir.read("expected.txt");
}

void WriteCorpus(const CliDir& dir, const std::vector<std::string>& texts) {
    std::string list;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string name = "t" + std::to_string(i) + ".txt";
        dir.write(name, texts[i]);
        list += name + "\n";
    }
    dir.write("in.lst", list);
}

TEST(SortedWordList, MethodsXAndYGiveTheDistinctPhrasesInByteOrder) {
    const std::vector<std::string> texts = GenerateTexts(2024, 3, 1 << 20);
    for (const char* method : {"x", "y"}) {
        SCOPED_TRACE(method);
        CliDir dir;
        WriteCorpus(dir, texts);
        const std::string expected = ExpectedWordList(dir, texts);
        ASSERT_GT(expected.size(), 1000000u);
        const RunResult result = dir.run({"in.lst", "out.txt", "1023", method});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const std::string sorted = dir.read("out.txt");
        EXPECT_TRUE(sorted == expected) << "word list differs from the expected one ("
                                        << sorted.size() << " vs " << expected.size() << " bytes)";
        // The distinct count of the report is the number of lines.
        uint64_t lines = 0;
        for (const char c : expected) lines += c == '\n';
        std::string grouped = std::to_string(lines);
        for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3)
            grouped.insert(static_cast<size_t>(at), ",");
        EXPECT_NE(dir.log().find(" of them " + grouped + " distinct\n"), std::string::npos)
            << grouped;
    }
}

// Every SortMethod letter gives the same file; each announces itself on the console.
TEST(SortedWordList, EverySortMethodGivesTheSameFile) {
    const std::vector<std::string> texts = GenerateTexts(77, 2, 12000);
    struct Case {
        std::vector<std::string> args;
        const char* console;
    };
    const Case cases[] = {
        {{"in.lst", "out.txt", "1023", "a"},
         "Sorting(with 'InsertionSort') ...\nFlushing sorted words ...\n"},
        {{"in.lst", "out.txt", "1023", "B"},
         "Sorting(with 'InsertionX26Sort') ...\nSort pass 01/26 ...\r"},
        {{"in.lst", "out.txt", "1023", "c"},
         "Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ...\nFlushing sorted words ...\n"},
        {{"in.lst", "out.txt", "1023", "D"},
         "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\nSort pass 01/26 ...\r"},
        {{"in.lst", "out.txt", "1023", "x"},
         "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\nSort pass 01/26 ...\r"},
        {{"in.lst", "out.txt"},
         "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\nSort pass 01/26 ...\r"},
        {{"in.lst", "out.txt", "2000", "c", "y"},
         "Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ...\nFlushing sorted words ...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        CliDir dir;
        WriteCorpus(dir, texts);
        const std::string expected = ExpectedWordList(dir, texts);
        const RunResult result = dir.run(c.args);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_TRUE(dir.read("out.txt") == expected);
        EXPECT_NE(result.output.find(c.console), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace grav::cli
