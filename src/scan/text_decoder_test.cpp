#include "scan/text_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
namespace {

using Status = TextDecoder::Status;

constexpr uint64_t kBlock = kDecoderBlockBytes;

// A zstd skippable frame of `payload`: 5x 2A 4D 18, its size (32 bits, little-endian), the bytes.
std::string SkippableFrame(const std::string& payload) {
    std::string frame = "\x5A\x2A\x4D\x18";
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    return frame + payload;
}

// A zstd frame that declares a window of 2^windowLog bytes, with `text` in one raw block: the
// window is all a decoder must set aside for it. With `declareSize` the header states the text's
// size too (4 bytes), which lets a decoder that has the whole frame at hand do without the window.
std::string ZstdFrameWithWindow(int windowLog, const std::string& text, bool declareSize = false) {
    std::string frame = "\x28\xB5\x2F\xFD";
    frame += declareSize ? '\x80' : '\0';               // content size in 4 bytes, or none
    frame += static_cast<char>((windowLog - 10) << 3);  // exponent; mantissa 0
    for (int shift = 0; declareSize && shift < 32; shift += 8)
        frame += static_cast<char>((text.size() >> shift) & 0xFF);
    const uint32_t header = 1 | static_cast<uint32_t>(text.size()) << 3;  // last, raw, size
    for (int shift = 0; shift < 24; shift += 8)
        frame += static_cast<char>((header >> shift) & 0xFF);
    return frame + text;
}

#ifdef GRAV_HAS_LZMA
// `xz` (a stream of one LZMA2 block) with the dictionary size its block header declares replaced
// by `code` (2^(code / 2 + 12) or 1.5 times that: 28 is 64 MiB, 29 is 96 MiB), the header's CRC32
// made right again.
std::string WithXzDictionary(std::string xz, uint8_t code) {
    constexpr size_t kBlockHeader = 12;  // after the stream header
    const size_t headerBytes = (static_cast<uint8_t>(xz[kBlockHeader]) + 1) * 4u;
    const uint8_t flags = static_cast<uint8_t>(xz[kBlockHeader + 1]);
    EXPECT_EQ(flags & 0x03, 0) << "one filter";
    size_t at = kBlockHeader + 2;
    auto skipNumber = [&]() {
        while ((static_cast<uint8_t>(xz[at++]) & 0x80) != 0) {
        }
    };
    if ((flags & 0x40) != 0) skipNumber();  // compressed size
    if ((flags & 0x80) != 0) skipNumber();  // uncompressed size
    EXPECT_EQ(xz[at], '\x21') << "LZMA2";
    EXPECT_EQ(xz[at + 1], '\x01') << "one byte of properties";
    xz[at + 2] = static_cast<char>(code);
    const uint32_t crc =
        lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data()) + kBlockHeader, headerBytes - 4, 0);
    for (size_t k = 0; k < 4; ++k)
        xz[kBlockHeader + headerBytes - 4 + k] = static_cast<char>((crc >> (8 * k)) & 0xFF);
    return xz;
}
#endif

struct Decoded {
    Status status = Status::kOk;
    std::string text;
    uint64_t failedBlockOffset = 0;
    uint64_t mostRunBytes = 0;  // the longest run one sink call got
};

void Collect(void* context, const uint8_t* bytes, uint64_t size) {
    Decoded& decoded = *static_cast<Decoded*>(context);
    decoded.text.append(reinterpret_cast<const char*>(bytes), size);
    if (size > decoded.mostRunBytes) decoded.mostRunBytes = size;
}

