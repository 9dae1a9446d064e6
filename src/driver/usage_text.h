// driver/usage_text.h: the banner every run prints and the notes and usage text of a wrong
// argument count. Pure console text; no behaviour hangs on its wording except the usage lines.
#pragma once

namespace grav {

void PrintBanner();
void PrintNotesAndUsage();
// The usage's last line: the compressed formats the build reads, and those it cannot.
void PrintFormats();

// Lines of the release notes (the heading is not counted).
extern const char* const kReleaseNotes[];
extern const int kReleaseNoteLines;

}  // namespace grav
