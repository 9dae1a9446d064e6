#include "scan/phrase_scanner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scan/scan_test_support.h"

namespace grav {
namespace {

using test::ConsoleCapture;
using test::ModelPhrases;
using test::PhraseLog;

struct ScanResult {
    std::vector<std::string> phrases;
    std::vector<std::string> buffers;
    std::vector<uint64_t> lineCounts;
    std::string console;
    uint64_t phraseCount = 0;
    uint64_t lineCount = 0;
};

enum class Feed { kByBlock, kByByte, kInRandomPieces };

// Scans `files` as consecutive text files, the way the reader drives the scanner; the first
// `primed` of them only prime the window.
ScanResult Scan(const std::vector<std::string>& files, Feed feed = Feed::kByBlock,
                size_t primed = 0) {
    auto run = std::make_unique<RunState>();
    PhraseLog log;
    log.run = run.get();
    ConsoleCapture console;
    PhraseScanner scanner(*run, &PhraseLog::put, &log);
    scanner.setConsole(console.file());
    std::mt19937 random(7);
    if (primed > 0) scanner.beginPriming();
    for (size_t f = 0; f < files.size(); ++f) {
        if (primed > 0 && f == primed) scanner.endPriming();
        const std::string& text = files[f];
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        const uint64_t size = text.size();
        scanner.startFile();
        uint64_t at = 0;
        while (at < size) {
            uint64_t piece = size - at;
            if (feed == Feed::kByByte) piece = 1;
            if (feed == Feed::kInRandomPieces) piece = std::min<uint64_t>(piece, random() % 40 + 1);
            if (piece == 1 && feed == Feed::kByByte) {
                scanner.feedByte(bytes[at], at, size);
            } else {
                scanner.feedBlock(bytes + at, piece, at, size);
            }
            at += piece;
        }
        scanner.finishFile(size);
    }
    ScanResult result;
    result.phrases = log.phrases;
    result.buffers = log.buffers;
    result.lineCounts = log.lineCounts;
    result.console = console.text();
    result.phraseCount = run->phraseCount;
    result.lineCount = run->lineCount;
    return result;
}

using Phrases = std::vector<std::string>;

TEST(PhraseScanner, WorkedExampleGivesThreePhrasesAndItsProgressLines) {
    const ScanResult result = Scan({"The cat sat on the mat. Then "});
    EXPECT_EQ(result.phrases, (Phrases{"the_cat_sat_on", "cat_sat_on_the", "sat_on_the_mat"}));
    EXPECT_EQ(result.phraseCount, 3u);
    // The first four words end while the count is 0 and print; the final line shows 3 distinct
    // because the test sink counts them as an index would.
    EXPECT_EQ(result.console,
              "|; Word count: 0 of them 0 distinct; Done: 6/64\r"
              "/; Word count: 0 of them 0 distinct; Done: 15/64\r"
              "-; Word count: 0 of them 0 distinct; Done: 24/64\r"
              "\\; Word count: 0 of them 0 distinct; Done: 30/64\r"
              "|; Word count: 3 of them 3 distinct; Done: 64/64\n");
}

TEST(PhraseScanner, WordsAndPhrasesFollowTheCuttingRules) {
    struct Case {
        const char* name;
        std::string text;
        Phrases phrases;
    };
    const std::string w31(31, 'q'), w32(32, 'q'), w40(40, 'Q');
    const Case cases[] = {
        {"short words only: 7-byte phrases are dropped", "a b c d e ", {}},
        {"12 bytes is the shortest phrase", "ab cd ef ghi ", {"ab_cd_ef_ghi"}},
        {"11 bytes is dropped", "ab cd ef gh ", {}},
        {"31 bytes is the longest phrase",
         "aaaaaaa bbbbbbb ccccccc ddddddd ",
         {"aaaaaaa_bbbbbbb_ccccccc_ddddddd"}},
        {"32 bytes is dropped", "aaaaaaaa bbbbbbb ccccccc ddddddd ", {}},
        // A 31-letter word takes a window slot: no phrase can hold it, so it blocks three windows.
        {"31-letter word is a word",
         "aaaa bbbb " + w31 + " cccc dddd eeee ffff ",
         {"cccc_dddd_eeee_ffff"}},
        // 32 letters or more vanish: the words on either side become neighbours.
        {"32-letter word is dropped",
         "aaaa bbbb " + w32 + " cccc dddd eeee ",
         {"aaaa_bbbb_cccc_dddd", "bbbb_cccc_dddd_eeee"}},
        {"40-letter word is dropped", "aaaa bbbb " + w40 + " cccc dddd ", {"aaaa_bbbb_cccc_dddd"}},
        {"comma after hello", "Hello, world is big ok ", {"world_is_big_ok"}},
        {"no comma", "Hello world is big ", {"hello_world_is_big"}},
        {"apostrophe splits, capitals fold",
         "DON'T Stop now ok ",
         {"don_t_stop_now", "t_stop_now_ok"}},
        {"each UTF-8 byte separates", "caf\xC3\xA9 au lait ok ", {"caf_au_lait_ok"}},
        // Bytes next to the letter ranges, and high bytes whose low bits look like letters.
        {"neighbours of the letter ranges",
         "abc@def[ghi`jkl{mno\xC1pqr\xFAstu ",
         {"abc_def_ghi_jkl", "def_ghi_jkl_mno", "ghi_jkl_mno_pqr", "jkl_mno_pqr_stu"}},
        {"break ends a phrase with the word before it", "one two six ten. ", {"one_two_six_ten"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Scan({c.text}).phrases, c.phrases);
    }
}

TEST(PhraseScanner, OnlyBreakCharactersEmptyTheWindow) {
    const Phrases across = {"alpha_beta_gamma_delta", "beta_gamma_delta_epsilon",
                            "gamma_delta_epsilon_zeta"};
    const Phrases after = {"gamma_delta_epsilon_zeta"};
    const std::string breaks = ".!?:;,\t";
    const std::string others = std::string(" \n\r-'\"0()/\x7F\x80\xFF") + std::string(1, '\0');
    for (const char c : breaks + others) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
        const std::string text = std::string("alpha beta") + c + " gamma delta epsilon zeta ";
        EXPECT_EQ(Scan({text}).phrases, breaks.find(c) != std::string::npos ? after : across);
    }
}

TEST(PhraseScanner, WindowRunsAcrossFilesAndALastWordEndsWithItsFile) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        Phrases phrases;
    };
    const Case cases[] = {
        {"last line ends in LF", {"alpha beta\n", "gamma delta "}, {"alpha_beta_gamma_delta"}},
        {"last byte is a letter", {"alpha beta", "gamma delta "}, {"alpha_beta_gamma_delta"}},
        {"empty file between", {"alpha beta", "", "gamma delta"}, {"alpha_beta_gamma_delta"}},
        {"a break at the end of a file",
         {"alpha beta.", "gamma delta epsilon zeta"},
         {"gamma_delta_epsilon_zeta"}},
        {"overlong last word still dropped",
         {"alpha beta " + std::string(32, 'x'), "gamma delta "},
         {"alpha_beta_gamma_delta"}},
        {"a word does not continue into the next file",
         {"alpha be", "ta gamma delta "},
         {"alpha_be_ta_gamma", "be_ta_gamma_delta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Scan(c.files).phrases, c.phrases);
    }
}

TEST(PhraseScanner, PrimingFillsTheWindowAndNothingElse) {
    // The primed files' phrases are neither handed over nor counted, their LF bytes are not
    // counted and they print nothing; the scan after them continues their window, so its phrases
    // are those a scan of all files makes after the primed files' own.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        size_t primed;
    };
    const Case cases[] = {
        {"three words run on", {"alpha beta\ngamma\n", "delta epsilon\n"}, 1},
        {"a word that ends its file", {"one two three", "four five"}, 1},
        {"two tiny files", {"uno ", "dos\n", "tres cuatro cinco"}, 2},
        {"a break ends the primed window", {"red green blue.", "one two three four"}, 1},
        {"primed phrases are not counted", {"aa bb cc dd ee ff gg\n", "hh ii jj\n"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanResult result = Scan(c.files, Feed::kInRandomPieces, c.primed);
        const std::vector<std::string> primedFiles(c.files.begin(),
                                                   c.files.begin() + static_cast<long>(c.primed));
        const Phrases all = ModelPhrases(c.files).phrases;
        const size_t before = ModelPhrases(primedFiles).phrases.size();
        EXPECT_EQ(result.phrases, Phrases(all.begin() + static_cast<long>(before), all.end()));
        EXPECT_EQ(result.phraseCount, all.size() - before);
        uint64_t lineFeeds = 0;
        for (size_t f = c.primed; f < c.files.size(); ++f)
            for (const char ch : c.files[f]) lineFeeds += ch == '\n';
        EXPECT_EQ(result.lineCount, lineFeeds);
        // The console starts with the spinner's first step, at the first word after priming,
        // and only the scanned files print their final lines.
        EXPECT_EQ(result.console.substr(0, 2), "|;");
        uint64_t finalLines = 0;
        for (const char ch : result.console) finalLines += ch == '\n';
        EXPECT_EQ(finalLines, c.files.size() - c.primed);
    }
}

TEST(PhraseScanner, WordCompletedAtEndOfFileShowsDone64) {
    // alpha ends at position 5 of 10 (32/64); beta ends with the file (64/64) and, like every word
    // at the start of a run, prints a progress line before the file's final line.
    const ScanResult result = Scan({"alpha beta"});
    EXPECT_EQ(result.console,
              "|; Word count: 0 of them 0 distinct; Done: 32/64\r"
              "/; Word count: 0 of them 0 distinct; Done: 64/64\r"
              "-; Word count: 0 of them 0 distinct; Done: 64/64\n");
}

TEST(PhraseScanner, EveryWordPrintsWhileTheCountIsOnAMultipleOf2To18) {
    // 262,147 words make 262,144 phrases; after the full stop, x y z w complete with the count
    // still at 262,144 and print again, none of them adding a phrase.
    std::string text;
    const char* cycle[4] = {"abcd ", "efgh ", "ijkl ", "mnop "};
    for (int i = 0; i < 262146; ++i) text += cycle[i % 4];
    text += "ijkl. x y z w ";
    ASSERT_EQ(text.size(), 1310744u);
    const ScanResult result = Scan({text});
    EXPECT_EQ(result.phraseCount, 262144u);
    // Done values from (position * 64) / 1,310,744 for the words ending at 4, 9, 14, 19 and at
    // 1,310,737, 1,310,739, 1,310,741, 1,310,743.
    EXPECT_EQ(result.console,
              "|; Word count: 0 of them 0 distinct; Done: 0/64\r"
              "/; Word count: 0 of them 0 distinct; Done: 0/64\r"
              "-; Word count: 0 of them 0 distinct; Done: 0/64\r"
              "\\; Word count: 0 of them 0 distinct; Done: 0/64\r"
              "|; Word count: 262,144 of them 4 distinct; Done: 63/64\r"
              "/; Word count: 262,144 of them 4 distinct; Done: 63/64\r"
              "-; Word count: 262,144 of them 4 distinct; Done: 63/64\r"
              "\\; Word count: 262,144 of them 4 distinct; Done: 63/64\r"
              "|; Word count: 262,144 of them 4 distinct; Done: 64/64\n");
}

TEST(PhraseScanner, EmptyFilePrintsOnlyItsFinalLine) {
    const ScanResult result = Scan({"", ""});
    EXPECT_EQ(result.console,
              "|; Word count: 0 of them 0 distinct; Done: 64/64\n"
              "/; Word count: 0 of them 0 distinct; Done: 64/64\n");
    EXPECT_TRUE(result.phrases.empty());
}

TEST(PhraseScanner, LineCountIsExactWhenAPhraseIsHandedOver) {
    // The first phrase ends at the first LF, the second at the second LF, the third at a space
    // after the third LF: an index that ends the run in its sink sees these line counts.
    const ScanResult result = Scan({"abcd efgh ijkl mnop\nqrst\n\r\nuvwx yz\n"});
    EXPECT_EQ(result.phrases, (Phrases{"abcd_efgh_ijkl_mnop", "efgh_ijkl_mnop_qrst",
                                       "ijkl_mnop_qrst_uvwx", "mnop_qrst_uvwx_yz"}));
    EXPECT_EQ(result.lineCounts, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(result.lineCount, 4u);
}

TEST(PhraseScanner, HandedBufferIsBuiltOverTheCurrentWord) {
    // The 30-letter word fills wordBuffer[0..29] and its NUL [30]; the phrase is later written over
    // it, so the 32 bytes handed over are the phrase, its NUL and the tail of the long word.
    const ScanResult result = Scan({"abcdefghijklmnopqrstuvwxyzabcd bb cc dd eeee "});
    ASSERT_EQ(result.phrases, (Phrases{"bb_cc_dd_eeee"}));
    EXPECT_EQ(result.buffers[0], std::string("bb_cc_dd_eeee\0opqrstuvwxyzabcd\0\0", 32));
}

TEST(PhraseScanner, PhraseIsNotTakenFromABlockItDoesNotLieIn) {
    // aaaa starts at index 0 of the first block; in the second, dddd ends at index 19, which is
    // where a phrase starting at index 0 of that block would end. The bytes at the start of the
    // second block are not the phrase.
    auto run = std::make_unique<RunState>();
    PhraseLog log;
    log.run = run.get();
    ConsoleCapture console;
    PhraseScanner scanner(*run, &PhraseLog::put, &log);
    scanner.setConsole(console.file());
    const std::string first = "aaaa ";
    const std::string second = "     bbbb cccc dddd .................................";
    const uint64_t size = first.size() + second.size();
    scanner.startFile();
    scanner.feedBlock(reinterpret_cast<const uint8_t*>(first.data()), first.size(), 0, size);
    scanner.feedBlock(reinterpret_cast<const uint8_t*>(second.data()), second.size(), first.size(),
                      size);
    scanner.finishFile(size);
    EXPECT_EQ(log.phrases, (Phrases{"aaaa_bbbb_cccc_dddd"}));
}

TEST(PhraseScanner, ByteByByteBlocksAndPiecesAgreeWithTheModel) {
    // Generated text with every kind of byte; words cross the piece boundaries.
    std::mt19937 random(12345);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Mostly spaces and line breaks, and every other non-letter byte too.
    std::string separators = "                              \n\n\n\n\n\r.,";
    for (int c = 0; c < 256; ++c)
        if (!std::isalpha(c)) separators += static_cast<char>(c);
    std::vector<std::string> files;
    for (int f = 0; f < 4; ++f) {
        std::string text;
        while (text.size() < 20000) {
            const auto length =
                static_cast<uint32_t>(random() % 100 == 0 ? 32 + random() % 5 : 1 + random() % 9);
            for (uint32_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
            text += separators[random() % separators.size()];
        }
        if (f % 2 == 1) text += "trailing";  // a file that ends in a letter
        files.push_back(text);
    }
    const ScanResult blocks = Scan(files, Feed::kByBlock);
    const test::ModelScan model = ModelPhrases(files);
    EXPECT_EQ(blocks.phrases, model.phrases);
    EXPECT_EQ(blocks.buffers, model.buffers);
    EXPECT_GT(blocks.phrases.size(), 1000u);
    for (const Feed feed : {Feed::kByByte, Feed::kInRandomPieces}) {
        const ScanResult other = Scan(files, feed);
        EXPECT_EQ(other.phrases, blocks.phrases);
        EXPECT_EQ(other.buffers, blocks.buffers);
        EXPECT_EQ(other.console, blocks.console);
        EXPECT_EQ(other.lineCounts, blocks.lineCounts);
        EXPECT_EQ(other.lineCount, blocks.lineCount);
    }
}

}  // namespace
}  // namespace grav
