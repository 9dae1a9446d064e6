// scan/text_decoder.h: the text of a compressed corpus file, decoded as its blocks are read.
// A file whose first bytes carry the signature of gzip, zstd, xz or bzip2 is one compressed text:
// the reader feeds its blocks, in order, to a TextDecoder, which hands the decoded bytes to a sink
// in runs of at most kDecoderBlockBytes. Concatenated gzip members, zstd frames (skippable frames
// among them), xz streams and bzip2 streams make one text; zero bytes after the last of them are
// ignored, however many there are. One layer only: what the library decodes is the text, even when
// it looks compressed itself.
// Each library is optional at build time (GRAV_HAS_ZLIB, GRAV_HAS_ZSTD, GRAV_HAS_LZMA and
// GRAV_HAS_BZIP2 are defined for the scan library and its tests alone); this header is the same
// in every build, and CompressionBuilt() says at run time what the build reads.
// Invariants:
//   * a decoder never holds more than MostBytes(format): its library's memory and its output block
//     are counted as they are taken, and a request past that figure is refused (kNoMemory);
//   * the sink sees every decoded byte exactly once, in order, and decodedBytes() is their count;
//   * the ending, and the text unless it is kCorrupt, are the same however the file is cut into
//     blocks;
//   * feed() neither reads past `block` + `size` nor writes outside the decoder's own memory,
//     whatever the bytes are; a status other than kOk stays until the next start();
//   * while a file is fed, memory is taken only when a header asks the library for it (a stream's
//     window or dictionary, a bzip2 stream's block store), never per byte; blocks given back are
//     kept for the streams after (up to kKeptBlocks, not counted as held); nothing here prints or
//     ends the run.
// One decoder is driven by one thread at a time; decoders share nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace grav {

enum class Compression : uint8_t { kNone, kGzip, kZstd, kXz, kBzip2 };

// The bytes of a file's head that CompressionOf looks at.
inline constexpr size_t kSignatureBytes = 6;
// The largest block feed() takes, and the largest run of text one sink call gets: the reader's
// block (scan/file_list_reader.h, kReadBlockBytes).
inline constexpr uint64_t kDecoderBlockBytes = 131072;
// Room for any text DecoderReason or MissingFormatReason writes, NUL included.
inline constexpr size_t kDecoderReasonBytes = 64;

// The format whose signature `head` (the first min(fileSize, kSignatureBytes) bytes of a file,
// `size` of them) starts with; kNone for anything else, a plain text that begins with some of a
// signature's letters included:
//   gzip   1F 8B
//   zstd   28 B5 2F FD (a frame), or 5x 2A 4D 18 with x = 0..F (a skippable frame)
//   xz     FD 37 7A 58 5A 00
//   bzip2  "BZh" '1'..'9', then 31 41 (a block) or 17 72 (the end of an empty stream)
Compression CompressionOf(const uint8_t* head, size_t size);

// "gzip", "zstd", "xz", "bzip2"; "none" for kNone.
const char* CompressionName(Compression format);

// Whether this build decodes `format` (kNone, plain text, always).
bool CompressionBuilt(Compression format);

// The formats this build does not decode, in the order gzip, zstd, xz, bzip2, joined by ", "
// ("zstd, xz"); "" when it decodes all four.
const char* MissingFormats();

class TextDecoder {
  public:
    enum class Status : uint8_t { kOk, kEnded, kCorrupt, kTruncated, kNoMemory };
    // Takes `size` (1..kDecoderBlockBytes) decoded bytes; the buffer is the decoder's and is
    // reused after the call returns.
    using Sink = void (*)(void* context, const uint8_t* bytes, uint64_t size);

    TextDecoder() = default;
    ~TextDecoder();
    // The library state lives inside the object and points at it: a decoder stays where it is.
    TextDecoder(const TextDecoder&) = delete;
    TextDecoder& operator=(const TextDecoder&) = delete;

    // Starts one file's stream, after finishing any stream before it. kOk, or kNoMemory when the
    // library or the output block cannot get its memory.
    // REQUIRES: CompressionBuilt(format) and format != kNone (otherwise kCorrupt, and no feed()).
    Status start(Compression format);

    // Feeds the file's next `size` bytes; `last` marks the file's last block, which may be empty.
    // Calls sink(context, ...) for every run of decoded text, in order. Returns kOk while more
    // input is wanted; after the last block, kEnded when the stream ended cleanly (the last
    // member, frame or stream complete, only zero bytes after it) or kTruncated when it had not.
    // kCorrupt: bad data (a file or a member that does not begin with the format's signature
    // included), or a byte other than zero after the last member, frame or stream (and between
    // xz streams, a run of zeros whose length is no multiple of 4). kNoMemory: the stream
    // needs more memory than MostBytes allows, or the system refused it.
    // REQUIRES: start() returned kOk; size <= kDecoderBlockBytes.
    Status feed(const uint8_t* block, uint64_t size, bool last, Sink sink, void* context);

    // Where, in the compressed file, the block in which feed() returned kCorrupt starts.
    uint64_t failedBlockOffset() const { return failedBlockOffset_; }
    // Text bytes handed to the sink since start().
    uint64_t decodedBytes() const { return decodedBytes_; }
    // Memory the decoder holds now, and the most it has held since start(), in bytes: its
    // library's requests and its output block.
    uint64_t heldBytes() const { return heldBytes_; }
    uint64_t mostHeldBytes() const { return mostHeldBytes_; }

