#include "output/word_list_sorter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "output/word_list_writer.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/number_text.h"

namespace grav {

namespace {

// Ranges of at least this many entries are partitioned; smaller ones go to insertion sort.
constexpr int32_t kPartitionMinEntries = 20;
// Ranges of more than this many entries take their pivot as a pseudo-median of nine.
constexpr int32_t kMedianOfNineAbove = 30;
// Word lists this large are not sorted: their size does not fit the signed 32-bit reading.
constexpr uint64_t kMaxSortableBytes = uint64_t{1} << 31;
constexpr uint32_t kLetterPasses = 26;

inline void swapEntries(SortEntry* a, SortEntry* b) {
    SortEntry t = *a;
    *a = *b;
    *b = t;
}

// Swaps the `count` entries starting at `a` with the `count` entries starting at `b`.
inline void swapRuns(SortEntry* a, SortEntry* b, int32_t count) {
    for (; count > 0; --count) swapEntries(a++, b++);
}

// True when `a` sorts after `b`, comparing from byte `depth` on.
inline bool entryGreater(SortEntry a, SortEntry b, uint32_t depth) {
    a += depth;
    b += depth;
    while (*a == *b && *a != 0) {
        ++a;
        ++b;
    }
    return *a > *b;
}

[[noreturn]] void FailOpenBack(const char* path) {
    Fail(kExitReadBack, "Gravlinder: Can't open file %s \n", path);
}
[[noreturn]] void FailReadBack(const char* path) {
    Fail(kExitReadBack, "Gravlinder: Can't read file %s \n", path);
}

}  // namespace

SortMethod ChooseSortMethod(char sortLetter) {
    switch (sortLetter) {
        case 'A':
        case 'a':
            return SortMethod::Insertion;
        case 'B':
        case 'b':
            return SortMethod::InsertionX26;
        case 'C':
        case 'c':
            return SortMethod::MultiKey;
        default:
            return SortMethod::MultiKeyX26;
    }
}

void sortByInsertion(SortEntry* range, int32_t count, uint32_t depth) {
    for (int32_t i = 1; i < count; ++i) {
        for (int32_t j = i; j > 0 && entryGreater(range[j - 1], range[j], depth); --j) {
            swapEntries(range + j - 1, range + j);
        }
    }
}

SortEntry* medianOfThree(SortEntry* x, SortEntry* y, SortEntry* z, uint32_t depth) {
    const unsigned char vx = (*x)[depth];
    const unsigned char vy = (*y)[depth];
    if (vx == vy) return x;
    const unsigned char vz = (*z)[depth];
    if (vz == vx || vz == vy) return z;
    if (vx < vy) return vy < vz ? y : (vx < vz ? z : x);
    return vy > vz ? y : (vx < vz ? x : z);
}

// Each round splits the range on byte `depth` into entries below, equal to and above the pivot's
// byte: equal entries are first parked at both ends (pa, pd), the unequal ones meet in the middle
// (pb, pc), then the parked runs are swapped into the centre. The lower part recurses at the same
// depth, the equal part one byte deeper (unless the byte is the terminator: those entries are
// identical), and the upper part is taken by the loop. Each step strictly narrows the set of byte
// values at a depth or goes one byte deeper, so it ends, and the recursion stays shallow.
void sortMultiKey(SortEntry* range, int32_t count, uint32_t depth) {
    for (;;) {
        if (count < kPartitionMinEntries) {
            sortByInsertion(range, count, depth);
            return;
        }
        SortEntry* a = range;
        SortEntry* m = range + count / 2;
        SortEntry* z = range + count - 1;
        if (count > kMedianOfNineAbove) {
            const int32_t d = count / 8;
            a = medianOfThree(a, a + d, a + 2 * d, depth);
            m = medianOfThree(m - d, m, m + d, depth);
            z = medianOfThree(z - 2 * d, z - d, z, depth);
        }
        swapEntries(range, medianOfThree(a, m, z, depth));
        const unsigned char v = range[0][depth];

        int32_t pa = 1;
        int32_t pb = 1;
        int32_t pc = count - 1;
        int32_t pd = count - 1;
        for (;;) {
            for (; pb <= pc; ++pb) {
                const unsigned char r = range[pb][depth];
                if (r > v) break;
                if (r == v) swapEntries(range + pa++, range + pb);
            }
            for (; pb <= pc; --pc) {
                const unsigned char r = range[pc][depth];
                if (r < v) break;
                if (r == v) swapEntries(range + pc, range + pd--);
            }
            if (pb > pc) break;
            swapEntries(range + pb++, range + pc--);
        }
        int32_t r = pa < pb - pa ? pa : pb - pa;
        swapRuns(range, range + pb - r, r);
        r = pd - pc < count - pd - 1 ? pd - pc : count - pd - 1;
        swapRuns(range + pb, range + count - r, r);

        const int32_t below = pb - pa;
        const int32_t equal = pa + (count - pd - 1);
        const int32_t above = pd - pc;
        if (below > 1) sortMultiKey(range, below, depth);
        if (v != 0) sortMultiKey(range + below, equal, depth + 1);
        if (above <= 1) return;
        range += count - above;
        count = above;
    }
}

void SortEntries(SortMethod method, SortEntry* entries, int32_t count) {
    void (*sort)(SortEntry*, int32_t, uint32_t) = nullptr;
    switch (method) {
        case SortMethod::Insertion:
            std::printf("Sorting(with 'InsertionSort') ...");
            std::fflush(stdout);
            sortByInsertion(entries, count, 0);
            return;
        case SortMethod::MultiKey:
            std::printf("Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ...");
            std::fflush(stdout);
            sortMultiKey(entries, count, 0);
            return;
        case SortMethod::InsertionX26:
            std::printf("Sorting(with 'InsertionX26Sort') ...\n");
            sort = sortByInsertion;
            break;
        case SortMethod::MultiKeyX26:
            std::printf(
                "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\n");
            sort = sortMultiKey;
            break;
    }
    // One pass per first letter over the run of entries that begin with it. The passes only move
    // forward, so an entry out of letter order ends the sorting of everything after it.
    int32_t p = 0;
    NumberText passText;
    for (uint32_t pass = 1; pass <= kLetterPasses; ++pass) {
        std::printf("Sort pass %s/26 ...\r", Last2(FormatGroupedFixed(pass, passText, 10)));
        std::fflush(stdout);
        const unsigned char letter = static_cast<unsigned char>('a' + pass - 1);
        int32_t q = p;
        while (q < count && entries[q][0] == letter) ++q;
        if (q > p) sort(entries + p, q - p, 0);
        p = q;
    }
}

int32_t WordListSorter::readBack(const char* path, EntryTable& table) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) FailOpenBack(path);
    uint64_t size = 0;
    if (!MeasureSize(file, size)) FailReadBack(path);
    if (size >= kMaxSortableBytes) {
        std::fclose(file);
        return -1;
    }
    // One byte more than the file: a terminator after the last line whatever the file holds.
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size + 1));
    if (block == nullptr) {
        std::fclose(file);
        return -1;
    }
    std::printf("Allocated memory for words in MB: %lu\n",
                static_cast<unsigned long>(size / 1048576 + 1));
    if (std::fread(block, 1, size, file) != size) FailReadBack(path);
    std::fclose(file);
    block[size] = 0;

    // Counting pass: each line ends at its LF or at the end of the block; the byte before that end
    // (the CR of a CR LF line) becomes the entry's terminator.
    int32_t count = 0;
    for (uint64_t at = 0; at < size;) {
        const auto* lf =
            static_cast<const unsigned char*>(std::memchr(block + at, '\n', size - at));
        const uint64_t end = lf != nullptr ? static_cast<uint64_t>(lf - block) : size;
        ++count;
        if (end > 0) block[end - 1] = 0;
        at = end + 1;
    }

    // Room for at least one entry, so that an empty list has a table too.
    SortEntry* entries = static_cast<SortEntry*>(
        std::malloc((static_cast<uint64_t>(count) + 1) * sizeof(SortEntry)));
    if (entries == nullptr) {
        std::printf("Gravlinder: Needed memory allocation denied!\n\n");
        return -1;
    }
    std::printf("Allocated memory for pointers-to-words in MB: %lu\n",
                static_cast<unsigned long>(static_cast<uint64_t>(count) * 4 / 1048576 + 1));
    int32_t i = 0;
    for (uint64_t at = 0; at < size;) {
        entries[i++] = block + at;
        const auto* lf =
            static_cast<const unsigned char*>(std::memchr(block + at, '\n', size - at));
        if (lf == nullptr) break;
        at = static_cast<uint64_t>(lf - block) + 1;
    }
    table.block = block;
    table.blockBytes = size;
    table.entries = entries;
    table.count = count;
    return count;
}

