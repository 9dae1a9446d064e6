#include "scan/piece_join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "scan/scan_test_support.h"
#include "support/scratch_dir.h"

namespace grav {
namespace {

using test::ConsoleCapture;
using test::PhraseLog;
using testsupport::ScratchDir;

// What a scan hands the index and shows on the console.
struct Seen {
    std::vector<std::string> buffers;  // the 32 bytes of every phrase
    std::vector<HandOverCounts> counts;
    std::string console;
    uint64_t phrases = 0, lines = 0, bytes = 0, files = 0;
};

std::FILE* OpenList(const std::string& path, RunState& run) {
    std::FILE* list = std::fopen(path.c_str(), "rb");
    struct stat info;
    stat(path.c_str(), &info);
    run.fileList = list;
    run.fileListSize = static_cast<uint64_t>(info.st_size);
    return list;
}

// The one-thread reader and scanner.
Seen ScanWhole(const std::string& listPath) {
    auto run = std::make_unique<RunState>();
    std::FILE* list = OpenList(listPath, *run);
    Seen seen;
    struct Sink {
        RunState* run;
        Seen* seen;
        std::set<std::string> distinct;
        static void put(void* context, const char* phrase, uint32_t length) {
            auto& self = *static_cast<Sink*>(context);
            self.seen->buffers.emplace_back(phrase, 32);
            self.seen->counts.push_back(self.run->handOverCounts());
            if (self.distinct.emplace(phrase, length).second) ++self.run->index.distinctCount;
        }
    } sink{run.get(), &seen, {}};
    ConsoleCapture console;
    PhraseScanner scanner(*run, &Sink::put, &sink);
    scanner.setConsole(console.file());
    FileListReader reader(*run, scanner);
    reader.setConsole(console.file());
    reader.run();
    seen.console = console.text();
    seen.phrases = run->phraseCount;
    seen.lines = run->lineCount;
    seen.bytes = run->totalBytes;
    seen.files = run->fileCount;
    std::fclose(list);
    return seen;
}

// The arrays of a batch's pieces, as the driver lays them out, and its joins and read block.
struct PieceArrays {
    std::vector<PieceResult> results;
    std::vector<std::vector<PiecePhrase>> phrases;
    std::vector<std::vector<uint8_t>> tapes;
    std::vector<PieceJoin> joins;
    std::vector<uint8_t> block = std::vector<uint8_t>(kReadBlockBytes);

