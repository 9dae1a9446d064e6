// support/packed_text.h: texts compressed by the decoding libraries' own encoders, for the
// fixtures of the tests of compressed corpora. Built with the libraries this build found: a
// format whose library is missing packs to "".
#pragma once

#include <string>

#include "scan/text_decoder.h"

namespace grav {

// One complete gzip member, zstd frame (with its checksum), xz stream or bzip2 stream holding
// `text`, at the strongest level; "" for kNone and for a format this build lacks.
std::string Pack(Compression format, const std::string& text);

}  // namespace grav
