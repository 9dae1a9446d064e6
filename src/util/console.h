// util/console.h: where the console's text goes, and the one progress line beside it on stderr.
// The program prints its console text with stdio on `stdout` and its reasons on `stderr`, as
// always. SetUpConsole, called once before anything is printed, can put streams of its own in
// their place (the C library's `stdout` and `stderr` are variables that may be set):
//   * quiet: of the console text only the lines that begin with "Gravlinder: " reach the output,
//     each ended by the line break or carriage return that ends it; every other line (progress
//     lines, figures, the empty lines before a failure message) is dropped whole;
//   * to stderr: the console text goes to descriptor 2 instead of 1, so that descriptor 1 carries
//     nothing but the word list;
//   * the progress line: one line on descriptor 2, redrawn in place (terminal style) or written as
//     an LF-ended line every 10 seconds (lines style). Every other write to descriptor 2 through
//     these streams first clears a line that is shown, so that a reason never lands in the middle
//     of it, and the line is drawn again at the next tick that is due.
// Without any of these the streams stay the C library's own, untouched.
// Invariants:
//   * the progress line is drawn only from the thread that calls ProgressTick and StopProgress;
//     it and the clearing before other stderr text are serialised by one lock;
//   * a shown progress line ends with the cursor on it: nothing else is written after it until
//     it is cleared;
//   * ClearProgressForSignal uses nothing but an atomic flag and write(2).
#pragma once

#include <atomic>
#include <cstdint>

namespace grav {

enum class ProgressStyle : uint8_t { kOff, kTerminal, kLines };

struct ConsoleSetup {
    bool quiet = false;
    bool toStderr = false;
    ProgressStyle progress = ProgressStyle::kOff;
};

// Puts the console streams in place for `setup`; call once, before the first console line.
void SetUpConsole(const ConsoleSetup& setup);

// Whether console text reaches a terminal, for the code that flushes each progress line there.
bool ConsoleIsTerminal();

// What the progress line shows, read at each draw.
struct ProgressFigures {
    uint64_t bytes = 0;
    uint64_t totalBytes = 0;
    uint64_t files = 0;
    uint64_t totalFiles = 0;
    uint64_t phrases = 0;
    uint64_t distinct = 0;
};
using ProgressSource = void (*)(void* context, ProgressFigures& figures);

// Starts the progress line of the style SetUpConsole was given (nothing for kOff): it is drawn at
// once, and then by ProgressTick when due. Its rate and time left count from here.
void StartProgress(ProgressSource source, void* context);

namespace console_detail {
extern std::atomic<bool> gTicking;
void Tick();
}  // namespace console_detail

// Called often (each console line of the scan): draws the line when a redraw is due, at most four
// times a second (every 10 seconds in lines style). One relaxed load when there is no line.
inline void ProgressTick() {
    if (console_detail::gTicking.load(std::memory_order_relaxed)) console_detail::Tick();
}

// Ends the progress line: a shown line is cleared; lines style writes one last line.
void StopProgress();

// From a signal handler that is about to end the process: clears a shown line.
void ClearProgressForSignal();

// Where the scan's console stands, for the progress line and the advice of a failed run: each
// file's size line, then its progress lines with the 64ths of it passed ("Done: n/64"). Called
// where those lines are printed, on the run's thread.
void NoteScanFile(uint64_t size);
void NoteScanPassed(uint64_t passed64ths, uint64_t phraseCount);
// Where the scan stands in the current file, finer than the 64ths: `offset` bytes of it passed
// when `phraseCount` phrases had been handed over (a block or a piece that starts there).
void NoteScanOffset(uint64_t offset, uint64_t phraseCount);
// A piece of the current file, bytes [from, to), whose `phrases` phrases are handed over from
// `firstPhrase` on: the bytes read are taken in proportion within it.
void NoteScanPiece(uint64_t from, uint64_t to, uint64_t firstPhrase, uint64_t phrases);
// The bytes of text read when `phraseCount` phrases had been handed over: what the console has
// shown as read (the files before the current one, and the 64ths of the current one passed),
// and for the phrases since its last line as many bytes each as the phrases before took on
// average (2, the fewest a phrase can take, before any line), never beyond the current file's
// end. A file's bytes count as they are read, not when it opens.
uint64_t ScannedBytes(uint64_t phraseCount);

// "H:MM:SS" for `seconds` into `out` (at least 24 bytes); returns out.
const char* FormatDuration(uint64_t seconds, char* out);

}  // namespace grav