    // Frees the library state and the output block; the decoder may be started again.
    void finish();

    // A request of kRoomCheckBytes or more (a window, a dictionary, a block store) is made only
    // when the memory has room for it (util/available_memory.h, through `probe`; null: the
    // machine's figure). When the room refused the request that made kNoMemory, roomShort() says
    // so, with the request and the room it was refused on.
    static constexpr uint64_t kRoomCheckBytes = uint64_t{1} << 20;
    void setMemoryProbe(uint64_t (*probe)()) { probe_ = probe; }
    bool roomShort() const { return roomShort_; }
    uint64_t refusedBytes() const { return refusedBytes_; }
    uint64_t roomLeftBytes() const { return roomLeftBytes_; }

    // The most memory one decoder of `format` holds: its library state and its output block (0 for
    // kNone and for a format this build does not decode). The largest window a stream may declare
    // is fixed by the format for gzip (32 KiB) and bzip2 (900 kB blocks); an xz dictionary may
    // be larger than the 64 MiB of the strongest preset and a zstd window larger than the 128 MiB
    // the library allows by default, and such streams are refused with kNoMemory.
    static uint64_t MostBytes(Compression format);

  private:
    // The code that speaks to each library, and the libraries' allocation functions (the .cpp).
    friend struct TextDecoderLibraries;

    // What the library did with one stretch of input.
    struct Step {
        uint64_t consumed = 0;
        bool ended = false;  // its member, frame or stream ended there
        Status status = Status::kOk;
    };
    Step decode(const uint8_t* in, uint64_t size, Sink sink, void* context);
    // Prepares the library for the member, frame or stream after one that ended.
    Status restart();
    void emit(uint64_t produced, Sink sink, void* context);
    Status fail(Status status);
    // Memory for the library, counted against limitBytes_; nullptr past it or when refused.
    void* take(uint64_t bytes);
    void give(void* memory);

    // Blocks given back, kept for the next stream: a list of many files asks for the same sizes
    // again and again, and memory handed back to the system and taken anew costs a mapping and a
    // zeroed page each time (and the kernel's lock of the mappings, which every thread shares).
    static constexpr uint32_t kKeptBlocks = 8;
    void* kept_[kKeptBlocks] = {};
    uint64_t keptBytes_[kKeptBlocks] = {};

    Compression format_ = Compression::kNone;
    Status status_ = Status::kCorrupt;  // kOk from a successful start()
    bool live_ = false;                 // the library state in stream_ is initialised
    bool fresh_ = false;                // no byte fed since start()
    bool between_ = false;              // a member, frame or stream ended; no other has begun
    uint64_t zeroRun_ = 0;              // zero bytes read since it ended
    uint64_t blockOffset_ = 0;          // where the block being fed starts in the file
    uint64_t failedBlockOffset_ = 0;
    uint64_t decodedBytes_ = 0;
    uint64_t heldBytes_ = 0;
    uint64_t mostHeldBytes_ = 0;
    uint64_t limitBytes_ = 0;  // MostBytes(format_)
    uint64_t (*probe_)() = nullptr;
    bool roomShort_ = false;
    uint64_t refusedBytes_ = 0;
    uint64_t roomLeftBytes_ = 0;
    uint8_t* out_ = nullptr;  // kDecoderBlockBytes, taken by start()
    // The library's stream record (z_stream, lzma_stream, bz_stream, or the zstd context's
    // address), in place; the .cpp checks that each fits.
    alignas(16) unsigned char stream_[192] = {};
};

// A run of a compressed file's decoded text in a buffer: `bytes` from `offset`, which came out
// while the file's bytes up to `blockEnd` were handed to the decoder.
struct TextSegment {
    uint64_t offset = 0;
    uint64_t bytes = 0;
    uint64_t blockEnd = 0;
};

// How a decoder gave up on a file, kept for the report once the text before it is stored.
struct DecodeEnding {
    Compression format = Compression::kNone;
    TextDecoder::Status status = TextDecoder::Status::kOk;
    bool missingFormat = false;  // a format this build does not decode
    uint64_t failedBlockOffset = 0;
    bool roomShort = false;  // kNoMemory because the room refused refusedBytes
    uint64_t refusedBytes = 0;
    uint64_t roomLeftBytes = 0;
};

// The ending of a file in a format this build does not decode.
DecodeEnding MissingEnding(Compression format);

// The ending of `decoder`, of `format`, which returned `status`.
DecodeEnding EndingOf(Compression format, const TextDecoder& decoder, TextDecoder::Status status);

// The reason the run prints for a file the decoder gave up on, written into `buffer` (of
// `bufferBytes`, kDecoderReasonBytes holds any) and returned:
//   kCorrupt    "corrupt gzip data at byte N" (N: failedBlockOffset)
//   kTruncated  "xz data ends before the end of its stream"
//   kNoMemory   "not enough memory to decode zstd data"
// and "" for kOk and kEnded.
const char* DecoderReason(Compression format, TextDecoder::Status status,
                          uint64_t failedBlockOffset, char* buffer, size_t bufferBytes);

// The reason for a file in a format this build does not decode, likewise:
// "gzip-compressed, and this build reads no gzip".
const char* MissingFormatReason(Compression format, char* buffer, size_t bufferBytes);

}  // namespace grav
