#pragma once

// The run's secret values and their masking in every text shown.

#include <string>
#include <string_view>

// Values that must never be shown: those that came from /z, /v or a product's private settings, where
// passwords and keys arrive under any name (a folder path under a plain key is none: IsPlainFolderPath).
// Masking applies to the texts a message takes in (arguments, payloads, script and module texts), never to
// the program's own format and message texts:
// - a value of 4 or more characters is masked where it stands bounded inside such a text: at its ends or
//   next to a character that is no letter or digit (in "db://u:S3cret@h", not in "SaveSetting");
// - a shorter one only where it is the whole text, a value on its own (ShownValue), since 2 or "en" would
//   otherwise mask every such text of the log;
// - a value written in pieces across line breaks is masked as it shows once the breaks are dropped or made
//   blanks, with the breaks inside it.
// Masking replaces each stretch of text that secret values cover by kMaskedValue (value_text.h).
// Any thread may register and mask; masking costs one pass over the text, however many values there are.

// Adds a value (UTF-8), and when it is no well-formed UTF-8 also the form the run converts it to (each
// malformed byte as U+FFFD); the empty text is ignored, a value given again costs nothing.
void RegisterSecretValue(std::string_view value);
// True when a value given under `key` (a /z or /v item) is a folder path and no secret: the key names no
// secret (IsSecretName, nor in fewer letters: pass, pw, key, auth, cred, pin) and the value is an absolute
// path, with no control in it, whose first folder exists on this machine ("/opt/shop", "/home/ann/shop"
// whether or not the rest exists yet). Such a value is not registered, so that it and every path below it
// show as they are. A password that begins with "/" is no path there ("/S3cret/x"), nor is a value in a URL;
// a secret that such a path holds is masked inside it.
bool IsPlainFolderPath(std::string_view key, std::string_view value);
// True when the text is a registered value.
bool IsSecretValue(std::string_view text);
// True when the text is a registered value or holds one that masking would mask.
bool HoldsSecretValue(std::string_view text);
// The text with every bounded occurrence of a registered value of 4 or more characters masked.
std::string MaskSecretValues(std::string_view text);
// A value as log lines and messages show it: masked whole when it is a registered value, else with the
// values it holds masked; a NUL written as kShownNul, so that what follows it shows too.
std::string ShownValue(std::string_view value);
// A NUL as ShownValue passes it on inside a C string: the two-byte form no well-formed UTF-8 holds, which
// the log and stderr write as \x00.
inline constexpr std::string_view kShownNul = "\xC0\x80";
// A shown text made safe to write where a reader's terminal or editor would act on it: controls escaped as
// platform::text::escapeControls says (line breaks kept with `keepLineBreaks`), kShownNul written as \x00,
// and a backslash as \\, so that no text of the line reads as an escape it is not. Every channel of the
// installer that escapes controls (the log, stderr, the box's stand-in there) writes through it.
std::string EscapeShownText(std::string_view text, bool keepLineBreaks = false);

// Values of 4 or more characters, counted as code points, are masked inside other text.
inline constexpr size_t kMinimumMaskedInside = 4;

void ClearSecretValuesForTesting();
