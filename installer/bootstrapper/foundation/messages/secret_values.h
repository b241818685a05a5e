#pragma once

// The run's secret values and their masking in every text shown.

#include <string>
#include <string_view>

// Values that must never be shown: those that came from /z, /v or a product's private settings, where
// passwords and keys arrive under any name (a folder path under a plain key is none: IsPlainFolderPath).
// Masking applies to the texts a message takes in (arguments, payloads, script and module texts), never to
// the program's own format and message texts, nor to the names it inserts from its own tables:
// - a secret (SecretReach::kEverywhere) of 4 or more characters is masked at every occurrence, whatever
//   stands beside it ("-pHunter2Pw", "BearerHunter2Pw");
// - a plain setting's value (SecretReach::kBounded) of 4 or more characters is masked where it stands
//   bounded: at the text's ends or next to a character that is no letter or digit (in "db://u:S3cret@h",
//   not in "installation"), so that the program's words stay whole;
// - a shorter value is never masked inside other text (2 or "en" would otherwise mask every such text of the
//   log): a plain one only as the whole value of its own key, which whoever shows that key masks; a secret
//   also where it is a whole text of its own (ShownValue), wherever it was copied;
// - a value written in pieces across line breaks is masked as it shows once the breaks are dropped or made
//   blanks, with the breaks inside it.
// Masking replaces each stretch of text that secret values cover by kMaskedValue (value_text.h).
// Any thread may register and mask; masking costs one pass over the text, however many values there are.

// How far a registered value is hidden; a value registered with both is hidden everywhere.
enum class SecretReach {
  kBounded,     // a value given under a key that names no secret (/z action=install)
  kEverywhere,  // a secret: a value given under a secret name, one stored privately, a stray key=value
};

// Adds a value (UTF-8), and when it is no well-formed UTF-8 also the form the run converts it to (each
// malformed byte as U+FFFD); the empty text is ignored, a value given again costs nothing.
void RegisterSecretValue(std::string_view value, SecretReach reach = SecretReach::kEverywhere);
// True when a value given under `key` (a /z or /v item) is a folder path and no secret: the key names no
// secret (IsSecretName) and the whole value is one absolute path that holds no blank, no control, none of
// "= ? & @ : ;", no empty part but a last one and no "." or ".." part, and that exists on this machine or
// whose parent folder does ("/opt/shop", "/home/ann/shop" before it is made). Such a value is not
// registered, so that it and every path below it show as they are. A password that begins with "/" is no
// path there ("/S3cret/x"), nor is a command line or a URL; a secret that such a path holds is masked inside
// it.
bool IsPlainFolderPath(std::string_view key, std::string_view value);
// True when the text is a secret, or a plain value of 4 or more characters.
bool IsSecretValue(std::string_view text);
// True when the text is such a value (IsSecretValue) or holds one that masking would mask.
bool HoldsSecretValue(std::string_view text);
// True when the text is a secret (SecretReach::kEverywhere) or holds one: a stored value for which this holds
// goes only where its writer alone may read it. A plain value (kBounded) is no secret there: stored where
// every user may read it, it keeps its bounded masking through its key's mark (PersistSettings).
bool HoldsSecret(std::string_view text);
// The text with every occurrence of a secret and every bounded occurrence of a plain value masked (values
// of 4 or more characters); with `least` kEverywhere, the secrets alone.
std::string MaskSecretValues(std::string_view text, SecretReach least = SecretReach::kBounded);
// A value as log lines and messages show it: masked whole when it is such a value (IsSecretValue), else
// with the values it holds masked; a NUL written as kShownNul, so that what follows it shows too.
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
