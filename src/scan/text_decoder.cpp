#include "scan/text_decoder.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "scan/file_list_reader.h"
#include "util/available_memory.h"

#ifdef GRAV_HAS_ZLIB
#include <zlib.h>
#endif
#ifdef GRAV_HAS_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, to count the context's memory
#include <zstd.h>
#include <zstd_errors.h>
#endif
#ifdef GRAV_HAS_LZMA
#include <lzma.h>
#endif
#ifdef GRAV_HAS_BZIP2
#include <bzlib.h>
#endif

namespace grav {

static_assert(kDecoderBlockBytes == kReadBlockBytes, "the decoder takes the reader's blocks whole");

namespace {

using Status = TextDecoder::Status;

// Each piece of memory a library asks for carries its size in front, since the libraries free
// without saying how much. 16 bytes keep the alignment malloc gives.
constexpr uint64_t kSizeHeaderBytes = 16;
static_assert(kSizeHeaderBytes % alignof(std::max_align_t) == 0);

// gzip: a window of 2^15 bytes (the format's largest) and zlib's inflate state, 7,160 bytes on
// 64-bit builds of zlib 1.2.13, taken as 8 KiB.
constexpr int kZlibWindowBits = 15;
constexpr uint64_t kZlibWindowBytes = uint64_t{1} << kZlibWindowBits;
constexpr uint64_t kZlibStateBytes = 8192;

// zstd: the largest window a frame may declare, as the library allows by default (128 MiB). The
// library's own estimate of its context and buffers for that window is exactly what libzstd 1.5
// takes; the spare bytes leave room for what another version may add.
constexpr int kZstdWindowLogMost = 27;
constexpr uint64_t kZstdSpareBytes = 65536;

// xz: the dictionary of preset -9 (64 MiB) is the most a stream may ask for. liblzma's figure for
// that decoder is an upper bound of what it takes (30 KiB more than it took with liblzma 5.4).
constexpr uint32_t kXzPresetMost = 9;

// bzip2: a stream of 900 kB blocks keeps one 4-byte entry per block byte, and the decoder's
// state (64,144 bytes in libbz2 1.0.8), taken as 64 KiB.
constexpr uint64_t kBzip2BlockStoreBytes = 9 * 100000 * 4;
constexpr uint64_t kBzip2StateBytes = 65536;

// Whether `c`, at the start of the file or after a member, frame or stream and `zeros` zero
// bytes, may begin one. Only xz knows padding between streams, in multiples of 4 bytes; elsewhere
// zeros end the file. A zstd frame of the format before 1.0 (magic 1E..27 B5 2F FD), which
// libzstd may read with memory past the decoder's count and without its window limit, is
// refused here by its first byte (and by the frame header check, DecodeZstd).
bool BeginsNext(Compression format, uint8_t c, uint64_t zeros) {
    if (zeros != 0 && (format != Compression::kXz || zeros % 4 != 0)) return false;
    switch (format) {
        case Compression::kGzip:
            return c == 0x1F;
        case Compression::kZstd:
            return c == 0x28 || (c & 0xF0) == 0x50;
        case Compression::kXz:
            return c == 0xFD;
        case Compression::kBzip2:
            return c == 'B';
        case Compression::kNone:
            break;
    }
    return false;
}

}  // namespace

// What each library is told and how its answers are read. The input a call is given stays where
// the library's stream record points; each call writes the output block from its start.
struct TextDecoderLibraries {
    using Step = TextDecoder::Step;
    using Sink = TextDecoder::Sink;

    // How one library call ended.
    enum class Outcome : uint8_t { kGoing, kEnded, kCorrupt, kNoMemory };

    static void* Take(void* opaque, uint64_t bytes) {
        return static_cast<TextDecoder*>(opaque)->take(bytes);
    }
    static void Give(void* opaque, void* memory) {
        static_cast<TextDecoder*>(opaque)->give(memory);
    }

    template <typename T>
    static T& Record(TextDecoder& decoder) {
        static_assert(sizeof(T) <= sizeof(decoder.stream_) && alignof(T) <= 16);
        return *std::launder(reinterpret_cast<T*>(decoder.stream_));
    }

