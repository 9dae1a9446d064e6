/*
 * Compresses a string in memory with whichever of zlib, zstd, liblzma and bzip2 the build's
 * GRAV_HAS_ macros enable, and makes pseudo-random text to feed it. Each encoder case sizes the
 * output for the worst case, compresses in one call, then cuts the string to the bytes produced,
 * or to none on failure. An empty result therefore means no encoder or a failed one, since even
 * empty text packs to a header and trailer.
 */
#include "support/packed_text.h"

#ifdef GRAV_HAS_ZLIB
#include <zlib.h>
#endif
#ifdef GRAV_HAS_ZSTD
#include <zstd.h>
#endif
#ifdef GRAV_HAS_LZMA
#include <lzma.h>
#endif
#ifdef GRAV_HAS_BZIP2
#include <bzlib.h>
#endif

namespace grav {

// One complete member, frame or stream holding `text`, made by the library's own encoder.
std::string Pack(Compression format, [[maybe_unused]] const std::string& text) {
    std::string out;
    switch (format) {
#ifdef GRAV_HAS_ZLIB
        case Compression::kGzip: {
            z_stream z{};
            // Level 9; a 32 KiB window; +16: a gzip member.
            if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) break;
            // Asked after deflateInit2, because the bound depends on the stream's settings; with
            // this much room one Z_FINISH call can complete the member.
            out.resize(deflateBound(&z, text.size()));
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
            z.avail_in = static_cast<uInt>(text.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            const int result = deflate(&z, Z_FINISH);
            out.resize(result == Z_STREAM_END ? z.total_out : 0);
            deflateEnd(&z);
            break;
        }
#endif
#ifdef GRAV_HAS_ZSTD
        case Compression::kZstd: {
            // With the checksum the command-line tool writes, so that a changed byte is found.
            ZSTD_CCtx* const context = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
            out.resize(ZSTD_compressBound(text.size()));
            const size_t size =
                ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
            // An error comes back in the same size_t as a huge value, so it must be tested before
            // it is used as a length.
            out.resize(ZSTD_isError(size) ? 0 : size);
            ZSTD_freeCCtx(context);
            break;
        }
#endif
#ifdef GRAV_HAS_LZMA
        case Compression::kXz: {
            out.resize(lzma_stream_buffer_bound(text.size()));
            size_t size = 0;
            const lzma_ret result = lzma_easy_buffer_encode(
                6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                text.size(), reinterpret_cast<uint8_t*>(out.data()), &size, out.size());
            out.resize(result == LZMA_OK ? size : 0);
            break;
        }
#endif
#ifdef GRAV_HAS_BZIP2
        case Compression::kBzip2: {
            // Level 9: 900 kB blocks, the largest.
            out.resize(text.size() + text.size() / 100 + 600);
            // Goes in as the room available (10,000 bytes of text get 10,700) and comes back as
            // the compressed length.
            unsigned size = static_cast<unsigned>(out.size());
            const int result =
                BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                         static_cast<unsigned>(text.size()), 9, 0, 0);
            out.resize(result == BZ_OK ? size : 0);
            break;
        }
#endif
        default:
            break;
    }
    return out;
}

std::string RandomText(uint64_t bytes, uint64_t seed) {
    std::string text;
    text.reserve(bytes);
    // An xorshift state of zero would stay zero for good; the + 1 makes seed 0 start from 1.
    uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
    auto next = [&]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    while (text.size() < bytes) {
        const uint64_t letters = 1 + next() % 8;
        for (uint64_t i = 0; i < letters && text.size() < bytes; ++i)
            text += static_cast<char>('a' + next() % 26);
        // Both length checks are needed for an exact size: with `bytes` 5 and a first word of 8
        // letters, the word is cut to 5 and no separator follows.
        if (text.size() < bytes) text += next() % 10 == 0 ? '\n' : ' ';
    }
    return text;
}

}  // namespace grav
