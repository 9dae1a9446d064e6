// Compressed files in the list: each fixture is run twice, once with the texts compressed (in the
// formats this build reads) and once with the same texts plain, on one thread and on four, and
// the word lists must be the same; the console and log of one thread and four must be the same
// too. Then the endings of broken streams, the 64ths of a compressed file, and the refusal before
// the run of a format the build lacks (which only a build without that library can show).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"
#include "support/packed_text.h"

namespace grav::cli {
namespace {

constexpr uint64_t kBlock = 131072;

const Compression kFormats[] = {Compression::kGzip, Compression::kZstd, Compression::kXz,
                                Compression::kBzip2};

// Whether this build decodes any of the formats (the tests that decode have nothing to run
// otherwise).
bool DecodesAny() {
    for (const Compression format : kFormats)
        if (CompressionBuilt(format)) return true;
    return false;
}

// Runs with GRAVLINDER_THREADS set to `threads`.
RunResult RunOn(const CliDir& dir, const std::vector<std::string>& args, const char* threads) {
    return dir.run(args, [threads]() { setenv("GRAVLINDER_THREADS", threads, 1); });
}

// Distinct words, a few phrases each, with breaks now and then.
std::string Words(uint64_t first, uint64_t count, bool breaks = true) {
    std::string text;
    for (uint64_t i = 0; i < count; ++i) {
        text += LetterCode((first + i) * 2654435761u % 5000000);
        text += breaks && i % 11 == 10 ? ". " : (i % 8 == 7 ? "\n" : " ");
    }
    return text;
}

// A file of the fixture: its text, and how it is stored when compressed.
struct Part {
    std::string text;
    bool compress = true;
    std::vector<std::string> members;  // more than one: concatenated members of these texts
    std::string after;                 // bytes after the last member (zeros)
};

Part Packed(const std::string& text) { return Part{text, true, {}, ""}; }
Part Plain(const std::string& text) { return Part{text, false, {}, ""}; }
// Concatenated members, frames or streams of `texts`; the text is theirs one after the other.
Part Members(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& t : texts) text += t;
    return Part{text, true, texts, ""};
}
Part Followed(const std::string& text, const std::string& after) {
    return Part{text, true, {}, after};
}

struct Fixture {
    const char* what;
    std::vector<Part> parts;
};

// The files of `fixture`, stored plain (compressed false) or in `format`; returns the list.
void WriteFixture(const CliDir& dir, const Fixture& fixture, Compression format, bool compressed) {
    std::string list;
    for (size_t p = 0; p < fixture.parts.size(); ++p) {
        const Part& part = fixture.parts[p];
        const std::string name =
            "f" + std::to_string(p) + (compressed && part.compress ? ".z" : "");
        std::string bytes;
        if (!compressed || !part.compress) {
            bytes = part.text;
        } else if (part.members.empty()) {
            bytes = Pack(format, part.text) + part.after;
        } else {
            for (const std::string& member : part.members) bytes += Pack(format, member);
            bytes += part.after;
        }
        dir.write(name, bytes);
        list += name + "\n";
    }
    dir.write("in.lst", list);
}

std::string LogLine(const std::string& log, const std::string& prefix) {
    for (const std::string& line : LastLogRecord(log))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

// The console and log without the lines of times and rates.
std::string Steady(const std::string& text) {
    static const std::regex timed("(Time for[^\n]*|[^\n]*per second performance[^\n]*)\n");
    return std::regex_replace(text, timed, "");
}

TEST(CompressedCorpora, ReadAsTheirTextOnAnyNumberOfThreads) {
    if (!DecodesAny()) GTEST_SKIP() << "this build decodes no format";
    const std::string big = RandomText(600000, 3);  // several read blocks even compressed
    const std::string one = Words(100000, 400);
    const std::string two = Words(200000, 300);
    const std::vector<Fixture> fixtures = {
        {"one member", {Packed(one)}},
        {"several members, frames or streams", {Members({one, two, "", one})}},
        {"an empty stream between plain files", {Plain(one), Packed(""), Plain(two)}},
        {"a stream that ends inside a word, the window running into a plain file and back",
         {Packed(one + "unfinishe"), Plain("dword and on without a break " + two),
          Packed("x y z " + one)}},
        {"a stream of many blocks among small ones",
         {Packed(two), Packed(big), Plain(one), Packed(two)}},
        {"trailing zeros", {Followed(one, std::string(96, '\0'))}},
        {"texts that begin with a signature's letters are text",
         {Plain("BZh91 tea leaves and other words: " + one), Plain("BZh9 " + two),
          Plain("(\xB5/ plain words follow " + one)}},
    };
    for (const Compression format : kFormats) {
        if (!CompressionBuilt(format)) continue;
        for (const Fixture& fixture : fixtures) {
            SCOPED_TRACE(std::string(CompressionName(format)) + ": " + fixture.what);
            CliDir plain;
            WriteFixture(plain, fixture, format, false);
            const RunResult expected = RunOn(plain, {"in.lst", "out.txt", "1023", "D", "X"}, "1");
            ASSERT_EQ(expected.exitCode, 0) << expected.errors;
            uint64_t textBytes = 0;
            for (const Part& part : fixture.parts) textBytes += part.text.size();

            std::string firstConsole;
            std::string firstLog;
            for (const char* threads : {"1", "4"}) {
                SCOPED_TRACE(std::string("threads ") + threads);
                CliDir dir;
                WriteFixture(dir, fixture, format, true);
                const RunResult result =
                    RunOn(dir, {"in.lst", "out.txt", "1023", "D", "X"}, threads);
                ASSERT_EQ(result.exitCode, 0) << result.errors;
                EXPECT_EQ(result.errors, "");
                EXPECT_TRUE(dir.read("out.txt") == plain.read("out.txt"))
                    << "the word lists differ";
                const std::string log = dir.log();
                for (const char* prefix : {"Word count:", "Number Of Files:", "Number Of Lines:"})
                    EXPECT_EQ(LogLine(log, prefix), LogLine(plain.log(), prefix)) << prefix;
                bool anyCompressed = false;
                for (const Part& part : fixture.parts) anyCompressed |= part.compress;
                EXPECT_EQ(LogLine(log, "Size of all TEXTual Files decompressed:"),
                          anyCompressed
                              ? "Size of all TEXTual Files decompressed: " + Grouped(textBytes)
                              : "");
                if (firstConsole.empty()) {
                    firstConsole = result.output;
                    firstLog = log;
                } else {
                    EXPECT_EQ(Steady(result.output), Steady(firstConsole));
                    EXPECT_EQ(Steady(log), Steady(firstLog));
                }
            }
        }
    }
}

TEST(CompressedCorpora, BrokenStreamsEndTheRunWithTheirReasonAndReplaceNoList) {
    if (!DecodesAny()) GTEST_SKIP() << "this build decodes no format";
    const std::string small = Words(0, 500);
    const std::string large = RandomText(700000, 5);
    struct Case {
        const char* what;
        std::string (*make)(const std::string& packed);
        bool largeText;
        const char* reason;  // after "gravlinder: PATH: " and the format's name
    };
    const Case cases[] = {
        {"truncated", [](const std::string& p) { return p.substr(0, p.size() - 9); }, false,
         "data ends before the end of its stream"},
        {"trailing garbage", [](const std::string& p) { return p + "garbage"; }, false, "corrupt"},
        {"garbage after zeros", [](const std::string& p) { return p + std::string(8, '\0') + "x"; },
         false, "corrupt"},
        {"trailing garbage after many blocks", [](const std::string& p) { return p + "garbage"; },
         true, "corrupt"},
        {"a changed byte",
         [](const std::string& p) {
             std::string bytes = p;
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
             bytes[bytes.size() / 2 + 1] = static_cast<char>(bytes[bytes.size() / 2 + 1] ^ 0x2A);
             return bytes;
         },
         false, "corrupt"},
    };
    for (const Compression format : kFormats) {
        if (!CompressionBuilt(format)) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(CompressionName(format)) + ": " + c.what);
            const std::string bytes = c.make(Pack(format, c.largeText ? large : small));
            std::string firstOutput;
            for (const char* threads : {"1", "4"}) {
                SCOPED_TRACE(std::string("threads ") + threads);
                CliDir dir;
                dir.write("a.txt", small);
                dir.write("b.z", bytes);
                dir.write("in.lst", "a.txt\nb.z\na.txt\n");
                dir.write("out.txt", "the old list\r\n");
                const RunResult result =
                    RunOn(dir, {"-q", "in.lst", "out.txt", "1023", "D", "X"}, threads);
                EXPECT_EQ(result.exitCode, 1);
                EXPECT_EQ(result.output, "Gravlinder: Can't read file b.z \n");
                std::string reason = std::string("gravlinder: b.z: ");
                if (std::string(c.reason) == "corrupt") {
                    // Where the block in which the decoder found the fault starts.
                    const std::regex corrupt("gravlinder: b\\.z: corrupt " +
                                             std::string(CompressionName(format)) +
                                             " data at byte ([0-9]+)\n");
                    std::smatch match;
                    ASSERT_TRUE(std::regex_match(result.errors, match, corrupt)) << result.errors;
                    const uint64_t at = std::stoull(match[1]);
                    EXPECT_EQ(at % kBlock, 0u);
                    EXPECT_LT(at, bytes.size());
                    if (c.largeText) {
                        EXPECT_GT(bytes.size(), 2 * kBlock);
                        EXPECT_EQ(at, (bytes.size() - 1) / kBlock * kBlock);
                    }
                } else {
                    EXPECT_EQ(result.errors,
                              reason + CompressionName(format) + " " + c.reason + "\n");
                }
                EXPECT_EQ(dir.read("out.txt"), "the old list\r\n");
                if (firstOutput.empty()) {
                    firstOutput = result.errors;
                } else {
                    EXPECT_EQ(result.errors, firstOutput);
                }
            }
        }
    }
}