    // Calls the library until it has taken all of `size` input bytes and has no output left
    // waiting, or its member ended, or it failed. `call(inLeft, outLeft)` runs it once and sets
    // the input bytes it has not taken and the room left in the output block.
    template <typename Call>
    static Step Drive(TextDecoder& decoder, uint64_t size, Sink sink, void* context, Call call) {
        Step step;
        uint64_t inLeft = size;
        for (;;) {
            const uint64_t inBefore = inLeft;
            uint64_t outLeft = kDecoderBlockBytes;
            const Outcome outcome = call(inLeft, outLeft);
            const uint64_t produced = kDecoderBlockBytes - outLeft;
            decoder.emit(produced, sink, context);
            if (outcome == Outcome::kEnded) {
                step.ended = true;
                break;
            }
            if (outcome != Outcome::kGoing) {
                step.status = outcome == Outcome::kNoMemory ? Status::kNoMemory : Status::kCorrupt;
                break;
            }
            if (outLeft == 0) continue;  // the block is full: more text may be waiting
            if (inLeft == 0) break;
            // Input left and room left, yet nothing done: no library does that; stop rather
            // than spin.
            if (produced == 0 && inLeft == inBefore) {
                step.status = Status::kCorrupt;
                break;
            }
        }
        step.consumed = size - inLeft;
        return step;
    }

#ifdef GRAV_HAS_ZLIB
    static voidpf ZlibTake(voidpf opaque, uInt items, uInt size) {
        return Take(opaque, uint64_t{items} * size);
    }
    static void ZlibGive(voidpf opaque, voidpf memory) { Give(opaque, memory); }

    static Status BeginGzip(TextDecoder& decoder) {
        z_stream* z = new (decoder.stream_) z_stream{};
        z->zalloc = &ZlibTake;
        z->zfree = &ZlibGive;
        z->opaque = &decoder;
        // +16: gzip members only, no zlib or raw streams.
        return inflateInit2(z, kZlibWindowBits + 16) == Z_OK ? Status::kOk : Status::kNoMemory;
    }
    static Status RestartGzip(TextDecoder& decoder) {
        return inflateReset(&Record<z_stream>(decoder)) == Z_OK ? Status::kOk : Status::kCorrupt;
    }
    static void EndGzip(TextDecoder& decoder) { inflateEnd(&Record<z_stream>(decoder)); }
    static Step DecodeGzip(TextDecoder& decoder, const uint8_t* in, uint64_t size, Sink sink,
                           void* context) {
        z_stream& z = Record<z_stream>(decoder);
        z.next_in = const_cast<Bytef*>(in);  // zlib's type; inflate only reads it
        z.avail_in = static_cast<uInt>(size);
        return Drive(decoder, size, sink, context, [&](uint64_t& inLeft, uint64_t& outLeft) {
            z.next_out = decoder.out_;
            z.avail_out = static_cast<uInt>(kDecoderBlockBytes);
            const int result = inflate(&z, Z_NO_FLUSH);
            inLeft = z.avail_in;
            outLeft = z.avail_out;
            if (result == Z_STREAM_END) return Outcome::kEnded;
            // Z_BUF_ERROR: nothing could be done with what there is; more input is wanted.
            if (result == Z_OK || result == Z_BUF_ERROR) return Outcome::kGoing;
            return result == Z_MEM_ERROR ? Outcome::kNoMemory : Outcome::kCorrupt;
        });
    }
#endif

#ifdef GRAV_HAS_ZSTD
    static void* ZstdTake(void* opaque, size_t bytes) { return Take(opaque, bytes); }
    static void ZstdGive(void* opaque, void* memory) { Give(opaque, memory); }

