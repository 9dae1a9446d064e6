/*
 * Sorts an entry table by one of four methods and prints the progress lines that go with it.
 * SortEntries picks the offset width from the table, and the template behind it prints the header,
 * then either sorts the whole table in one call or finds the letter runs and sorts them pass by
 * pass, on the calling thread or on a team. A list sorted in pieces splits the two halves:
 * PrintSortLines gives the console text and SortPiece sorts silently, carrying its LetterRuns from
 * one piece to the next.
 */
#include "sort/table_sort.h"

#include <cstdio>

#include "sort/entry_sorter.h"
#include "util/number_text.h"

namespace grav {

namespace {

// The console line of `method` before it sorts.
void PrintSortHeader(SortMethod method) {
    switch (method) {
        case SortMethod::Insertion:
            std::printf("Sorting(with 'InsertionSort') ...");
            break;
        case SortMethod::MultiKey:
            std::printf("Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ...");
            break;
        case SortMethod::InsertionX26:
            std::printf("Sorting(with 'InsertionX26Sort') ...\n");
            break;
        case SortMethod::MultiKeyX26:
            std::printf(
                "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\n");
            break;
    }
    // Two of the headers have no line break, so without the flush they could stay in the buffer
    // until the sort is over.
    std::fflush(stdout);
}

// The line of X26 pass `pass` (0 to 25).
void PrintSortPass(uint32_t pass, NumberText& text) {
    // The carriage return lets each pass overwrite the line before it; pass 0 shows as 01/26.
    std::printf("Sort pass %s/26 ...\r", Last2(FormatGroupedFixed(pass + 1, text, 10)));
    std::fflush(stdout);
}

bool SortsByLetter(SortMethod method) {
    return method == SortMethod::InsertionX26 || method == SortMethod::MultiKeyX26;
}

template <typename Offset>
void SortEntriesWith(SortMethod method, const EntryTable& table, WorkTeam* team) {
    using Sorter = EntrySorterOf<Offset>;
    const Sorter sorter(table);
    const int64_t count = table.count;
    PrintSortHeader(method);
    // The whole-table methods return inside the switch, so `sort` is set whenever the code after
    // it runs.
    void (Sorter::*sort)(int64_t, int64_t, uint32_t) const = nullptr;
    switch (method) {
        case SortMethod::Insertion:
            sorter.sortByInsertion(0, count, 0);
            return;
        case SortMethod::MultiKey:
            sorter.sortMultiKey(0, count, 0);
            return;
        case SortMethod::InsertionX26:
            sort = &Sorter::sortByInsertion;
            break;
        case SortMethod::MultiKeyX26:
            sort = &Sorter::sortMultiKey;
            break;
    }
    LetterRuns runs;
    runs.find(table.keys, count);
    // What both callbacks reach through their context pointer. Only showPass writes to it, in
    // `text`; sortPass reads it as const, so passes on several threads can share it.
    struct Passes {
        const Sorter& sorter;
        void (Sorter::*sort)(int64_t, int64_t, uint32_t) const;
        const LetterRuns& runs;
        NumberText text;
    } passes{sorter, sort, runs, {}};
    auto sortPass = [](void* context, uint32_t pass, uint32_t) {
        const Passes& c = *static_cast<const Passes*>(context);
        const int64_t entries = c.runs.entries(pass);
        // A letter without entries is skipped here, but its pass line is still printed.
        if (entries > 0) (c.sorter.*c.sort)(c.runs.begin(pass), entries, 0);
    };
    // Each pass's line, in pass order: printed as it begins on one thread, and as the passes
    // before it are done on several (the same bytes either way).
    auto showPass = [](void* context, uint32_t pass) {
        PrintSortPass(pass, static_cast<Passes*>(context)->text);
    };
    if (team == nullptr || team->threads() == 1) {
        for (uint32_t pass = 0; pass < kLetterPasses; ++pass) {
            showPass(&passes, pass);
            sortPass(&passes, pass, 0);
        }
        return;
    }
    team->forEachInOrder(kLetterPasses, sortPass, &passes, showPass, &passes);
}

}  // namespace

void SortEntries(SortMethod method, const EntryTable& table, WorkTeam* team) {
    if (table.wideOffsets != nullptr) {
        SortEntriesWith<uint64_t>(method, table, team);
    } else {
        SortEntriesWith<uint32_t>(method, table, team);
    }
}

void PrintSortLines(SortMethod method) {
    PrintSortHeader(method);
    if (!SortsByLetter(method)) return;
    NumberText text;
    for (uint32_t pass = 0; pass < kLetterPasses; ++pass) PrintSortPass(pass, text);
}

int64_t SortPiece(SortMethod method, const EntryTable& piece, LetterRuns& runs) {
    const EntrySorter sorter(piece);
    if (!SortsByLetter(method)) {
        sorter.sortMultiKey(0, piece.count, 0);
        return piece.count;
    }
    // Each letter's range on its own, as the passes sort them.
    runs.find(piece.keys, piece.count);
    for (uint32_t pass = 0; pass < kLetterPasses; ++pass) {
        if (runs.entries(pass) > 0) sorter.sortMultiKey(runs.begin(pass), runs.entries(pass), 0);
    }
    // With fresh runs, first bytes a, a, _, b, b give 2: the underscore stops the passes, and the
    // last three entries stay as they are.
    return runs.end();
}

}  // namespace grav