// The 64ths of a compressed file: each word counts where the last block handed to the decoder
// before it came out ends, so every "Done: n/64" of the file is that of a block's end.
TEST(CompressedCorpora, ProgressCountsTheBlocksOnDisk) {
    if (!DecodesAny()) GTEST_SKIP() << "this build decodes no format";
    const std::string text = RandomText(1400000, 9);
    for (const Compression format : kFormats) {
        if (!CompressionBuilt(format)) continue;
        SCOPED_TRACE(CompressionName(format));
        const std::string packed = Pack(format, text);
        ASSERT_GT(packed.size(), 3 * kBlock);
        std::set<uint64_t> allowed;
        for (uint64_t end = kBlock; end < packed.size(); end += kBlock)
            allowed.insert(end * 64 / packed.size());
        allowed.insert(64);
        std::string firstOutput;
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            CliDir dir;
            dir.write("big.z", packed);
            dir.write("in.lst", "big.z\n");
            const RunResult result = RunOn(dir, {"in.lst", "out.txt", "4000", "D", "X"}, threads);
            ASSERT_EQ(result.exitCode, 0) << result.errors;
            EXPECT_NE(
                result.output.find("Size of Input TEXTual file: " + Grouped(packed.size()) + "\n"),
                std::string::npos);
            const std::regex done("Done: ([0-9]+)/64");
            size_t lines = 0;
            for (auto it = std::sregex_iterator(result.output.begin(), result.output.end(), done);
                 it != std::sregex_iterator(); ++it) {
                ++lines;
                const uint64_t n = std::stoull((*it)[1]);
                EXPECT_TRUE(allowed.count(n) == 1) << n;
            }
            EXPECT_GE(lines, 3u);  // two lines of 2^18 phrases, and the file's end
            if (firstOutput.empty()) {
                firstOutput = Steady(result.output);
            } else {
                EXPECT_EQ(Steady(result.output), firstOutput);
            }
        }
    }
}

