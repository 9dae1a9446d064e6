/*
 * Joins pieces of text that were scanned separately into the phrases, counts and console lines
 * that one scan in order would give. PieceJoiner carries the window, the word buffer, the counts
 * and the spinner step from piece to piece, so batches must be joined in text order, after
 * startWith has set the first window and buffer. For each piece, join checks that it meets the one
 * before, replays its first words through a real scanner, draws its lines and then moves the
 * carried state on. A failure ends the run, and FailScan reports it.
 */
#include "scan/piece_join.h"

#include <cstring>

#include "util/fatal.h"

namespace grav {

namespace {

// The replay's own progress lines are thrown away, because drawLines makes the lines for head
// words along with the rest.
void SilentProgress(void*, uint32_t, uint64_t, uint64_t, bool) {}

const char* ReadReason(int failure) {
    switch (failure) {
        case kReadShorter:
            return "Shorter than its measured size";
        case kReadLonger:
            return "Longer than its measured size";
        case kReadChanged:
            return "Changed while it was read";
        case kReadOverflow:
            return "More words than a piece holds";
        default:
            return ReasonOf(failure);
    }
}

}  // namespace

void FailScan(const ScanFailure& failure) {
    if (failure.failure == kReadDecoding && failure.ending != nullptr)
        FailDecoding(failure.name, *failure.ending);
    if (failure.opening) FailListedName(failure.name, failure.failure, failure.mode);
    FailBecause(kExitFailure, failure.name, ReadReason(failure.failure),
                "Gravlinder: Can't read file %s \n", failure.name);
}

// The replay scanner is handed this object's address as its sink context, so a PieceJoiner must
// stay where it was built. Its one file is started here and never finished; every replay feeds
// into it.
PieceJoiner::PieceJoiner() : replay_(replayRun_, &PieceJoiner::Capture, this) {
    silent_.progressLine = &SilentProgress;
    silent_.context = nullptr;
    replay_.setConsoleHooks(&silent_);
    replay_.startFile();
}

void PieceJoiner::startWith(const WindowWords& window, const uint8_t* buffer) {
    window_ = window;
    std::memcpy(buffer_, buffer, sizeof buffer_);
}

// Runs inside replay_.feedBlock, while capture_ points at the current piece's head array. All of
// head.bytes is copied whatever the length, so the bytes the buffer holds after the phrase come
// along too.
void PieceJoiner::Capture(void* context, const char* phrase, uint32_t length) {
    auto& self = *static_cast<PieceJoiner*>(context);
    HeadPhrase& head = self.capture_[self.captured_++];
    std::memcpy(head.bytes, phrase, sizeof head.bytes);
    head.length = length;
}

// A piece's first words may finish phrases begun before it, which its own scan could not know.
// With "one two six" carried in the window, a head word "ten" gives one_two_six_ten and sets
// headAccepted[0]. The caller's array has three places, so a head may hold at most three kWord
// events.
void PieceJoiner::replayHead(const PieceRecord& record, PieceJoin& join, bool* headAccepted) {
    replay_.setWindowWords(window_);
    replay_.setBuffer(buffer_);
    capture_ = join.head;
    captured_ = 0;
    uint32_t word = 0;  // head words so far: their tape places
    uint8_t text[kMaxWordLetters + 2];
    for (uint32_t e = 0; e < record.headEvents; ++e) {
        const HeadEvent& event = record.head[e];
        // Each event is fed as text that ends in a non-letter, so no word stays open.
        uint64_t bytes = 0;
        switch (event.kind) {
            case HeadKind::kWord:
                std::memcpy(text, event.letters, event.length);
                bytes = event.length;
                text[bytes++] = ' ';
                break;
            // Fed rather than skipped, so that the buffer ends up as an overlong word leaves it.
            case HeadKind::kOverlong:
                std::memcpy(text, event.letters, kMaxWordLetters);
                bytes = kMaxWordLetters;
                text[bytes++] = 'q';  // one letter more: no word
                text[bytes++] = ' ';
                break;
            case HeadKind::kBreak:
                text[bytes++] = '.';
                break;
        }
        const uint32_t before = captured_;
        replay_.feedBlock(text, bytes, 0, 1);
        if (event.kind != HeadKind::kWord) continue;
        headAccepted[word] = captured_ > before;
        if (captured_ > before) {
            // The line count comes from the event, since the replayed text holds no line feeds.
            join.head[captured_ - 1].lines = event.lines;
            join.head[captured_ - 1].tapeIndex = word;
        }
        ++word;
    }
    join.heads = captured_;
    std::memcpy(join.afterHead, replay_.buffer(), sizeof join.afterHead);
    capture_ = nullptr;
}

// Returns how many entries of joins were gone through; on a failure that includes the failing
// piece, so a failure in piece 2 returns 3.
uint32_t PieceJoiner::join(const PieceBatch& batch, const PieceResult* results, PieceJoin* joins,
                           std::vector<ScanLine>& lines, ScanFailure& failure) {
    failure = ScanFailure{};
    const auto pieces = static_cast<uint32_t>(batch.pieces.size());
    for (uint32_t p = 0; p < pieces && !ended_; ++p) {
        const PiecePlan& plan = batch.pieces[p];
        const PieceResult& result = results[p];
        PieceJoin& join = joins[p];
        join = PieceJoin{};
        auto failWith = [&](uint32_t file, int why, unsigned mode, bool opening) {
            failure = ScanFailure{true, batch.nameOf(file), why, mode, opening};
            ended_ = true;
        };
        // A later piece of a large file must start at the border where the one before it
        // stopped, or lie wholly inside what that one scanned on through (absorbed).
        if (plan.from > 0 && !plan.decoded) {
            const bool agrees = result.absorbed
                                    ? reach_ > plan.from
                                    : continues_ && reach_ == plan.from && result.start == border_;
            if (!agrees && result.failure == 0) {
                join.skipped = true;
                failWith(plan.firstFile, kReadChanged, 0, false);
                return p + 1;
            }
            // Skipping leaves reach_ and border_ alone, so the next piece is checked against the
            // same earlier one.
            if (result.absorbed) {
                join.skipped = true;
                continue;
            }
        }
        if (result.record.overflow) {
            join.skipped = true;
            failWith(plan.firstFile, kReadOverflow, 0, false);
            return p + 1;
        }
        // These are the totals before this piece, so they must be taken before the additions
        // below.
        join.firstPhrase = phraseCount_;
        join.lineCount = lineCount_;
        join.totalBytes = totalBytes_;
        join.fileCount = fileCount_;
        join.compressedFiles = compressedFiles_;
        join.textBytes = textBytes_;
        bool headAccepted[3] = {};
        replayHead(result.record, join, headAccepted);
        // Must run while phraseCount_ still excludes this piece, and after the replay that fills
        // headAccepted and join.heads.
        drawLines(batch, result, join, headAccepted, lines);

        // What the text after this piece starts with.
        window_ = result.record.headOpen ? replay_.windowWords() : result.window;
        // The order matters: the piece wrote only the first result.valid bytes itself, and the
        // rest are what the head left. With valid at 10, bytes 0 to 9 come from the piece.
        std::memcpy(buffer_, join.afterHead, sizeof buffer_);
        std::memcpy(buffer_, result.buffer, result.valid);
        phraseCount_ += join.heads + result.record.phraseCount;
        lineCount_ += result.lines;
        HandOverCounts counts = this->counts();
        for (const FileMark& mark : result.marks)
            CountMark(batch.files[mark.file], mark.ends, counts);
        totalBytes_ = counts.totalBytes;
        fileCount_ = counts.fileCount;
        compressedFiles_ = counts.compressedFiles;
        textBytes_ = counts.textBytes;
        continues_ = !plan.decoded && result.failure == 0 &&
                     result.endNominal < batch.files[plan.endFile - 1].size;
        reach_ = result.endNominal;
        border_ = result.end;
        if (result.failure != 0) {
            failWith(result.failedFile, result.failure, result.failureMode, result.failedOpening);
            // The ending points into the batch, which must therefore outlive the report of the
            // failure.
            if (result.failure == kReadDecoding)
                failure.ending =
                    plan.decoded ? &plan.ending : &batch.files[result.failedFile].ending;
            return p + 1;
        }
    }
    return pieces;
}

void PieceJoiner::drawLines(const PieceBatch& batch, const PieceResult& result,
                            const PieceJoin& join, const bool* headAccepted,
                            std::vector<ScanLine>& lines) {
    const PieceRecord& record = result.record;
    // Head words are the first tape bytes; their phrase bits come from the replay.
    uint32_t headWords = 0;
    for (uint32_t e = 0; e < record.headEvents; ++e)
        headWords += record.head[e].kind == HeadKind::kWord;
    const uint64_t phrases = join.heads + record.phraseCount;
    // Rounds up to a multiple of 2^18: 300,000 gives 524,288, while 0 stays 0. If the piece's last
    // phrase lands exactly on the multiple, the word-by-word path is still needed, as words after
    // it may print.
    const uint64_t firstMultiple = (phraseCount_ + kProgressMask) & ~kProgressMask;
    uint64_t count = phraseCount_;
    // Only a file's end takes a spinner step; a size line must not, or the spinner would skip a
    // character.
    auto markLine = [&](const FileMark& mark) {
        if (mark.ends) {
            lines.push_back(ScanLine{count, count, 64, spinnerStep_++, ScanLineKind::kFileEnd});
        } else {
            lines.push_back(
                ScanLine{count, batch.files[mark.file].size, 0, 0, ScanLineKind::kSize});
        }
    };
    size_t mark = 0;
    if (firstMultiple > phraseCount_ + phrases) {
        // No word of this piece sees the count on a multiple of 2^18: only the files' lines.
        for (const FileMark& m : result.marks) {
            // m.phrases leaves out phrases finished by head words, so the accepted ones before the
            // mark are added.
            uint64_t headsBefore = 0;
            for (uint32_t w = 0; w < headWords && w < m.words; ++w) headsBefore += headAccepted[w];
            count = phraseCount_ + headsBefore + m.phrases;
            markLine(m);
        }
        return;
    }
    // Word by word, as the scanner would have shown them.
    for (uint32_t w = 0; w < record.words; ++w) {
        // A mark with words at 5 is drawn before tape[5], the sixth word.
        while (mark < result.marks.size() && result.marks[mark].words <= w)
            markLine(result.marks[mark++]);
        const uint8_t tape = record.tape[w];
        // Tested before this word's phrase is added: from a count of 0, the fourth word still
        // prints 0 although it completes the first phrase.
        if ((count & kProgressMask) == 0)
            lines.push_back(ScanLine{count, count, static_cast<uint32_t>(tape & kTapeSixtyFourths),
                                     spinnerStep_++, ScanLineKind::kProgress});
        const bool phrase = w < headWords ? headAccepted[w] : (tape & kTapePhrase) != 0;
        count += phrase;
    }
    while (mark < result.marks.size()) markLine(result.marks[mark++]);
}

}  // namespace grav