// Starts `decoder` and feeds it `stream` in blocks of `blockBytes` (the first of `firstBytes`
// when that is not 0; the last flagged as such, or followed by an empty last block), until a
// status other than kOk; each block is a copy of its own, so that a read past it is caught by the
// sanitizer.
Decoded Decode(TextDecoder& decoder, Compression format, const std::string& stream,
               uint64_t blockBytes, bool emptyLastBlock = false, uint64_t firstBytes = 0) {
    Decoded decoded;
    EXPECT_EQ(decoder.start(format), Status::kOk);
    uint64_t at = 0;
    do {
        const uint64_t wanted = at == 0 && firstBytes != 0 ? firstBytes : blockBytes;
        const uint64_t size = std::min<uint64_t>(wanted, stream.size() - at);
        const bool last = at + size == stream.size() && !emptyLastBlock;
        const std::vector<uint8_t> block(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                         stream.begin() + static_cast<std::ptrdiff_t>(at + size));
        decoded.status = decoder.feed(block.data(), size, last, &Collect, &decoded);
        at += size;
        if (decoded.status != Status::kOk) break;
        if (last) ADD_FAILURE() << "kOk after the last block";
    } while (at < stream.size());
    if (decoded.status == Status::kOk && emptyLastBlock) {
        const uint8_t none = 0;
        decoded.status = decoder.feed(&none, 0, true, &Collect, &decoded);
    }
    EXPECT_NE(decoded.status, Status::kOk);
    EXPECT_EQ(decoder.decodedBytes(), decoded.text.size());
    decoded.failedBlockOffset = decoder.failedBlockOffset();
    // The answer stays: a further block changes nothing.
    const uint8_t more[1] = {'x'};
    EXPECT_EQ(decoder.feed(more, 1, true, &Collect, &decoded), decoded.status);
    return decoded;
}

class TextDecoderFormat : public ::testing::TestWithParam<Compression> {
  protected:
    void SetUp() override {
        if (!CompressionBuilt(GetParam()))
            GTEST_SKIP() << "this build reads no " << CompressionName(GetParam());
    }
};

