// scan/file_list_reader.h: walks the file list and delivers every text file's bytes to the scanner.
// The list is read byte by byte: LF ends a name, CR is ignored anywhere, a line of 1..255 bytes is
// a name used exactly as it stands; a last line without LF counts too. Each named file is opened,
// measured with a 64-bit seek and read in blocks of 131,072 bytes, only at multiples of 131,072 and
// only while a whole block and at least one more byte lie ahead; the rest of the file (1..131,072
// bytes) is read in one piece. Its bytes go to PhraseScanner in order, exactly fileSize of them.
// RunState counters raised here: fileCount and totalBytes (measured sizes) when a file opens;
// lineCount (LF bytes) is raised by the scanner as the bytes pass.
// Failures end the run with "Gravlinder: Can't open file %s \n" (a name that cannot be opened, is
// not a regular file, or is longer than 255 bytes) or "Gravlinder: Can't read file %s \n" (a file
// that delivers fewer bytes than measured), exit code 1.
// Invariant: no byte of one file stays in readBuffer_ for the next; a short read is never padded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/run_state.h"
#include "scan/phrase_scanner.h"

namespace grav {

inline constexpr uint32_t kReadBlockBytes = 131072;
inline constexpr uint32_t kMaxNameBytes = 255;

class FileListReader {
  public:
    FileListReader(RunState& run, PhraseScanner& scanner) : run_(run), scanner_(scanner) {}

    // Reads run.fileList (run.fileListSize bytes) to its end and scans every file it names.
    void run();

    // Where the size lines go (stdout unless a test redirects them).
    void setConsole(std::FILE* console) { console_ = console; }

  private:
    // A list line of nameLength_ bytes (CR excluded) has ended.
    void endLine();
    void scanFile();
    // A short read: what the index holds back is stored first, so that a full pool among the
    // phrases already read still ends the run as it would have without the read-ahead.
    [[noreturn]] void failRead(const char* name);

    RunState& run_;
    PhraseScanner& scanner_;
    std::FILE* console_ = stdout;
    uint32_t nameLength_ = 0;  // keeps counting past 255: such a line is refused
    char nameBuffer_[kMaxNameBytes + 1] = {};
    alignas(64) uint8_t readBuffer_[kReadBlockBytes];
};

}  // namespace grav
