// bench/index_sink.h: hands every phrase of a scan straight to an index, with no look-ahead queue
// in between, so that benchmarks can time the index's own lookups.
#pragma once

#include <cstdint>

namespace grav::bench {

// A PhraseSink for any index with findOrPut(phrase, length); `context` is the index.
template <class Index>
void StoreEach(void* context, const char* phrase, uint32_t length) {
    static_cast<Index*>(context)->findOrPut(phrase, length);
}

}  // namespace grav::bench