// The "Word count: N of them" figure of the last record of a log.
uint64_t WordCountOf(const std::string& log) {
    std::string line = LogLine(log, "Word count: ");
    std::string digits;
    for (size_t i = sizeof "Word count: " - 1; i < line.size() && line[i] != ' '; ++i)
        if (line[i] != ',') digits += line[i];
    return digits.empty() ? UINT64_MAX : std::stoull(digits);
}

// A shard primes its window through the compressed files before its first one, decoded whole:
// its phrases and the other shard's are exactly those of one run.
TEST(CompressedCorpora, AShardPrimesItsWindowThroughCompressedFiles) {
    if (!DecodesAny()) GTEST_SKIP() << "this build decodes no format";
    for (const Compression format : kFormats) {
        if (!CompressionBuilt(format)) continue;
        SCOPED_TRACE(CompressionName(format));
        CliDir dir;
        // The window at f2 holds "alpha beta" of f0 and "gamma" of f1: neither f1 nor the end of
        // f0 has a break after them.
        dir.write("f0.z", Pack(format, RandomText(300000, 4) + ". alpha beta"));
        dir.write("f1.z", Pack(format, "gamma"));
        dir.write("f2.txt", "delta epsilon zeta eta theta\n");
        dir.write("in.lst", "f0.z\nf1.z\nf2.txt\n");
        mkdir(dir.pathOf("a").c_str(), 0777);
        mkdir(dir.pathOf("b").c_str(), 0777);
        const RunResult whole = dir.run({"in.lst", "whole.txt", "2000", "D", "X"});
        ASSERT_EQ(whole.exitCode, 0) << whole.errors;
        const RunResult first = dir.run({"--shard", "0:2", "in.lst", "a/w.txt", "2000", "D", "X"});
        const RunResult second = dir.run({"--shard", "2:3", "in.lst", "b/w.txt", "2000", "D", "X"});
        ASSERT_EQ(first.exitCode, 0) << first.errors;
        ASSERT_EQ(second.exitCode, 0) << second.errors;
        EXPECT_EQ(
            WordCountOf(dir.read("a/Gravlinder.LOG")) + WordCountOf(dir.read("b/Gravlinder.LOG")),
            WordCountOf(dir.log()));
        std::vector<std::string> merged = SplitCrLfLines(dir.read("a/w.txt"));
        for (const std::string& line : SplitCrLfLines(dir.read("b/w.txt"))) merged.push_back(line);
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        EXPECT_EQ(merged, SplitCrLfLines(dir.read("whole.txt")));
        const std::vector<std::string> second_list = SplitCrLfLines(dir.read("b/w.txt"));
        EXPECT_NE(std::find(second_list.begin(), second_list.end(), "alpha_beta_gamma_delta"),
                  second_list.end());
    }
}