    // libzstd decodes a frame in one of two ways: in one go, when the whole frame is at hand
    // just after its header, or in pieces. The two check different things (fed in pieces, an
    // empty last block may end a frame short of its declared size, a small frame may declare any
    // window; in one go, a degenerate block the other way passes is refused), so the answer would
    // depend on where the file's blocks cut the frame. The decoder therefore reads each frame's
    // header itself, from the bytes it hands on, and gives the library the header alone: the
    // library always decodes in pieces, and the decoder adds the checks of the declared size and
    // window. A header the library would refuse is refused before the library sees it, since
    // libzstd then looks for a frame of its format before 1.0 in the bytes it was given and reads
    // that with decoders of their own memory.
    struct ZstdRecord {
        ZSTD_DCtx* context;
        uint8_t head[ZSTD_FRAMEHEADERSIZE_MAX];  // the frame's first bytes, as they come
        uint32_t headBytes;
        uint32_t headerBytes;   // the header's size, once headRead
        bool headRead;          // head holds the whole header, and it was checked
        uint64_t contentBytes;  // declared, or ZSTD_CONTENTSIZE_UNKNOWN
        uint64_t textFrom;      // decodedBytes_ where the frame began
    };
    static void BeginZstdFrame(TextDecoder& decoder, ZstdRecord& zstd) {
        zstd.headBytes = 0;
        zstd.headRead = false;
        zstd.contentBytes = ZSTD_CONTENTSIZE_UNKNOWN;
        zstd.textFrom = decoder.decodedBytes_;
    }
    static Status BeginZstd(TextDecoder& decoder) {
        ZstdRecord* zstd = new (decoder.stream_) ZstdRecord{};  // freeing nullptr is nothing
        const ZSTD_customMem memory = {&ZstdTake, &ZstdGive, &decoder};
        zstd->context = ZSTD_createDCtx_advanced(memory);
        if (zstd->context == nullptr) return Status::kNoMemory;
        BeginZstdFrame(decoder, *zstd);
        if (ZSTD_isError(
                ZSTD_DCtx_setParameter(zstd->context, ZSTD_d_windowLogMax, kZstdWindowLogMost)))
            return Status::kNoMemory;
        return Status::kOk;
    }
    // The context goes on into the next frame by itself.
    static Status RestartZstd(TextDecoder& decoder) {
        BeginZstdFrame(decoder, Record<ZstdRecord>(decoder));
        return Status::kOk;
    }
    static void EndZstd(TextDecoder& decoder) {
        ZSTD_freeDCtx(Record<ZstdRecord>(decoder).context);
    }
    // Takes the frame's first bytes from `in` until its header is whole, then checks its window.
    // The library reads the same bytes with the same function, so what is refused here it would
    // refuse too (or read as an old frame).
    static Status ReadZstdHead(ZstdRecord& zstd, const uint8_t* in, uint64_t size) {
        const uint64_t room = sizeof zstd.head - zstd.headBytes;
        const uint64_t count = size < room ? size : room;
        std::memcpy(zstd.head + zstd.headBytes, in, count);
        zstd.headBytes += static_cast<uint32_t>(count);
        ZSTD_frameHeader header;
        const size_t wanted = ZSTD_getFrameHeader(&header, zstd.head, zstd.headBytes);
        if (ZSTD_isError(wanted))
            return ZSTD_getErrorCode(wanted) == ZSTD_error_frameParameter_windowTooLarge
                       ? Status::kNoMemory
                       : Status::kCorrupt;
        if (wanted != 0) return Status::kOk;  // more of the header to come
        zstd.headRead = true;
        zstd.headerBytes = header.headerSize;
        if (header.frameType == ZSTD_skippableFrame) return Status::kOk;
        if (header.windowSize > uint64_t{1} << kZstdWindowLogMost) return Status::kNoMemory;
        zstd.contentBytes = header.frameContentSize;
        return Status::kOk;
    }
    static Step DecodeZstd(TextDecoder& decoder, const uint8_t* in, uint64_t size, Sink sink,
                           void* context) {
        ZstdRecord& zstd = Record<ZstdRecord>(decoder);
        if (!zstd.headRead) {
            const uint32_t headBefore = zstd.headBytes;
            Step refused;
            refused.status = ReadZstdHead(zstd, in, size);
            if (refused.status != Status::kOk) return refused;
            // The header whole: the library gets its rest alone; feed() hands on what follows.
            if (zstd.headRead && zstd.headerBytes - headBefore < size)
                size = zstd.headerBytes - headBefore;
        }
        ZSTD_inBuffer input = {in, size, 0};
        Step step = Drive(decoder, size, sink, context, [&](uint64_t& inLeft, uint64_t& outLeft) {
            ZSTD_outBuffer output = {decoder.out_, kDecoderBlockBytes, 0};
            const size_t result = ZSTD_decompressStream(zstd.context, &output, &input);
            inLeft = input.size - input.pos;
            outLeft = output.size - output.pos;
            if (ZSTD_isError(result)) {
                const ZSTD_ErrorCode error = ZSTD_getErrorCode(result);
                return error == ZSTD_error_memory_allocation ||
                               error == ZSTD_error_frameParameter_windowTooLarge
                           ? Outcome::kNoMemory
                           : Outcome::kCorrupt;
            }
            // 0: a frame (or a skippable frame) is complete and all its text handed over.
            return result == 0 ? Outcome::kEnded : Outcome::kGoing;
        });
        if (step.ended && zstd.contentBytes != ZSTD_CONTENTSIZE_UNKNOWN &&
            decoder.decodedBytes_ - zstd.textFrom != zstd.contentBytes) {
            step.ended = false;
            step.status = Status::kCorrupt;
        }
        return step;
    }
#endif

#ifdef GRAV_HAS_LZMA
    struct XzRecord {
        lzma_stream stream;
        lzma_allocator allocator;
    };
    static void* XzTake(void* opaque, size_t count, size_t bytes) {
        if (bytes != 0 && count > SIZE_MAX / bytes) return nullptr;
        return Take(opaque, uint64_t{count} * bytes);
    }
    static void XzGive(void* opaque, void* memory) { Give(opaque, memory); }

