// scan/piece_join.h: pieces scanned side by side joined into the one-thread scan.
// The joiner walks the pieces of each batch in list order, on one thread, and carries what the
// text before a piece leaves: the window's last words, the scanner's 32-byte buffer, the counters
// and the spinner. For each piece it replays the head (scan/piece_record.h) through a scanner of
// its own that starts with that window and buffer, which gives the head's phrases (at most three,
// the piece's first) with the bytes one thread hands over, and the buffer at the head's end, from
// which the later phrases take their bytes beyond `valid`. It numbers the phrases, draws the
// console lines from the tape and the file marks (each with its place: the phrases handed over
// before it), and checks that neighbouring pieces of a large file met at the same border.
// The phrases then reach an index in exactly the one-thread order with the one-thread bytes and
// counts (ForEachPhrase), or slice by slice with their numbers; the lines are shown, each once
// every phrase before it is stored, with the index's figures of that moment.
// Invariants:
//   * pieces are joined in order, each once; a failure ends the joining for good: the pieces after
//     it are never joined, so nothing of them is seen;
//   * the lines of a batch are in console order and their places never decrease;
//   * the counters after a batch are those of the one-thread scan after the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/run_state.h"
#include "scan/phrase_scanner.h"
#include "scan/piece_scan.h"
#include "util/console.h"

namespace grav {

enum class ScanLineKind : uint8_t { kSize, kProgress, kFileEnd };

struct ScanLine {
    uint64_t place;  // phrases handed over before the line
    uint64_t value;  // the file's size, or the phrase count shown
    uint32_t passed64ths;
    uint32_t spinnerStep;
    ScanLineKind kind;
};

struct HeadPhrase {
    char bytes[32];
    uint32_t lines;  // LF bytes of the piece before it
    uint32_t length;
    uint32_t tapeIndex;  // its word's place on the tape
};

// What the joiner found for one piece.
struct PieceJoin {
    uint64_t firstPhrase = 0;  // number of its first phrase (head phrases first)
    uint64_t lineCount = 0;    // the run's counters before the piece
    uint64_t totalBytes = 0;
    uint32_t fileCount = 0;
    uint32_t compressedFiles = 0;
    uint64_t textBytes = 0;
    uint32_t heads = 0;
    HeadPhrase head[3];
    uint8_t afterHead[32] = {};  // the buffer at the head's end
    bool skipped = false;        // absorbed by the piece before it
};

// The failure a batch ended with, to be reported once everything before it is stored.
struct ScanFailure {
    bool failed = false;
    const char* name = nullptr;  // valid while the batch is
    int failure = 0;
    unsigned mode = 0;
    bool opening = false;
    const DecodeEnding* ending = nullptr;  // kReadDecoding: how the decoder gave up
};

// Ends the run with a failure: "Gravlinder: Can't open file %s \n" or "Gravlinder: Can't read
// file %s \n" and the reason on stderr, exit code 1, as the one-thread reader does.
[[noreturn]] void FailScan(const ScanFailure& failure);

class PieceJoiner {
  public:
    PieceJoiner();
    PieceJoiner(const PieceJoiner&) = delete;
    PieceJoiner& operator=(const PieceJoiner&) = delete;

    // A shard starts with the window and buffer its priming left.
    void startWith(const WindowWords& window, const uint8_t* buffer);

    // Joins the pieces of `batch` (results[i] for piece i) into joins[i] and appends their lines.
    // Returns the number of pieces whose phrases count: all of them, or up to and including the
    // one that failed, which `failure` then describes.
    uint32_t join(const PieceBatch& batch, const PieceResult* results, PieceJoin* joins,
                  std::vector<ScanLine>& lines, ScanFailure& failure);

    uint64_t phraseCount() const { return phraseCount_; }
    uint64_t lineCount() const { return lineCount_; }
    uint64_t totalBytes() const { return totalBytes_; }
    uint32_t fileCount() const { return fileCount_; }
    HandOverCounts counts() const {
        return {phraseCount_, lineCount_, totalBytes_, fileCount_, compressedFiles_, textBytes_};
    }

  private:
    static void Capture(void* context, const char* phrase, uint32_t length);
    void replayHead(const PieceRecord& record, PieceJoin& join, bool* headAccepted);
    void drawLines(const PieceBatch& batch, const PieceResult& result, const PieceJoin& join,
                   const bool* headAccepted, std::vector<ScanLine>& lines);

