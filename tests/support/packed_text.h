// support/packed_text.h: texts compressed by the decoding libraries' own encoders, for the
// fixtures of the tests of compressed corpora. Built with the libraries this build found: a
// format whose library is missing packs to "".
#pragma once

#include <cstdint>
#include <string>

#include "scan/text_decoder.h"

namespace grav {

// One complete gzip member, zstd frame (with its checksum), xz stream or bzip2 stream holding
// `text`, at the strongest level; "" for kNone and for a format this build lacks.
std::string Pack(Compression format, const std::string& text);

// `bytes` bytes of words of 1..8 random letters between spaces and line ends, from a fixed seed:
// a text that compresses to little more than half its size, so that streams of several read
// blocks stay quick to make.
std::string RandomText(uint64_t bytes, uint64_t seed);

}  // namespace grav