    static uint64_t XzMemoryLimit() { return lzma_easy_decoder_memusage(kXzPresetMost); }
    // One stream at a time: feed() reads the zeros after it and opens the next. (liblzma's own
    // reading of concatenated streams refuses trailing zeros whose count is no multiple of 4.)
    static Status OpenXzStream(XzRecord& xz) {
        const lzma_ret result = lzma_stream_decoder(&xz.stream, XzMemoryLimit(), 0);
        return result == LZMA_OK ? Status::kOk : Status::kNoMemory;
    }
    static Status BeginXz(TextDecoder& decoder) {
        XzRecord* xz = new (decoder.stream_) XzRecord{};  // all zero: LZMA_STREAM_INIT
        xz->allocator = {&XzTake, &XzGive, &decoder};
        xz->stream.allocator = &xz->allocator;
        return OpenXzStream(*xz);
    }
    static Status RestartXz(TextDecoder& decoder) {
        return OpenXzStream(Record<XzRecord>(decoder));
    }
    static void EndXz(TextDecoder& decoder) { lzma_end(&Record<XzRecord>(decoder).stream); }
    static Step DecodeXz(TextDecoder& decoder, const uint8_t* in, uint64_t size, Sink sink,
                         void* context) {
        lzma_stream& xz = Record<XzRecord>(decoder).stream;
        xz.next_in = in;
        xz.avail_in = size;
        return Drive(decoder, size, sink, context, [&](uint64_t& inLeft, uint64_t& outLeft) {
            xz.next_out = decoder.out_;
            xz.avail_out = kDecoderBlockBytes;
            const lzma_ret result = lzma_code(&xz, LZMA_RUN);
            inLeft = xz.avail_in;
            outLeft = xz.avail_out;
            switch (result) {
                case LZMA_STREAM_END:
                    return Outcome::kEnded;
                case LZMA_OK:
                case LZMA_BUF_ERROR:  // no progress possible: more input is wanted
                    return Outcome::kGoing;
                case LZMA_MEM_ERROR:
                case LZMA_MEMLIMIT_ERROR:
                    return Outcome::kNoMemory;
                default:
                    return Outcome::kCorrupt;
            }
        });
    }
#endif

#ifdef GRAV_HAS_BZIP2
    static void* Bzip2Take(void* opaque, int count, int bytes) {
        if (count < 0 || bytes < 0) return nullptr;
        return Take(opaque, static_cast<uint64_t>(count) * static_cast<uint64_t>(bytes));
    }
    static void Bzip2Give(void* opaque, void* memory) { Give(opaque, memory); }

