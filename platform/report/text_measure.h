#pragma once

// Text measuring for code outside the engine that sizes a box the way the engine will fill it.

#include <string_view>

#include "platform/report/types.h"

namespace platform::report {

// The height, in twips, the printed lines of `text` take in `font` inside a box `width` twips wide:
// CR LF, CR and LF break lines and, with `wrap`, lines break at blanks as the engine breaks them.
Twips wrappedTextHeight(std::string_view text, const Font& font, Twips width, bool wrap);
// The width, in twips, of one line of `text` in `font`.
Twips textWidth(std::string_view text, const Font& font);

}  // namespace platform::report