// A build without a format refuses its files before the run, by their first six bytes.
TEST(CompressedCorpora, AFormatTheBuildLacksIsRefusedBeforeTheRun) {
    const std::string missing = MissingFormats();
    if (missing.empty()) GTEST_SKIP() << "this build reads every format";
    // The signatures alone: the check reads no more than the first bytes.
    const struct {
        Compression format;
        std::string head;
    } heads[] = {
        {Compression::kGzip, std::string("\x1F\x8B\x08\x00\x00\x00", 6) + "rest"},
        {Compression::kZstd, std::string("\x28\xB5\x2F\xFD\x04\x00", 6) + "rest"},
        {Compression::kXz, std::string("\xFD\x37\x7A\x58\x5A\x00", 6) + "rest"},
        {Compression::kBzip2, std::string("BZh91AY&SY", 10) + "rest"},
    };
    for (const auto& h : heads) {
        if (CompressionBuilt(h.format)) continue;
        SCOPED_TRACE(CompressionName(h.format));
        CliDir dir;
        dir.write("a.txt", Words(0, 100));
        dir.write("b.z", h.head);
        dir.write("in.lst", "a.txt\nb.z\n");
        const RunResult result = dir.run({"in.lst", "out.txt"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.output.find("Gravlinder: Can't read file b.z \n"), std::string::npos);
        EXPECT_EQ(result.output.find("Size of Input TEXTual file"), std::string::npos);
        const std::string name = CompressionName(h.format);
        EXPECT_EQ(result.errors, "gravlinder: b.z: " + name +
                                     "-compressed, and this build reads no " + name + "\n");
        EXPECT_EQ(dir.log(), "");
        EXPECT_FALSE(dir.exists("out.txt"));
    }
}

}  // namespace
}  // namespace grav::cli
