// scan/file_list_reader.h: walks the file list and delivers every text file's bytes to the scanner.
// The list is read byte by byte: LF ends a name, CR is ignored anywhere, a line of 1..255 bytes is
// a name used exactly as it stands. Each named file is opened, measured with a 64-bit seek and read
// in blocks of 131,072 bytes; its bytes go to PhraseScanner in order, exactly fileSize of them.
// RunState counters raised here: fileCount, lineCount (LF bytes), totalBytes (measured sizes).
// Failures end the run with "Gravlinder: Can't open file %s \n" (a name that cannot be opened, is
// not a regular file, or is longer than 255 bytes) or "Gravlinder: Can't read file %s \n" (a file
// that delivers fewer bytes than measured), exit code 1.
#pragma once

#include <cstdint>

#include "driver/run_state.h"
#include "scan/phrase_scanner.h"

namespace grav {

inline constexpr uint32_t kReadBlockBytes = 131072;
inline constexpr uint32_t kMaxNameBytes = 255;

class FileListReader {
public:
    FileListReader(RunState& run, PhraseScanner& scanner) : run_(run), scanner_(scanner) {}

    // Reads run.fileList (run.fileListSize bytes) to its end and scans every file it names.
    void run();

private:
    RunState& run_;
    PhraseScanner& scanner_;
};

}  // namespace grav