    RunState replayRun_;
    PhraseScanner replay_;
    ScanConsoleHooks silent_;
    HeadPhrase* capture_ = nullptr;
    uint32_t captured_ = 0;

    WindowWords window_;
    uint8_t buffer_[32] = {};
    uint64_t phraseCount_ = 0;
    uint64_t lineCount_ = 0;
    uint64_t totalBytes_ = 0;
    uint32_t fileCount_ = 0;
    uint32_t compressedFiles_ = 0;
    uint64_t textBytes_ = 0;
    uint32_t spinnerStep_ = 0;
    // The last piece ended inside a large file, at `border_` in the block at `reach_` (or, not
    // continuing, scanned its last file to its end at `reach_`, its size).
    bool continues_ = false;
    uint64_t reach_ = 0;
    uint64_t border_ = 0;
    bool ended_ = false;
};

// What a file's opening or ending adds to the counts: its size and number when it opens, and its
// text (a plain file's when it opens, a compressed file's decoded bytes when it ends).
inline void CountMark(const PlannedFile& file, bool ends, HandOverCounts& counts) {
    if (ends) {
        if (file.compressed) counts.textBytes += file.textBytes;
        return;
    }
    counts.totalBytes += file.size;
    ++counts.fileCount;
    if (file.compressed) {
        ++counts.compressedFiles;
    } else {
        counts.textBytes += file.size;
    }
}

// Every phrase of joined pieces [0, count) in scan order: visit(bytes, length, counts, number)
// with the 32 bytes one thread hands over and its counts at that moment; before each phrase,
// line(ScanLine) for the lines whose place is at most its number, and after the last phrase for
// the rest of `lines` from `nextLine` on (which ends past the last line shown).
template <class Visit, class Line>
void ForEachPhrase(const PieceBatch& batch, const PieceResult* results, const PieceJoin* joins,
                   uint32_t count, const std::vector<ScanLine>& lines, size_t& nextLine,
                   Visit&& visit, Line&& line) {
    for (uint32_t p = 0; p < count; ++p) {
        const PieceResult& result = results[p];
        const PieceJoin& join = joins[p];
        if (join.skipped) continue;
        // A piece within one file: at its first phrase (its file's size line printed by then),
        // where the scan stands is noted, for the share of the text a failure reports.
        const PiecePlan& plan = batch.pieces[p];
        bool placed = plan.endFile != plan.firstFile + 1;
        HandOverCounts counts{join.firstPhrase, join.lineCount,       join.totalBytes,
                              join.fileCount,   join.compressedFiles, join.textBytes};
        // The files opened (and compressed files ended) before a phrase count in its figures.
        size_t mark = 0;
        auto openBefore = [&](auto precedes) {
            while (mark < result.marks.size() && precedes(result.marks[mark])) {
                const FileMark& m = result.marks[mark++];
                CountMark(batch.files[m.file], m.ends, counts);
            }
        };
        auto hand = [&](const char* bytes, uint32_t length, uint32_t pieceLines) {
            const uint64_t number = counts.phraseCount;
            while (nextLine < lines.size() && lines[nextLine].place <= number)
                line(lines[nextLine++]);
            if (!placed) {
                placed = true;
                NoteScanPiece(plan.from, plan.to, number, join.heads + result.record.phraseCount);
            }
            ++counts.phraseCount;
            counts.lineCount = join.lineCount + pieceLines;
            visit(bytes, length, counts, number);
        };
        for (uint32_t h = 0; h < join.heads; ++h) {
            const HeadPhrase& head = join.head[h];
            openBefore([&](const FileMark& m) { return m.words <= head.tapeIndex; });
            hand(head.bytes, head.length, head.lines);
        }
        alignas(16) char bytes[32];
        const PieceRecord& record = result.record;
        for (uint32_t r = 0; r < record.phraseCount; ++r) {
            const PiecePhrase& phrase = record.phrases[r];
            openBefore([&](const FileMark& m) { return m.phrases <= r; });
            std::memcpy(bytes, join.afterHead, sizeof bytes);
            std::memcpy(bytes, phrase.bytes, phrase.valid);
            hand(bytes, phrase.length, phrase.lines);
        }
    }
    while (nextLine < lines.size()) line(lines[nextLine++]);
}

}  // namespace grav
