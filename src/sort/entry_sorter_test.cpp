#include "sort/entry_sorter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace grav {
namespace {

// For distinct keys the median is returned; on ties x wins over y, z over the odd one out.
TEST(MedianOfThree, ReturnsTheMedianKeyAndResolvesTiesAsDocumented) {
    struct Case {
        const char* keys;  // the keys of x, y, z, one digit each
        int chosen;        // 0 = x, 1 = y, 2 = z
    };
    const Case cases[] = {
        {"123", 1}, {"132", 2}, {"213", 0}, {"231", 0}, {"312", 2}, {"321", 1},  // distinct
        {"112", 0}, {"110", 0}, {"111", 0},                                      // x equals y
        {"121", 2}, {"122", 2}, {"211", 2}, {"212", 2},  // z equals one of them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Keys that differ only in their lowest byte, or only in their highest.
        for (const int shift : {0, 56}) {
            uint64_t keys[3];
            for (int i = 0; i < 3; ++i) keys[i] = static_cast<uint64_t>(c.keys[i] - '0') << shift;
            EXPECT_EQ(medianOfThree(keys, keys + 1, keys + 2), keys + c.chosen);
        }
    }
}

}  // namespace
}  // namespace grav