    static Status OpenBzip2Stream(TextDecoder& decoder) {
        bz_stream& bz = Record<bz_stream>(decoder);
        bz.bzalloc = &Bzip2Take;
        bz.bzfree = &Bzip2Give;
        bz.opaque = &decoder;
        // No verbosity; the fast decoder (the small one halves the block store but runs slower).
        return BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK ? Status::kOk : Status::kNoMemory;
    }
    static Status BeginBzip2(TextDecoder& decoder) {
        new (decoder.stream_) bz_stream{};
        return OpenBzip2Stream(decoder);
    }
    // libbz2 reads one stream per state: the next one gets a fresh one. Ending a state that
    // failed to open again is nothing, so finish() may still end it.
    static Status RestartBzip2(TextDecoder& decoder) {
        BZ2_bzDecompressEnd(&Record<bz_stream>(decoder));
        return OpenBzip2Stream(decoder);
    }
    static void EndBzip2(TextDecoder& decoder) { BZ2_bzDecompressEnd(&Record<bz_stream>(decoder)); }
    static Step DecodeBzip2(TextDecoder& decoder, const uint8_t* in, uint64_t size, Sink sink,
                            void* context) {
        bz_stream& bz = Record<bz_stream>(decoder);
        // libbz2's types; it only reads the input.
        bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
        bz.avail_in = static_cast<unsigned>(size);
        return Drive(decoder, size, sink, context, [&](uint64_t& inLeft, uint64_t& outLeft) {
            bz.next_out = reinterpret_cast<char*>(decoder.out_);
            bz.avail_out = static_cast<unsigned>(kDecoderBlockBytes);
            const int result = BZ2_bzDecompress(&bz);
            inLeft = bz.avail_in;
            outLeft = bz.avail_out;
            if (result == BZ_STREAM_END) return Outcome::kEnded;
            if (result == BZ_OK) return Outcome::kGoing;
            return result == BZ_MEM_ERROR ? Outcome::kNoMemory : Outcome::kCorrupt;
        });
    }
#endif

