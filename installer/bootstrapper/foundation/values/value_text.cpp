// Values written as text: quotes and blanks taken off, numbers and truth values read, bytes shown.
#include "installer/bootstrapper/foundation/values/value_text.h"

#include <cctype>

#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "platform/text/text.h"

namespace {

bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Strips quotes and blanks in any interleaving from both ends: `" "a b" "` gives `a b`.
std::string TrimQuotesAndBlanks(const std::string& text) {
  size_t b = 0, e = text.size();
  auto strip = [](char c) { return c == '"' || c == ' ' || c == '\t'; };
  while (b < e && strip(text[b])) ++b;
  while (e > b && strip(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Strips white space first and quotes second, so blanks inside the quotes stay: `" a "` gives ` a
// `.
std::string Unquote(const std::string& text) {
  size_t b = 0, e = text.size();
  while (e > b && isSpace(text[e - 1])) --e;
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && text[e - 1] == '"') --e;
  while (b < e && text[b] == '"') ++b;
  return text.substr(b, e - b);
}

std::string WithoutOuterQuotes(std::string text) {
  while (!text.empty() && text.front() == '"') text.erase(0, 1);
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

std::string StripQuotes(const std::string& text) {
  if (text.empty()) return {};
  // Removes at most one quote from each end; a lone `"` leaves b equal to e and gives empty.
  size_t b = text.front() == '"' ? 1 : 0;
  size_t e = text.size();
  if (e > b && text.back() == '"') --e;
  return b >= e ? std::string() : text.substr(b, e - b);
}

int32_t ToInt(const std::string& text) {
  std::string t = Unquote(text);
  size_t i = 0;
  while (i < t.size() && isSpace(t[i])) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int64_t v = 0;
  // The value is capped at 0x80000000 after each digit, so long digit runs cannot overflow. After
  // the sign is applied, the cap lets -2147483648 through while positive values are limited to
  // 0x7FFFFFFF: "99999999999" gives 2147483647 and "-99999999999" gives -2147483648.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    if (v > 0x80000000LL) v = 0x80000000LL;
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return static_cast<int32_t>(v);
}

bool ToBool(const std::string& text) {
  // A number is tried first, so "2" is true and "0" is false; otherwise the lowercase text is
  // compared, so "Yes" is true and "no" is false.
  if (ToInt(text) != 0) return true;
  std::string t = platform::text::asciiLower(Unquote(text));
  return t == "true" || t == "yes";
}

std::string ByteToString(uint8_t value) {
  return std::to_string(static_cast<unsigned>(value));
}

// Scans from the start, skipping leading blanks and ignoring separators inside quotes: "a, b"
// gives "a".
std::string SplitLeft(const std::string& text, char separator) {
  int32_t pos = 0;
  return CDelimitedListReader::ExtractToken(text, pos, separator);
}

std::string SplitRight(const std::string& text, char separator) {
  if (text.empty()) return {};
  size_t at = text.rfind(separator);
  // Scanning starts after the last separator, found by rfind, which does not respect quotes; with
  // no separator the whole text is scanned. "a,b" gives "b".
  int32_t pos = at == std::string::npos ? 0 : static_cast<int32_t>(at + 1);
  return CDelimitedListReader::ExtractToken(text, pos, separator);
}

bool IsSecretName(const std::string& name) {
  std::string n = platform::text::asciiLower(name);
  // Any substring counts, so names such as "keyboard" or "spinner" also count as secret.
  for (const char* word : {"pass", "pw", "key", "token", "secret", "auth", "cred", "pin"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}
