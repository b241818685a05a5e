#pragma once

#include <string>
#include <string_view>

// Values that must never be shown: those that came from /z, /v or a product's stored settings, where
// passwords and keys arrive under any name. The rule, for every log line and everything written to stderr:
// - a value of 4 or more characters is masked wherever it appears, inside other text too;
// - a shorter one only where it stands as a value on its own (ShownValue), since 2 or "en" would otherwise
//   mask every such text of the log.
// Masking replaces each stretch of text that secret values cover by kMaskedValue (value_text.h).
// Any thread may register and mask; masking costs one pass over the text, however many values there are.

// Adds a value (UTF-8); the empty text is ignored, a value given again costs nothing.
void RegisterSecretValue(std::string_view value);
// True when the text is a registered value.
bool IsSecretValue(std::string_view text);
// True when the text is a registered value or holds one of 4 or more characters.
bool HoldsSecretValue(std::string_view text);
// The text with every occurrence of a registered value of 4 or more characters masked.
std::string MaskSecretValues(std::string_view text);
// A value as log lines and messages show it: masked whole when it is a registered value, else with the
// values it holds masked; a NUL written as \x00, so that what follows it shows too.
std::string ShownValue(std::string_view value);

// Values of 4 or more characters, counted as code points, are masked inside other text.
inline constexpr size_t kMinimumMaskedInside = 4;

void ClearSecretValuesForTesting();
