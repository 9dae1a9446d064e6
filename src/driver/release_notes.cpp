/*
 * Holds the release-note lines; their count follows the array as entries are added.
 */
#include "driver/usage_text.h"

namespace grav {

const char* const kReleaseNotes[] = {
    "r.1: first release.",
};
const int kReleaseNoteLines = static_cast<int>(sizeof kReleaseNotes / sizeof kReleaseNotes[0]);

}  // namespace grav