    static Status Begin(TextDecoder& decoder) {
        switch (decoder.format_) {
#ifdef GRAV_HAS_ZLIB
            case Compression::kGzip:
                return BeginGzip(decoder);
#endif
#ifdef GRAV_HAS_ZSTD
            case Compression::kZstd:
                return BeginZstd(decoder);
#endif
#ifdef GRAV_HAS_LZMA
            case Compression::kXz:
                return BeginXz(decoder);
#endif
#ifdef GRAV_HAS_BZIP2
            case Compression::kBzip2:
                return BeginBzip2(decoder);
#endif
            default:
                return Status::kCorrupt;
        }
    }
    static Status Restart(TextDecoder& decoder) {
        switch (decoder.format_) {
#ifdef GRAV_HAS_ZLIB
            case Compression::kGzip:
                return RestartGzip(decoder);
#endif
#ifdef GRAV_HAS_ZSTD
            case Compression::kZstd:
                return RestartZstd(decoder);
#endif
#ifdef GRAV_HAS_LZMA
            case Compression::kXz:
                return RestartXz(decoder);
#endif
#ifdef GRAV_HAS_BZIP2
            case Compression::kBzip2:
                return RestartBzip2(decoder);
#endif
            default:
                return Status::kCorrupt;
        }
    }
    static void End(TextDecoder& decoder) {
        switch (decoder.format_) {
#ifdef GRAV_HAS_ZLIB
            case Compression::kGzip:
                EndGzip(decoder);
                break;
#endif
#ifdef GRAV_HAS_ZSTD
            case Compression::kZstd:
                EndZstd(decoder);
                break;
#endif
#ifdef GRAV_HAS_LZMA
            case Compression::kXz:
                EndXz(decoder);
                break;
#endif
#ifdef GRAV_HAS_BZIP2
            case Compression::kBzip2:
                EndBzip2(decoder);
                break;
#endif
            default:
                break;
        }
    }
    // The parameters go unused in a build without any library.
    static Step Decode(TextDecoder& decoder, [[maybe_unused]] const uint8_t* in,
                       [[maybe_unused]] uint64_t size, [[maybe_unused]] Sink sink,
                       [[maybe_unused]] void* context) {
        switch (decoder.format_) {
#ifdef GRAV_HAS_ZLIB
            case Compression::kGzip:
                return DecodeGzip(decoder, in, size, sink, context);
#endif
#ifdef GRAV_HAS_ZSTD
            case Compression::kZstd:
                return DecodeZstd(decoder, in, size, sink, context);
#endif
#ifdef GRAV_HAS_LZMA
            case Compression::kXz:
                return DecodeXz(decoder, in, size, sink, context);
#endif
#ifdef GRAV_HAS_BZIP2
            case Compression::kBzip2:
                return DecodeBzip2(decoder, in, size, sink, context);
#endif
            default: {
                Step step;
                step.status = Status::kCorrupt;
                return step;
            }
        }
    }
};

Compression CompressionOf(const uint8_t* head, size_t size) {
    auto starts = [&](const char* signature, size_t bytes) {
        return size >= bytes && std::memcmp(head, signature, bytes) == 0;
    };
    if (starts("\x1F\x8B", 2)) return Compression::kGzip;
    if (starts("\x28\xB5\x2F\xFD", 4)) return Compression::kZstd;
    if (size >= 4 && (head[0] & 0xF0) == 0x50 && std::memcmp(head + 1, "\x2A\x4D\x18", 3) == 0)
        return Compression::kZstd;
    if (starts("\xFD\x37\x7A\x58\x5A\x00", 6)) return Compression::kXz;
    // "BZh" and a level alone are too likely at the start of a text: the next two bytes must
    // begin a block (its magic 31 41 59 26 53 59) or the end of the stream (17 72 45 38 50 90).
    if (size >= 6 && std::memcmp(head, "BZh", 3) == 0 && head[3] >= '1' && head[3] <= '9' &&
        (std::memcmp(head + 4, "\x31\x41", 2) == 0 || std::memcmp(head + 4, "\x17\x72", 2) == 0))
        return Compression::kBzip2;
    return Compression::kNone;
}

const char* CompressionName(Compression format) {
    switch (format) {
        case Compression::kGzip:
            return "gzip";
        case Compression::kZstd:
            return "zstd";
        case Compression::kXz:
            return "xz";
        case Compression::kBzip2:
            return "bzip2";
        case Compression::kNone:
            break;
    }
    return "none";
}

bool CompressionBuilt(Compression format) {
    switch (format) {
        case Compression::kNone:
            return true;
        case Compression::kGzip:
#ifdef GRAV_HAS_ZLIB
            return true;
#else
            return false;
#endif
        case Compression::kZstd:
#ifdef GRAV_HAS_ZSTD
            return true;
#else
            return false;
#endif
        case Compression::kXz:
#ifdef GRAV_HAS_LZMA
            return true;
#else
            return false;
#endif
        case Compression::kBzip2:
#ifdef GRAV_HAS_BZIP2
            return true;
#else
            return false;
#endif
    }
    return false;
}

const char* MissingFormats() {
    // Made once, on the first call (thread-safe as any static's initialisation).
    static const struct Missing {
        char text[32] = {};
        Missing() {
            const Compression formats[] = {Compression::kGzip, Compression::kZstd, Compression::kXz,
                                           Compression::kBzip2};
            for (const Compression format : formats) {
                if (CompressionBuilt(format)) continue;
                if (text[0] != '\0') std::strcat(text, ", ");
                std::strcat(text, CompressionName(format));
            }
        }
    } missing;
    static_assert(sizeof missing.text > sizeof "gzip, zstd, xz, bzip2");
    return missing.text;
}

uint64_t TextDecoder::MostBytes(Compression format) {
    if (format == Compression::kNone || !CompressionBuilt(format)) return 0;
    uint64_t library = 0;
    switch (format) {
        case Compression::kGzip:
            library = kZlibWindowBytes + kZlibStateBytes;
            break;
        case Compression::kZstd:
#ifdef GRAV_HAS_ZSTD
            // The context, one compressed block and the window with room for a block past it.
            library = ZSTD_estimateDStreamSize(size_t{1} << kZstdWindowLogMost) + kZstdSpareBytes;
#endif
            break;
        case Compression::kXz:
#ifdef GRAV_HAS_LZMA
            library = TextDecoderLibraries::XzMemoryLimit();
#endif
            break;
        case Compression::kBzip2:
            library = kBzip2BlockStoreBytes + kBzip2StateBytes;
            break;
        case Compression::kNone:
            break;
    }
    return library + kDecoderBlockBytes;
}

TextDecoder::Status TextDecoder::start(Compression format) {
    finish();
    format_ = format;
    status_ = Status::kCorrupt;
    fresh_ = true;
    between_ = false;
    zeroRun_ = 0;
    blockOffset_ = 0;
    failedBlockOffset_ = 0;
    decodedBytes_ = 0;
    roomShort_ = false;
    mostHeldBytes_ = heldBytes_;
    limitBytes_ = MostBytes(format);
    if (limitBytes_ == 0) return Status::kCorrupt;  // kNone, or a format this build lacks
    out_ = static_cast<uint8_t*>(take(kDecoderBlockBytes));
    if (out_ == nullptr) return status_ = Status::kNoMemory;
    // From here on End() undoes what Begin() did, even when it did only half: each library's
    // end call takes a record whose opening failed.
    live_ = true;
    const Status begun = TextDecoderLibraries::Begin(*this);
    if (begun != Status::kOk) {
        finish();
        return status_ = Status::kNoMemory;
    }
    return status_ = Status::kOk;
}

TextDecoder::Status TextDecoder::feed(const uint8_t* block, uint64_t size, bool last, Sink sink,
                                      void* context) {
    if (status_ != Status::kOk) return status_;
    assert(size <= kDecoderBlockBytes);
    uint64_t at = 0;
    if (fresh_ && size > 0) {
        if (!BeginsNext(format_, block[0], 0)) return fail(Status::kCorrupt);
        fresh_ = false;
    }
    while (at < size) {
        if (between_) {
            if (block[at] == 0) {
                const uint64_t from = at;
                while (at < size && block[at] == 0) ++at;
                zeroRun_ += at - from;
                continue;
            }
            if (!BeginsNext(format_, block[at], zeroRun_)) return fail(Status::kCorrupt);
            const Status restarted = restart();
            if (restarted != Status::kOk) return fail(restarted);
            between_ = false;
            zeroRun_ = 0;
        }
        const Step step = decode(block + at, size - at, sink, context);
        at += step.consumed;
        if (step.status != Status::kOk) return fail(step.status);
        if (step.ended) between_ = true;
    }
    blockOffset_ += size;
    if (!last) return Status::kOk;
    return status_ = between_ ? Status::kEnded : Status::kTruncated;
}

void TextDecoder::finish() {
    if (live_) TextDecoderLibraries::End(*this);
    live_ = false;
    if (out_ != nullptr) give(out_);
    out_ = nullptr;
    if (status_ == Status::kOk) status_ = Status::kCorrupt;  // no feed() without a start()
}

TextDecoder::Step TextDecoder::decode(const uint8_t* in, uint64_t size, Sink sink, void* context) {
    return TextDecoderLibraries::Decode(*this, in, size, sink, context);
}

TextDecoder::Status TextDecoder::restart() { return TextDecoderLibraries::Restart(*this); }

void TextDecoder::emit(uint64_t produced, Sink sink, void* context) {
    if (produced == 0) return;
    decodedBytes_ += produced;
    sink(context, out_, produced);
}

TextDecoder::Status TextDecoder::fail(Status status) {
    if (status == Status::kCorrupt) failedBlockOffset_ = blockOffset_;
    return status_ = status;
}

TextDecoder::~TextDecoder() {
    finish();
    for (uint32_t k = 0; k < kKeptBlocks; ++k)
        if (kept_[k] != nullptr)
            std::free(static_cast<unsigned char*>(kept_[k]) - kSizeHeaderBytes);
}

void* TextDecoder::take(uint64_t bytes) {
    if (heldBytes_ > limitBytes_ || bytes > limitBytes_ - heldBytes_) return nullptr;
    for (uint32_t k = 0; k < kKeptBlocks; ++k) {
        if (kept_[k] == nullptr || keptBytes_[k] != bytes) continue;
        void* const memory = kept_[k];
        kept_[k] = nullptr;
        heldBytes_ += bytes;
        if (heldBytes_ > mostHeldBytes_) mostHeldBytes_ = heldBytes_;
        return memory;
    }
    uint64_t left = 0;
    if (bytes >= kRoomCheckBytes && !HasMemoryRoom(bytes, probe_, &left)) {
        roomShort_ = true;
        refusedBytes_ = bytes;
        roomLeftBytes_ = left;
        return nullptr;
    }
    void* const raw = std::malloc(bytes + kSizeHeaderBytes);
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &bytes, sizeof bytes);
    heldBytes_ += bytes;
    if (heldBytes_ > mostHeldBytes_) mostHeldBytes_ = heldBytes_;
    return static_cast<unsigned char*>(raw) + kSizeHeaderBytes;
}