void WordListSorter::writeSorted(const char* path, const EntryTable& table) {
    std::FILE* file = std::fopen(path, "wb+");
    if (file == nullptr) Fail(kExitFailure, "Gravlinder: Can't create file %s \n", path);
    WordListOutput out(file);
    for (int32_t i = 0; i < table.count; ++i) {
        const char* entry = reinterpret_cast<const char*>(table.entries[i]);
        out.writeLine(entry, static_cast<uint32_t>(std::strlen(entry)));
    }
    const bool written = out.finish();
    if (std::fclose(file) != 0 || !written) FailWordListWrite(path);
}

void WordListSorter::run(RunState& run, LogOpener openLog) {
    EntryTable table;
    const int32_t count = readBack(run.outFilePath, table);
    if (count < 0)
        Fail(kExitFailure, "Gravlinder: Input file too large, wordlist remains unsorted!\n");
    SortEntries(ChooseSortMethod(run.sortLetter), table.entries, count);
    std::printf("\nFlushing sorted words ...\n");
    std::fflush(stdout);
    writeSorted(run.outFilePath, table);

    int64_t sortEnd = static_cast<int64_t>(std::time(nullptr));
    if (sortEnd <= run.flushEnd) sortEnd = run.flushEnd + 1;
    const int sortSeconds = static_cast<int>(sortEnd - run.flushEnd);
    std::printf("Time for sorting unsorted wordlist: %d second(s)\n", sortSeconds);
    std::fflush(stdout);
    run.log = openLog();
    std::fprintf(run.log, "Time for sorting unsorted wordlist: %d second(s)\n\n", sortSeconds);
    std::printf("Gravlinder: Done.\n");
    Finish(kExitOk);
}

}  // namespace grav
