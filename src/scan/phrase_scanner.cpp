// placeholder until the scanner lands: links, does nothing useful
#include "scan/phrase_scanner.h"
namespace grav {
PhraseScanner::PhraseScanner(RunState& run, PhraseSink sink, void* sinkContext) : run_(run), sink_(sink), sinkContext_(sinkContext) {}
void PhraseScanner::startFile() {}
void PhraseScanner::feedByte(uint8_t, uint64_t, uint64_t) {}
void PhraseScanner::feedBlock(const uint8_t*, uint64_t, uint64_t, uint64_t) {}
void PhraseScanner::finishFile(uint64_t) {}
}  // namespace grav
