/*
 * Prints fixed console text to stdout, one table entry per line. The text lives in arrays of
 * string literals, and both PrintLines overloads end in the same loop. PrintNotesAndUsage sets the
 * order of the help text: release notes, usage, closing lines, then PrintFormats, whose wording
 * depends at run time on what MissingFormats() returns.
 */
#include "driver/usage_text.h"

#include <cstddef>
#include <cstdio>

#include "scan/text_decoder.h"

namespace grav {

namespace {

const char* const kBanner[] = {
    "Gravlinder r.1, collector of distinct four-word phrases",
    "Gravlinder: every phrase once, sorted, however large the corpus.",
    "Mirv: Let's see what a 3-way hash + 6,602,752 Binary-Search-Trees can give us,",
    "      also the performance of a 3-way hash + 6,602,752 B-Trees of order 3,",
    "      also the performance of a 1-way hash + 134,217,728 external B-Trees of order 3.",
};

const char kNotesHeading[] = "Release notes of Gravlinder:";

const char* const kUsage[] = {
    "Usage: Gravlinder InFile OutFile [BufferSize] [SortMethod] [TreeMethod]",
    "      <InFile>: Input file with files for Gravlindering, in WINDOWS console",
    "                you can create it by 'E:\\DOVIZUVU>dir *.txt/s/b>Gravlinder.lst'",
    "      <OutFile>: Output WORDLIST(sorted since r.9, CRLF) file",
    "      <BufferSize>: Optional Dynamic RAM buffer in KB, default(and minimum",
    "                    in the same time) is 1023, i.e. omit or specify greater one",
    "      <SortMethod>: Optional Sort Method, default is 'D',",
    "                    A - InsertionSort",
    "                    B - InsertionX26Sort",
    "                    C - MultiKeyQuickSortSort by J. Bentley, R. Sedgewick",
    "                    D - MultiKeyQuickSortX26Sort' by J. Bentley, R. Sedgewick",
    "      <TreeMethod>: Optional Tree Method, default is 'X',",
    "                    X - Binary-Search-Trees",
    "                    Y - B-Trees of order 3, INTERNAL/fast memory",
    "                    Z - B-Trees of order 3, EXTERNAL/slow memory, 64bit addressing!",
};

const char* const kClosing[] = {
    "Options before InFile: -q, --progress, --no-progress, --summary FILE, -h, -V",
    "Writes Gravlinder.LOG (and Gravlinder_64bit.swp for Z) here; see man gravlinder",
};

// Entries carry no newline of their own, since the loop adds one to each. They pass through "%s",
// so a percent sign in a table is printed as it stands.
void PrintLines(const char* const* lines, int count) {
    for (int i = 0; i < count; ++i) std::printf("%s\n", lines[i]);
}

// Taking the array by reference lets the compiler deduce N, so a line added to a table needs no
// count kept in step. The call inside passes two arguments and so reaches the overload above, not
// this one again.
template <size_t N>
void PrintLines(const char* const (&lines)[N]) {
    PrintLines(lines, static_cast<int>(N));
}

}  // namespace

void PrintBanner() { PrintLines(kBanner); }

void PrintNotesAndUsage() {
    std::printf("\n");
    std::printf("%s\n", kNotesHeading);
    // The header declares kReleaseNotes without a bound, so N cannot be deduced here and the count
    // must be passed along.
    PrintLines(kReleaseNotes, kReleaseNoteLines);
    std::printf("\n");
    PrintLines(kUsage);
    std::printf("\n");
    std::printf("Have a nice Gravlindering.\n");
    PrintLines(kClosing);
    PrintFormats();
}

void PrintFormats() {
    const char* missing = MissingFormats();
    // The first character is read without a null test, so the result must be a real string; an
    // empty one selects the short sentence.
    if (missing[0] == '\0') {
        std::printf("Reads gzip, zstd, xz and bzip2 files as the text they hold\n");
    } else {
        std::printf(
            "Reads gzip, zstd, xz and bzip2 files as the text they hold; this build "
            "cannot read: %s\n",
            missing);
    }
}

}  // namespace grav