TEST_P(TextDecoderFormat, StreamsDecodeInAnyBlocksAsTheFormatSays) {
    const Compression format = GetParam();
    auto pack = [&](const std::string& text) { return Pack(format, text); };
    const std::string zeros(8, '\0');
    struct Case {
        std::string name;
        std::string stream;
        Status status;
        std::string text;        // when kEnded
        uint64_t changedAt = 0;  // the byte changed, for kCorrupt
    };
    std::vector<Case> cases = {
        {"one member, the text ending inside a word", pack("alpha beta gamma del"), Status::kEnded,
         "alpha beta gamma del"},
        {"several members", pack("alpha beta ") + pack("gamma\n") + pack("delta"), Status::kEnded,
         "alpha beta gamma\ndelta"},
        {"an empty stream", pack(""), Status::kEnded, ""},
        {"an empty member between two", pack("one") + pack("") + pack("two"), Status::kEnded,
         "onetwo"},
        {"a compressed text inside is decoded once", pack(pack("inner")), Status::kEnded,
         pack("inner")},
        {"a zero byte before the first member", std::string(1, '\0') + pack("text"),
         Status::kCorrupt, ""},
        {"trailing garbage", pack("text") + "garbage\n", Status::kCorrupt, ""},
        {"garbage after trailing zeros", pack("text") + zeros + "x", Status::kCorrupt, ""},
        // Between xz streams, padding of 4 zeros is the format's; no other format has any.
        {"four zeros, then a member", pack("one") + zeros.substr(0, 4) + pack("two"),
         format == Compression::kXz ? Status::kEnded : Status::kCorrupt, "onetwo"},
        {"three zeros, then a member", pack("one") + zeros.substr(0, 3) + pack("two"),
         Status::kCorrupt, ""},
        {"the last byte missing", pack("text").substr(0, pack("text").size() - 1),
         Status::kTruncated, ""},
        {"cut after 4 bytes", pack("text").substr(0, 4), Status::kTruncated, ""},
        {"a second member cut short", pack("one") + pack("two").substr(0, 9), Status::kTruncated,
         ""},
    };
    for (size_t zeroCount = 1; zeroCount <= 7; ++zeroCount)
        cases.push_back({std::to_string(zeroCount) + " trailing zeros",
                         pack("text") + zeros.substr(0, zeroCount), Status::kEnded, "text"});
    const std::string mixed = pack(RandomText(6000, 1));
    cases.push_back({"half a stream", mixed.substr(0, mixed.size() / 2), Status::kTruncated, ""});
    // Every format checks its text (a CRC or a checksum), so a changed byte is found wherever it
    // is, but never before it has been fed.
    std::string changed = mixed;
    changed[changed.size() / 2] = static_cast<char>(~changed[changed.size() / 2]);
    cases.push_back(
        {"a changed byte in the middle", changed, Status::kCorrupt, "", changed.size() / 2});
    if (format == Compression::kZstd) {
        cases.push_back({"a skippable frame between frames",
                         pack("one ") + SkippableFrame("skip me") + pack("two"), Status::kEnded,
                         "one two"});
        cases.push_back(
            {"a skippable frame first", SkippableFrame("") + pack("text"), Status::kEnded, "text"});
        // Single-segment, 1 byte of content size (32), then an empty last raw block.
        cases.push_back({"a frame that holds less text than it declares",
                         std::string("\x28\xB5\x2F\xFD\x20\x20\x01\x00\x00", 9), Status::kCorrupt,
                         ""});
        // The start of a frame of the format before 1.0 (magic 27 B5 2F FD), which libzstd would
        // wait to read the rest of, first or after a frame.
        const std::string legacy("\x27\xB5\x2F\xFD\xE9\x02\xD8\x51\x24", 9);
        cases.push_back({"a frame of the old format first", legacy, Status::kCorrupt, ""});
        cases.push_back(
            {"a frame of the old format after one", pack("x") + legacy, Status::kCorrupt, ""});
        // 28 passes for a frame's first byte; the magic of the old format follows it.
        cases.push_back({"the old format's magic after 28", "\x28" + legacy, Status::kCorrupt, ""});
        cases.push_back({"a skippable frame last, then zeros",
                         pack("text") + SkippableFrame("x") + zeros, Status::kEnded, "text"});
    }

    // One decoder for every case: each start() begins afresh.
    TextDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.stream.size(), kBlock);
        const Decoded whole = Decode(decoder, format, c.stream, kBlock);
        EXPECT_EQ(whole.status, c.status);
        if (c.status == Status::kEnded) {
            EXPECT_EQ(whole.text, c.text);
        }
        if (c.status == Status::kCorrupt) {
            EXPECT_EQ(whole.failedBlockOffset, 0u);
        }
        // A byte at a time, and an empty last block: every boundary falls between two blocks.
        const Decoded bytes = Decode(decoder, format, c.stream, 1, true);
        EXPECT_EQ(bytes.status, c.status);
        if (c.status == Status::kEnded) {
            EXPECT_EQ(bytes.text, c.text);
        }
        if (c.status == Status::kCorrupt) {
            EXPECT_GE(bytes.failedBlockOffset, c.changedAt);
        }
        // The first byte alone, then the rest at once: a header cut after its first byte.
        const Decoded split = Decode(decoder, format, c.stream, kBlock, false, 1);
        EXPECT_EQ(split.status, c.status);
        if (c.status == Status::kEnded) {
            EXPECT_EQ(split.text, c.text);
        }
    }
}

TEST_P(TextDecoderFormat, LargeStreamsInReaderBlocks) {
    const Compression format = GetParam();
    const std::string first = RandomText(400000, 2);
    const std::string second = RandomText(700000, 3);
    const std::string head = Pack(format, first);
    ASSERT_GT(head.size(), kBlock);
    // The second member begins inside a block.
    const std::string stream = head + Pack(format, second);
    ASSERT_GT(stream.size(), 3 * kBlock);
    TextDecoder decoder;
    const Decoded decoded = Decode(decoder, format, stream, kBlock);
    EXPECT_EQ(decoded.status, Status::kEnded);
    EXPECT_EQ(decoded.text.size(), first.size() + second.size());
    EXPECT_TRUE(decoded.text == first + second);
    EXPECT_LE(decoded.mostRunBytes, kBlock);

    // A broken signature on the member after the first is found in the block that holds it. xz
    // reads its 12-byte stream header whole before it looks: the header must not cross a block.
    std::string broken = head + Pack(format, "tail");
    broken[head.size() + 1] = static_cast<char>(broken[head.size() + 1] ^ 0x01);
    ASSERT_LE(head.size() % kBlock + 12, kBlock);
    const Decoded failed = Decode(decoder, format, broken, kBlock);
    EXPECT_EQ(failed.status, Status::kCorrupt);
    EXPECT_EQ(failed.failedBlockOffset, head.size() / kBlock * kBlock);
    EXPECT_GT(failed.failedBlockOffset, 0u);
}