void TextDecoder::give(void* memory) {
    if (memory == nullptr) return;
    unsigned char* const raw = static_cast<unsigned char*>(memory) - kSizeHeaderBytes;
    uint64_t bytes = 0;
    std::memcpy(&bytes, raw, sizeof bytes);
    heldBytes_ -= bytes;
    for (uint32_t k = 0; k < kKeptBlocks; ++k) {
        if (kept_[k] != nullptr) continue;
        kept_[k] = memory;
        keptBytes_[k] = bytes;
        return;
    }
    std::free(raw);
}

DecodeEnding MissingEnding(Compression format) {
    DecodeEnding ending;
    ending.format = format;
    ending.missingFormat = true;
    return ending;
}

DecodeEnding EndingOf(Compression format, const TextDecoder& decoder, TextDecoder::Status status) {
    DecodeEnding ending;
    ending.format = format;
    ending.status = status;
    ending.failedBlockOffset = decoder.failedBlockOffset();
    ending.roomShort = status == TextDecoder::Status::kNoMemory && decoder.roomShort();
    ending.refusedBytes = decoder.refusedBytes();
    ending.roomLeftBytes = decoder.roomLeftBytes();
    return ending;
}

const char* DecoderReason(Compression format, TextDecoder::Status status,
                          uint64_t failedBlockOffset, char* buffer, size_t bufferBytes) {
    if (bufferBytes == 0) return buffer;
    const char* const name = CompressionName(format);
    switch (status) {
        case Status::kCorrupt:
            std::snprintf(buffer, bufferBytes, "corrupt %s data at byte %lu", name,
                          static_cast<unsigned long>(failedBlockOffset));
            break;
        case Status::kTruncated:
            std::snprintf(buffer, bufferBytes, "%s data ends before the end of its stream", name);
            break;
        case Status::kNoMemory:
            std::snprintf(buffer, bufferBytes, "not enough memory to decode %s data", name);
            break;
        case Status::kOk:
        case Status::kEnded:
            buffer[0] = '\0';
            break;
    }
    return buffer;
}

const char* MissingFormatReason(Compression format, char* buffer, size_t bufferBytes) {
    if (bufferBytes == 0) return buffer;
    const char* const name = CompressionName(format);
    std::snprintf(buffer, bufferBytes, "%s-compressed, and this build reads no %s", name, name);
    return buffer;
}

}  // namespace grav
