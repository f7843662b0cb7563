// Turns UTF-16 names and descriptors, which come from services the user does not control, into
// text that is safe to print one per line:
//   U+0020..U+007E   the same byte
//   U+0000..U+001F, U+007F
//                    "\x" and two lowercase hex digits ("\x0a" for a newline, "\x00" for a 0
//                    unit), so no name can break a line, drive the terminal or hide a unit
//   U+0080..U+009F   "\u" and four lowercase hex digits ("\u009b"), the C1 controls
//   format characters and U+2028, U+2029
//                    the same: "\u202e", or "\U" and eight digits past U+FFFF ("\U000e0041"),
//                    so that no name can pass for another through characters a terminal hides
//                    or that reorder the text (bidirectional controls, zero-width characters)
//   U+00A0 and up    UTF-8; a surrogate pair becomes its one code point
//   a surrogate without its partner
//                    "\u" and its four lowercase hex digits ("\ud800"), so that it shows unlike
//                    a U+FFFD that the name holds as itself
#pragma once

#include "platform/String16.h"
#include "platform/String8.h"

namespace qorvel {

android::String8 narrowForDisplay(const android::String16& text);
// Whether `cp` is one of the format characters or separators shown escaped.
bool isInvisible(char32_t cp);

}  // namespace qorvel