TEST_P(TextDecoderFormat, TheLargestWindowFitsInMostBytesAndALargerOneIsRefused) {
    const Compression format = GetParam();
    struct Case {
        const char* name;
        std::string stream;
        Status status;
        uint64_t leastHeldBytes;  // the window or block store the stream makes the decoder keep
    };
    std::vector<Case> cases;
    switch (format) {
        case Compression::kGzip:
            // zlib takes its window only when a member's text spans more than one call: more
            // than one output block.
            cases.push_back(
                {"a 32 KiB window", Pack(format, RandomText(300000, 4)), Status::kEnded, 32768});
            break;
        case Compression::kZstd:
            cases.push_back({"a window of 2^27 bytes", ZstdFrameWithWindow(27, "hello"),
                             Status::kEnded, uint64_t{1} << 27});
            cases.push_back(
                {"a window of 2^28 bytes", ZstdFrameWithWindow(28, "hello"), Status::kNoMemory, 0});
            cases.push_back({"a window of 2^28 bytes for 5 bytes of text",
                             ZstdFrameWithWindow(28, "hello", true), Status::kNoMemory, 0});
            break;
        case Compression::kXz:
#ifdef GRAV_HAS_LZMA
            cases.push_back({"a dictionary of 64 MiB", WithXzDictionary(Pack(format, "hello"), 28),
                             Status::kEnded, uint64_t{64} << 20});
            cases.push_back({"a dictionary of 96 MiB", WithXzDictionary(Pack(format, "hello"), 29),
                             Status::kNoMemory, 0});
#endif
            break;
        case Compression::kBzip2:
            cases.push_back({"900 kB blocks", Pack(format, "hello"), Status::kEnded, 3600000});
            break;
        case Compression::kNone:
            break;
    }
    TextDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = Decode(decoder, format, c.stream, kBlock);
        EXPECT_EQ(decoded.status, c.status);
        EXPECT_GE(decoder.mostHeldBytes(), kBlock + c.leastHeldBytes);
        EXPECT_LE(decoder.mostHeldBytes(), TextDecoder::MostBytes(format));
        decoder.finish();
        EXPECT_EQ(decoder.heldBytes(), 0u);
    }
}

uint64_t HalfAMegabyte() { return uint64_t{512} << 10; }
uint64_t PlentyOfRoom() { return uint64_t{64} << 30; }

// A window, dictionary or block store of a megabyte or more is asked of the room first: where the
// room is short of it, the stream ends with kNoMemory, and the decoder says what it asked for.
TEST_P(TextDecoderFormat, LargeRequestsAreMadeOnlyWhereTheRoomHasThem) {
    const Compression format = GetParam();
    std::string stream;
    if (format == Compression::kZstd) stream = ZstdFrameWithWindow(24, "hello");
    if (format == Compression::kXz || format == Compression::kBzip2) stream = Pack(format, "hello");
    if (stream.empty()) GTEST_SKIP() << "no request of a megabyte in this format";
    TextDecoder decoder;
    decoder.setMemoryProbe(&HalfAMegabyte);
    const Decoded refused = Decode(decoder, format, stream, kBlock);
    EXPECT_EQ(refused.status, Status::kNoMemory);
    EXPECT_TRUE(decoder.roomShort());
    EXPECT_GE(decoder.refusedBytes(), TextDecoder::kRoomCheckBytes);
    EXPECT_EQ(decoder.roomLeftBytes(), HalfAMegabyte());
    const DecodeEnding ending = EndingOf(format, decoder, refused.status);
    EXPECT_TRUE(ending.roomShort);
    EXPECT_EQ(ending.refusedBytes, decoder.refusedBytes());
    decoder.finish();
    decoder.setMemoryProbe(&PlentyOfRoom);
    const Decoded decoded = Decode(decoder, format, stream, kBlock);
    EXPECT_EQ(decoded.status, Status::kEnded);
    EXPECT_EQ(decoded.text, "hello");
    EXPECT_FALSE(decoder.roomShort());
}

