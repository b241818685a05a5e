#pragma once

// The fonts that render the report font names.

#include <string>
#include <vector>

#include "platform/report/types.h"

class QFont;

namespace platform::report {

// The face that renders a report font name: metric-compatible faces for the Windows families ("Arial",
// "MS Sans Serif" -> Liberation Sans, "Courier New" -> Liberation Mono, "Times New Roman" -> Liberation
// Serif) and a TrueType Japanese face (IPAGothic, else Noto Sans CJK JP) for Japanese families and as the
// fallback for CJK text in any font.
std::string substituteFamily(const std::string& name);
// The Windows family names the engine renders through a substitute face ("Arial", "Courier New", "Times New
// Roman"), for font lists that must offer what reports are designed with.
std::vector<std::string> substitutedFamilies();
QFont toQFont(const Font& font);

// Makes sure a QGuiApplication exists (font metrics and painting need one); creates one when the process has
// none, on the offscreen platform without a display or when the display cannot be opened. Never call it from
// a thread other than the process's main thread.
void ensureGuiApplication();

}  // namespace platform::report