    explicit PieceArrays(uint32_t pieces)
        : results(pieces), phrases(pieces), tapes(pieces), joins(pieces) {
        for (uint32_t i = 0; i < pieces; ++i) {
            phrases[i].resize(kPiecePhraseCapacity);
            tapes[i].resize(kPieceTapeCapacity);
            results[i].record.phrases = phrases[i].data();
            results[i].record.phraseCapacity = kPiecePhraseCapacity;
            results[i].record.tape = tapes[i].data();
            results[i].record.tapeCapacity = kPieceTapeCapacity;
        }
    }
};

// The same list planned into pieces, each scanned on its own (in a shuffled order, as threads
// would finish them) and joined.
Seen ScanInPieces(const std::string& listPath, uint32_t piecesPerBatch, uint64_t seed) {
    auto run = std::make_unique<RunState>();
    std::FILE* list = OpenList(listPath, *run);
    Seen seen;
    ConsoleCapture console;
    PiecePlanner planner(*run);
    PieceJoiner joiner;
    PieceBatch batch;
    PieceArrays arrays(piecesPerBatch);
    std::vector<PieceResult>& results = arrays.results;
    std::vector<PieceJoin>& joins = arrays.joins;
    std::vector<uint8_t>& block = arrays.block;
    std::set<std::string> distinct;
    std::mt19937_64 random(seed);
    while (planner.plan(batch, piecesPerBatch)) {
        std::vector<uint32_t> order(batch.pieces.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        for (uint32_t i : order) ScanPiece(batch, i, results[i], block.data());
        std::vector<ScanLine> lines;
        ScanFailure failure;
        const uint32_t count = joiner.join(batch, results.data(), joins.data(), lines, failure);
        size_t next = 0;
        ForEachPhrase(
            batch, results.data(), joins.data(), count, lines, next,
            [&](const char* bytes, uint32_t length, const HandOverCounts& counts, uint64_t) {
                seen.buffers.emplace_back(bytes, 32);
                seen.counts.push_back(counts);
                distinct.emplace(bytes, length);
            },
            [&](const ScanLine& line) {
                if (line.kind == ScanLineKind::kSize) {
                    FileListReader::PrintSizeLine(console.file(), line.value);
                } else {
                    PhraseScanner::PrintProgressLine(console.file(), line.spinnerStep, line.value,
                                                     distinct.size(), line.passed64ths,
                                                     line.kind == ScanLineKind::kFileEnd);
                }
            });
        EXPECT_FALSE(failure.failed);
        if (failure.failed) break;
    }
    seen.console = console.text();
    seen.phrases = joiner.phraseCount();
    seen.lines = joiner.lineCount();
    seen.bytes = joiner.totalBytes();
    seen.files = joiner.fileCount();
    std::fclose(list);
    return seen;
}

void ExpectSame(const Seen& whole, const Seen& pieces) {
    EXPECT_EQ(pieces.phrases, whole.phrases);
    EXPECT_EQ(pieces.lines, whole.lines);
    EXPECT_EQ(pieces.bytes, whole.bytes);
    EXPECT_EQ(pieces.files, whole.files);
    ASSERT_EQ(pieces.buffers.size(), whole.buffers.size());
    for (size_t i = 0; i < whole.buffers.size(); ++i) {
        ASSERT_EQ(pieces.buffers[i], whole.buffers[i]) << "phrase " << i;
        const HandOverCounts& a = pieces.counts[i];
        const HandOverCounts& b = whole.counts[i];
        ASSERT_EQ(a.phraseCount, b.phraseCount) << i;
        ASSERT_EQ(a.lineCount, b.lineCount) << i;
        ASSERT_EQ(a.totalBytes, b.totalBytes) << i;
        ASSERT_EQ(a.fileCount, b.fileCount) << i;
    }
    EXPECT_TRUE(pieces.console == whole.console)
        << pieces.console.size() << " vs " << whole.console.size();
}

// Text whose words, breaks, line ends and overlong runs fall at random, so that piece borders
// meet every case: inside words, on breaks, after fewer than three words, in overlong runs.
std::string RandomText(std::mt19937_64& random, uint64_t bytes, uint32_t breakEvery,
                       uint32_t overlongEvery) {
    std::string text;
    while (text.size() < bytes) {
        const uint64_t r = random();
        if (overlongEvery != 0 && r % overlongEvery == 0) {
            text.append(32 + r % 70, static_cast<char>('a' + r % 26));
        } else {
            const uint32_t letters = 1 + static_cast<uint32_t>(r >> 8) % 9;
            for (uint32_t i = 0; i < letters; ++i)
                text += static_cast<char>((i == 0 && (r & 64) ? 'A' : 'a') + (random() % 6));
        }
        const uint64_t s = random();
        if (breakEvery != 0 && s % breakEvery == 0) {
            text += ".,;:!?\t"[s % 7];
        } else {
            text += (s & 15) == 0 ? "\n" : (s & 15) == 1 ? " 12 " : " ";
        }
    }
    return text;
}

TEST(PieceJoin, PiecesGiveTheOneThreadScan) {
    std::mt19937_64 random(11);
    struct Case {
        const char* what;
        std::vector<std::string> files;
        uint32_t piecesPerBatch;
    };
    std::vector<Case> cases;
    {
        // Many tiny and empty files: the window runs through them; small files grouped.
        std::vector<std::string> files;
        for (int f = 0; f < 700; ++f)
            files.push_back(f % 9 == 0 ? "" : RandomText(random, random() % 40, 50, 0));
        cases.push_back({"tiny files", files, 5});
    }
    cases.push_back({"large file, breaks", {RandomText(random, 900000, 12, 0)}, 3});
    cases.push_back(
        {"large file, no breaks, overlong runs", {RandomText(random, 700000, 0, 9)}, 4});
    {
        // A block of letters only (no border in it), a file that is one letter run, and a file
        // whose second block's only non-letter is its last byte.
        std::string letters(400000, 'k');
        std::string text = RandomText(random, 140000, 20, 0) + letters + " end of it all. " +
                           RandomText(random, 200000, 20, 0);
        std::string exact = RandomText(random, kReadBlockBytes, 0, 0);
        exact.resize(kReadBlockBytes);
        exact.append(kReadBlockBytes - 1, 'w');
        exact += ' ';
        cases.push_back({"absorbed blocks",
                         {RandomText(random, 1000, 0, 0), text, std::string(300000, 'z'), exact,
                          "tail words here"},
                         2});
    }
    {
        // Files of a block, a block and a byte, two blocks, and two blocks and a byte: the last
        // piece of a large file may hold a single byte or start at the file's end.
        std::vector<std::string> files;
        for (uint64_t size :
             {kReadBlockBytes, kReadBlockBytes + 1, 2 * kReadBlockBytes, 2 * kReadBlockBytes + 1}) {
            std::string text = RandomText(random, size, 15, 0);
            text.resize(size);
            files.push_back(text);
        }
        cases.push_back({"block sizes", files, 3});
    }
    {
        // Over 2^18 phrases: progress lines at later multiples land in some piece.
        std::vector<std::string> files;
        for (int f = 0; f < 6; ++f) files.push_back(RandomText(random, 700000, 40, 200));
        cases.push_back({"progress lines", files, 7});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("piece_join");
        std::string names;
        for (size_t f = 0; f < c.files.size(); ++f) {
            const std::string name = "f" + std::to_string(f) + ".txt";
            dir.write(name, c.files[f]);
            names += dir.path() + "/" + name + "\n";
        }
        dir.write("in.lst", names);
        const Seen whole = ScanWhole(dir.path() + "/in.lst");
        ASSERT_GT(whole.phrases, 0u);
        ExpectSame(whole, ScanInPieces(dir.path() + "/in.lst", c.piecesPerBatch, 5));
    }
}

// A file that goes missing after it was planned, and one that ends before its measured size:
// the joining stops at its piece with the failure the reader ends the run with, after exactly the
// phrases and lines that one thread shows before it.
TEST(PieceJoin, AFailingFileEndsTheJoiningAfterEverythingBeforeIt) {
    std::mt19937_64 random(23);
    for (const bool shrinks : {false, true}) {
        SCOPED_TRACE(shrinks ? "shrinks" : "goes missing");
        ScratchDir dir("piece_join");
        std::string names, before;
        for (int f = 0; f < 40; ++f) {
            const std::string name = "f" + std::to_string(f) + ".txt";
            const std::string text = RandomText(random, f == 30 ? 400000 : 9000, 30, 0);
            dir.write(name, text);
            names += dir.path() + "/" + name + "\n";
            if (f < 30) before += dir.path() + "/" + name + "\n";
        }
        dir.write("in.lst", names);
        dir.write("before.lst", before);
        auto run = std::make_unique<RunState>();
        std::FILE* list = OpenList(dir.path() + "/in.lst", *run);
        PiecePlanner planner(*run);
        PieceJoiner joiner;
        PieceBatch batch;
        const uint32_t pieces = 64;
        PieceArrays arrays(pieces);
        std::vector<PieceResult>& results = arrays.results;
        std::vector<PieceJoin>& joins = arrays.joins;
        std::vector<uint8_t>& block = arrays.block;
        ASSERT_TRUE(planner.plan(batch, pieces));
        // After planning, before the scan: file 30 loses its second block, or goes.
        const std::string failing = dir.path() + "/f30.txt";
        if (shrinks) {
            ASSERT_EQ(truncate(failing.c_str(), 200000), 0);
        } else {
            ASSERT_EQ(unlink(failing.c_str()), 0);
        }
        for (uint32_t i = 0; i < batch.pieces.size(); ++i)
            ScanPiece(batch, i, results[i], block.data());
        std::vector<ScanLine> lines;
        ScanFailure failure;
        const uint32_t count = joiner.join(batch, results.data(), joins.data(), lines, failure);
        ASSERT_TRUE(failure.failed);
        EXPECT_EQ(std::string(failure.name), failing);
        EXPECT_EQ(failure.opening, !shrinks);
        EXPECT_EQ(failure.failure, shrinks ? kReadShorter : ENOENT);
        EXPECT_LT(count, batch.pieces.size());
        std::vector<std::string> buffers;
        size_t next = 0;
        uint64_t shown = 0;
        ForEachPhrase(
            batch, results.data(), joins.data(), count, lines, next,
            [&](const char* bytes, uint32_t, const HandOverCounts&, uint64_t) {
                buffers.emplace_back(bytes, 32);
            },
            [&](const ScanLine&) { ++shown; });
        // One thread shows the 30 files before it, and for the shrunk file its size line and
        // the phrases of its first block.
        const Seen whole = ScanWhole(dir.path() + "/before.lst");
        const auto wholeLines =
            static_cast<uint64_t>(std::count(whole.console.begin(), whole.console.end(), '\n') +
                                  std::count(whole.console.begin(), whole.console.end(), '\r'));
        if (!shrinks) {
            EXPECT_EQ(buffers, whole.buffers);
            EXPECT_EQ(shown, wholeLines);
        } else {
            ASSERT_GT(buffers.size(), whole.buffers.size());
            EXPECT_TRUE(std::equal(whole.buffers.begin(), whole.buffers.end(), buffers.begin()));
            EXPECT_GT(shown, wholeLines);  // the shrunk file's size line at least
        }
        std::fclose(list);
    }
}

}  // namespace
}  // namespace grav
