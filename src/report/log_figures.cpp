#include "report/log_figures.h"

#include <cstring>

namespace grav {

namespace {

// Lengths 1..31 of the per-length table; slot 0 stays unused.
constexpr uint32_t kLengthSlots = 32;
static_assert(sizeof(LogFigureTable::usedKb) == kLengthSlots * sizeof(uint64_t));

// Zero-initialised before main, so a failure report early in the run finds an empty table.
LogFigureTable table;

}  // namespace

const LogFigureTable& LogFiguresOfRun() { return table; }

// A record notes a few dozen keys, so a linear search is all it needs. Keys are compared by text:
// the same literal in two files need not have one address.
void NoteLogFigure(const char* key, uint64_t value) {
    for (size_t i = 0; i < table.count; ++i) {
        if (std::strcmp(table.figures[i].key, key) == 0) {
            table.figures[i].value = value;
            return;
        }
    }
    if (table.count == kMostLogFigures) return;
    table.figures[table.count++] = LogFigure{key, value};
}

void NoteLengthFigures(uint32_t length, uint64_t usedKb, uint64_t givenKb, uint64_t percent) {
    if (length == 0 || length >= kLengthSlots) return;
    table.hasLengths = true;
    table.usedKb[length] = usedKb;
    table.givenKb[length] = givenKb;
    table.percent[length] = percent;
}

void ClearLogFiguresForTest() { table = LogFigureTable{}; }

}  // namespace grav
