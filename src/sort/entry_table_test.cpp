#include "sort/entry_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace grav {
namespace {

// The key of a window is its bytes up to the entry's NUL as a big-endian number, zeros after:
// bytes past the NUL (the LF and the next line in a block) never count, whatever they are.
TEST(SortKey, HoldsTheWindowUpToTheTerminatorBigEndian) {
    struct Case {
        std::string bytes;  // at least 8 bytes
        uint64_t key;
    };
    const Case cases[] = {
        {"abcdefgh", 0x6162636465666768u},
        {"abcdefghij", 0x6162636465666768u},
        {std::string("abc\0\nxyz", 8), 0x6162630000000000u},
        {std::string("\0\x01\x01\x01\x01\x01\x01\x01", 8), 0},
        {std::string("a\0\x01\xff\x80\x01\x00\x01", 8), 0x6100000000000000u},
        {std::string("\x80\xff\x01\x7f\x01\x01\x01\0", 8), 0x80ff017f01010100u},
        {std::string("abcdefg\0", 8), 0x6162636465666700u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const uint64_t key = SortKey(reinterpret_cast<const unsigned char*>(c.bytes.data()));
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(KeyEndsEntry(key), c.bytes.substr(0, 8).find('\0') != std::string::npos);
    }
}

}  // namespace
}  // namespace grav
