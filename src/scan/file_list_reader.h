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
// that delivers fewer or more bytes than measured, or whose read fails, even past its measured
// end), exit code 1, with the reason on stderr.
// A file whose first block begins with the signature of gzip, zstd, xz or bzip2
// (scan/text_decoder.h) is read by the same blocks, which go to a TextDecoder; its decoded text
// goes to the scanner, each word placed for the 64ths at the end of the block it came out of.
// The size line and totalBytes keep the bytes on disk; RunState::textBytes takes the decoded
// bytes once the stream has ended cleanly, and compressedFiles counts the file when it opens. A
// corrupt or truncated stream ends the run with "Gravlinder: Can't read file %s \n", exit code 1,
// the decoder's reason on stderr; a stream the memory has no room for, with the memory-limit line.
// Invariant: no byte of one file stays in readBuffer_ for the next; a short read is never padded.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "core/run_state.h"
#include "scan/phrase_scanner.h"
#include "scan/text_decoder.h"

namespace grav {

inline constexpr uint32_t kReadBlockBytes = 131072;
inline constexpr uint32_t kMaxNameBytes = 255;

// The names of a file list, read by the list's rules: LF ends a line, CR is dropped wherever it
// stands, an empty line names nothing, a last line without LF counts, and a name is its line as a
// C string (a NUL byte ends it). A line of more than 255 bytes names no file: the reader hands
// over its first 255 bytes and says so (tooLong()), and whoever reads the list refuses it with
// "Gravlinder: Can't open file %s \n" for those bytes. At most `listSize` bytes are read: the size
// measured at start, so a list that grew since is read as it was measured and one that shrank ends
// where its bytes end. Both the check before the run and the scan read the list through this one
// reader.
class FileListNames {
  public:
    FileListNames(std::FILE* list, uint64_t listSize) : list_(list), listSize_(listSize) {}
    // Reading from byte `offset` of the list, where the stream must stand: a line start that
    // consumedBytes() gave before.
    FileListNames(std::FILE* list, uint64_t listSize, uint64_t offset)
        : list_(list), listSize_(listSize), consumed_(offset) {}

    // Bytes of the list read so far: before next(), where the next line starts.
    uint64_t consumedBytes() const { return consumed_; }

    // The next name, valid until the next call; nullptr once the list is used up.
    const char* next();

    // Whether the line next() returned was longer than 255 bytes (it returned the first 255).
    bool tooLong() const { return length_ > kMaxNameBytes; }

  private:
    const char* endName();

    std::FILE* list_;
    uint64_t listSize_;
    uint64_t consumed_ = 0;
    bool ended_ = false;
    uint32_t length_ = 0;  // bytes of the line, counted up to 256: such a line is refused
    char name_[kMaxNameBytes + 1] = {};
};

// Why the scan could not read `name`: 0 when it is a regular file that this process may read;
// otherwise the errno of the failed stat or access, or kNotRegularFile. `info` gets what stat
// said of the file (when it exists). Only looks: opens nothing (opening a FIFO or a device could
// block or have effects). Safe to call from several threads at once.
inline constexpr int kNotRegularFile = -1;
int UnreadableReason(const char* name, struct stat& info);

// Ends the run as the scan does for a name it cannot open: "Gravlinder: Can't open file %s \n",
// the reason on stderr (from UnreadableReason's answer, or "File name too long" for a name that
// came from a line over 255 bytes), exit code 1.
[[noreturn]] void FailListedName(const char* name, int reason, unsigned mode);

// The format whose signature begins the regular file `name` of `size` bytes (opened without
// blocking and without taking a terminal, as it may have been replaced since its stat); kNone
// for a plain or empty file and for one that cannot be opened or read here (the scan says why).
// With `keep` not null, the file stays open there when its format is one this build decodes.
Compression FormatOfFile(const char* name, uint64_t size, int* keep);

// Ends the run for a compressed file the decoder gave up on with `status` (kCorrupt, kTruncated
// or kNoMemory): the memory-limit ending when the room refused its memory, otherwise
// "Gravlinder: Can't read file %s \n" with DecoderReason on stderr, exit code 1.
// A format this build does not decode ends it likewise, with MissingFormatReason.
[[noreturn]] void FailDecoding(const char* name, const DecodeEnding& ending);

// The part of the list a shard scans: files are numbered from 0 in list order (the names next()
// gives). Files [first, end) are scanned as by run(); files [primeFirst, first) only prime the
// scanner's window (PhraseScanner::beginPriming), the first of them from byte primeFrom on, so
// that the window at file `first` is the one a run over the whole list has there
// (scan/window_tail.h finds primeFirst and primeFrom). Files before primeFirst are not opened.
struct ShardScan {
    uint64_t primeFirst = 0;
    uint64_t primeFrom = 0;
    uint64_t first = 0;
    uint64_t end = 0;
};

class FileListReader {
  public:
    FileListReader(RunState& run, PhraseScanner& scanner) : run_(run), scanner_(scanner) {}

    // Reads run.fileList (run.fileListSize bytes) to its end and scans every file it names.
    void run();

    // Reads run.fileList up to file shard.end - 1 (or its end) and scans the shard's files, after
    // priming the window with the files before them. REQUIRES: primeFirst <= first <= end.
    void runShard(const ShardScan& shard);

    // Where the size lines go (stdout unless a test redirects them).
    void setConsole(std::FILE* console) { console_ = console; }

    // The size line as the console shows it.
    static void PrintSizeLine(std::FILE* console, uint64_t fileSize);

  private:
    void scanFile(const char* name);
    // Reads the block at `position` (of a file of `fileSize`) into readBuffer_: a whole block, or
    // the rest of the file when no more is left; returns its bytes.
    uint64_t readBlock(const char* name, std::FILE* file, uint64_t position, uint64_t fileSize);
    // After the last block: no byte may follow the measured size.
    void checkEnd(const char* name, std::FILE* file);
    // Decodes a compressed file whose first block (`count` bytes) is in readBuffer_ and scans its
    // text; `counted`: a scanned file (its text counts and the scan position is noted), not one
    // that primes the window.
    void decodeFile(const char* name, std::FILE* file, uint64_t fileSize, Compression format,
                    uint64_t count, bool counted);
    static void TakeDecoded(void* context, const uint8_t* bytes, uint64_t size);
    // Opens a listed name as text and measures it; ends the run as a file that cannot be opened
    // when it is no regular file, cannot be opened or cannot be measured.
    std::FILE* openText(const char* name, uint64_t& fileSize);
    // Feeds the bytes [from, size) of `name` to the scanner, which is priming: no size line, no
    // counters.
    void primeFile(const char* name, uint64_t from);
    // A name that cannot be opened: as failRead, what the index holds back is stored first.
    [[noreturn]] void failOpen(const char* name, const char* reason);
    // A short read: what the index holds back is stored first, so that a full pool among the
    // phrases already read still ends the run as it would have without the read-ahead.
    [[noreturn]] void failRead(const char* name, std::FILE* file);

    RunState& run_;
    PhraseScanner& scanner_;
    std::FILE* console_ = stdout;
    // The file being decoded: its size, and where the block being decoded ends.
    uint64_t decodedFileSize_ = 0;
    uint64_t decodedBlockEnd_ = 0;
    TextDecoder decoder_;
    alignas(64) uint8_t readBuffer_[kReadBlockBytes];
};

}  // namespace grav