INSTANTIATE_TEST_SUITE_P(Formats, TextDecoderFormat,
                         ::testing::Values(Compression::kGzip, Compression::kZstd, Compression::kXz,
                                           Compression::kBzip2),
                         [](const ::testing::TestParamInfo<Compression>& param) {
                             return std::string(CompressionName(param.param));
                         });

// libzstd decodes a frame in one go when it has all of it just after the header, and in pieces
// otherwise, and the two disagree on some broken frames; whichever answer a frame gets, it must
// be the same however the file's blocks cut it.
TEST(ZstdFrames, EndAlikeHoweverTheBlocksCutThem) {
    if (!CompressionBuilt(Compression::kZstd)) GTEST_SKIP() << "this build reads no zstd";
    // Single-segment, content size 0, an RLE block of size 0, the checksum of no text.
    const std::string emptyRle("\x28\xB5\x2F\xFD\x24\x00\x05\x00\x00\x99\xE9\xD8\x51", 13);
    const std::string streams[] = {
        emptyRle,
        emptyRle + "\x28\xB5\x2F\xFD" + emptyRle.substr(4),
        emptyRle + ZstdFrameWithWindow(20, "text", true),
    };
    TextDecoder decoder;
    for (const std::string& stream : streams) {
        SCOPED_TRACE(stream.size());
        const Decoded whole = Decode(decoder, Compression::kZstd, stream, kBlock);
        for (uint64_t first = 1; first < stream.size(); ++first) {
            SCOPED_TRACE(first);
            const Decoded split = Decode(decoder, Compression::kZstd, stream, kBlock, false, first);
            EXPECT_EQ(split.status, whole.status);
            if (whole.status != Status::kCorrupt) {
                EXPECT_EQ(split.text, whole.text);
            }
        }
    }
}

TEST(CompressionOf, SignaturesAndTextsThatBeginLikeThem) {
    struct Case {
        const char* name;
        const char* head;
        size_t size;
        Compression format;
    };
    const Case cases[] = {
        {"gzip", "\x1F\x8B\x08\x00\x00\x00", 6, Compression::kGzip},
        {"gzip, a file of 2 bytes", "\x1F\x8B", 2, Compression::kGzip},
        {"1F alone", "\x1F", 1, Compression::kNone},
        {"1F, 8B beyond the size", "\x1F\x8B", 1, Compression::kNone},
        {"zstd frame", "\x28\xB5\x2F\xFD\x04\x58", 6, Compression::kZstd},
        {"zstd frame, 3 bytes", "\x28\xB5\x2F", 3, Compression::kNone},
        {"skippable frame 50", "\x50\x2A\x4D\x18\x00\x00", 6, Compression::kZstd},
        {"skippable frame 5F", "\x5F\x2A\x4D\x18", 4, Compression::kZstd},
        {"4F 2A 4D 18", "\x4F\x2A\x4D\x18\x00\x00", 6, Compression::kNone},
        {"60 2A 4D 18", "\x60\x2A\x4D\x18\x00\x00", 6, Compression::kNone},
        {"xz",
         "\xFD"
         "7zXZ\0",
         6, Compression::kXz},
        {"xz, 5 bytes",
         "\xFD"
         "7zXZ",
         5, Compression::kNone},
        {"xz with 01 last",
         "\xFD"
         "7zXZ\x01",
         6, Compression::kNone},
        {"bzip2 block", "BZh91AY&SY", 6, Compression::kBzip2},
        {"bzip2 empty stream", "BZh1\x17\x72", 6, Compression::kBzip2},
        {"BZh9 and a text", "BZh9 hello", 6, Compression::kNone},
        {"BZh0 and a block", "BZh01A", 6, Compression::kNone},
        {"BZh: and a block", "BZh:1A", 6, Compression::kNone},
        {"BZh9 and half a block magic", "BZh91B", 6, Compression::kNone},
        {"BZh91, 5 bytes", "BZh91", 5, Compression::kNone},
        {"a plain text", "hello world", 6, Compression::kNone},
        {"an empty file", "", 0, Compression::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly `size` bytes of their own, so that a look past them is caught.
        const std::vector<uint8_t> head(c.head, c.head + c.size);
        EXPECT_EQ(CompressionOf(head.data(), head.size()), c.format);
    }
}

TEST(Compression, TheBuildSaysWhatItReadsAndStartsNothingElse) {
    struct Case {
        Compression format;
        const char* name;
        bool built;  // by the definitions this test was compiled with
    };
    const Case cases[] = {
#ifdef GRAV_HAS_ZLIB
        {Compression::kGzip, "gzip", true},
#else
        {Compression::kGzip, "gzip", false},
#endif
#ifdef GRAV_HAS_ZSTD
        {Compression::kZstd, "zstd", true},
#else
        {Compression::kZstd, "zstd", false},
#endif
#ifdef GRAV_HAS_LZMA
        {Compression::kXz, "xz", true},
#else
        {Compression::kXz, "xz", false},
#endif
#ifdef GRAV_HAS_BZIP2
        {Compression::kBzip2, "bzip2", true},
#else
        {Compression::kBzip2, "bzip2", false},
#endif
    };
    std::string missing;
    TextDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(CompressionName(c.format), c.name);
        EXPECT_EQ(CompressionBuilt(c.format), c.built);
        EXPECT_EQ(decoder.start(c.format) == Status::kOk, c.built);
        EXPECT_EQ(TextDecoder::MostBytes(c.format) > kBlock, c.built);
        if (!c.built) missing += (missing.empty() ? "" : ", ") + std::string(c.name);
    }
    EXPECT_STREQ(MissingFormats(), missing.c_str());
    EXPECT_TRUE(CompressionBuilt(Compression::kNone));
    EXPECT_NE(decoder.start(Compression::kNone), Status::kOk);
    EXPECT_EQ(TextDecoder::MostBytes(Compression::kNone), 0u);
}

TEST(DecoderReason, TextsOfEveryEndingAndOfAMissingFormat) {
    struct Case {
        Compression format;
        Status status;
        uint64_t offset;
        const char* text;
    };
    const Case cases[] = {
        {Compression::kGzip, Status::kCorrupt, 262144, "corrupt gzip data at byte 262144"},
        {Compression::kBzip2, Status::kCorrupt, 0, "corrupt bzip2 data at byte 0"},
        {Compression::kBzip2, Status::kCorrupt, UINT64_MAX,
         "corrupt bzip2 data at byte 18446744073709551615"},
        {Compression::kXz, Status::kTruncated, 0, "xz data ends before the end of its stream"},
        {Compression::kZstd, Status::kNoMemory, 0, "not enough memory to decode zstd data"},
        {Compression::kGzip, Status::kEnded, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[kDecoderReasonBytes];
        EXPECT_STREQ(DecoderReason(c.format, c.status, c.offset, buffer, sizeof buffer), c.text);
    }
    char buffer[kDecoderReasonBytes];
    EXPECT_STREQ(MissingFormatReason(Compression::kGzip, buffer, sizeof buffer),
                 "gzip-compressed, and this build reads no gzip");
    EXPECT_STREQ(MissingFormatReason(Compression::kBzip2, buffer, sizeof buffer),
                 "bzip2-compressed, and this build reads no bzip2");
    // A short buffer gets what fits, NUL-terminated, and nothing past it.
    char shortBuffer[12];
    std::memset(shortBuffer, '#', sizeof shortBuffer);
    EXPECT_STREQ(DecoderReason(Compression::kXz, Status::kCorrupt, 5, shortBuffer, 8), "corrupt");
    EXPECT_EQ(shortBuffer[8], '#');
}

}  // namespace
}  // namespace grav
