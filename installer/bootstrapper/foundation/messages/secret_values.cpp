// Secret values: those registered for the run and their masking in every text shown or logged.
#include "installer/bootstrapper/foundation/messages/secret_values.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/text/text.h"

namespace {

// One Aho-Corasick automaton over a fixed set of values: a single pass over a text finds every value that
// ends at each position, the longest first.
class Automaton {
 public:
  explicit Automaton(std::vector<std::string> values) : values_(std::move(values)) {
    nodes_.emplace_back();
    for (const std::string& value : values_) insert(value);
    link();
  }

  const std::vector<std::string>& values() const { return values_; }

  // Calls cover(start, end) for each value that ends at a position, each time it ends there.
  template <typename Cover>
  void scan(std::string_view text, Cover&& cover) const {
    int32_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      state = step(state, static_cast<unsigned char>(text[i]));
      for (int32_t node = nodes_[state].own ? state : nodes_[state].output; node > 0;
           node = nodes_[node].output) {
        cover(i + 1 - nodes_[node].own, i + 1);
      }
    }
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> next;  // sorted by byte
    int32_t fail = 0;
    int32_t output = 0;  // the nearest node on the failure chain where a value ends, 0 for none
    uint32_t depth = 0;
    uint32_t own = 0;  // the length of the value that ends here, 0 for none
  };

  int32_t child(int32_t node, unsigned char c) const {
    const auto& next = nodes_[node].next;
    auto it = std::lower_bound(next.begin(), next.end(), c,
                               [](const auto& e, unsigned char b) { return e.first < b; });
    return it != next.end() && it->first == c ? it->second : -1;
  }

  int32_t step(int32_t state, unsigned char c) const {
    for (;;) {
      if (state == 0) return root_[c];
      const int32_t to = child(state, c);
      if (to >= 0) return to;
      state = nodes_[state].fail;
    }
  }

  void insert(const std::string& value) {
    int32_t node = 0;
    for (unsigned char c : value) {
      int32_t to = child(node, c);
      if (to < 0) {
        to = static_cast<int32_t>(nodes_.size());
        Node fresh;
        fresh.depth = nodes_[node].depth + 1;
        nodes_.push_back(std::move(fresh));
        auto& next = nodes_[node].next;
        next.insert(std::lower_bound(next.begin(), next.end(), c,
                                     [](const auto& e, unsigned char b) { return e.first < b; }),
                    {c, to});
      }
      node = to;
    }
    nodes_[node].own = nodes_[node].depth;
  }

  // Failure links breadth first, so a node's link is done before its children's; a node's output is its
  // link when a value ends there, else its link's output.
  void link() {
    root_.fill(0);
    std::queue<int32_t> queue;
    for (const auto& [c, to] : nodes_[0].next) {
      root_[c] = to;
      queue.push(to);
    }
    while (!queue.empty()) {
      const int32_t node = queue.front();
      queue.pop();
      for (const auto& [c, to] : nodes_[node].next) {
        const int32_t fail = step(nodes_[node].fail, c);
        nodes_[to].fail = fail;
        nodes_[to].output = nodes_[fail].own ? fail : nodes_[fail].output;
        queue.push(to);
      }
    }
  }

  std::vector<std::string> values_;
  std::vector<Node> nodes_;
  std::array<int32_t, 256> root_{};
};

using Levels = std::vector<std::shared_ptr<const Automaton>>;

constexpr size_t kReaches = 2;

std::mutex g_mutex;
// Every registered value with the furthest reach it was given.
std::unordered_map<std::string, SecretReach> g_values;
// Values are added one at a time (a run's settings, a product's stored ones), so the automata of each reach
// are kept as a binary counter: each level at least twice the size of the next, merged when that fails. A
// value is built into an automaton O(log n) times, and a text is scanned by O(log n) automata.
std::array<std::shared_ptr<const Levels>, kReaches> g_levels = {std::make_shared<Levels>(),
                                                                std::make_shared<Levels>()};
std::atomic<bool> g_any{false};

std::array<std::shared_ptr<const Levels>, kReaches> levels() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_levels;
}

// A text as it is scanned: the text itself, or the text with its line breaks dropped or made blanks, where
// origin gives each byte's place in the text and breakBefore tells where breaks were dropped (a value may
// begin or end there as at a blank).
struct Form {
  std::string_view text;
  std::vector<size_t> origin;
  std::vector<bool> breakBefore;  // one more than text's size: the last tells of a break at the end
};

// Letters and digits, whose runs make the words a value must not be cut out of: ASCII, and the letters of
// the alphabets that write words apart (Latin, Greek, Cyrillic). Every other character, scripts written
// without blanks between words included, stands between words, so a value next to it is masked.
bool isWordCharacter(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp == 0xD7 || cp == 0xF7 || cp == platform::text::kReplacementCharacter) return false;
  return (cp >= 0xC0 && cp <= 0x24F) || (cp >= 0x370 && cp <= 0x52F) || (cp >= 0x1E00 && cp <= 0x1FFF);
}

// The character that begins at byte `at` (a malformed byte reads as none of the word characters).
char32_t characterAt(std::string_view text, size_t at) {
  size_t i = at;
  const char32_t cp = platform::text::decodeUtf8(text, i);
  return cp == platform::text::kReplacementCharacter && text.substr(at, i - at) != "\xEF\xBF\xBD" ? 0 : cp;
}

// The character that ends right before byte `at`.
char32_t characterBefore(std::string_view text, size_t at) {
  size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  const char32_t cp = platform::text::decodeUtf8(text, i);
  return i == at ? cp : 0;
}

// A value stands bounded where no word goes on past either of its ends: at the text's ends, next to a
// character that is no letter or digit, or at its own end when that is no letter or digit (so in
// "db://u:S3cret@h" the value S3cret stands bounded, in "SaveSetting" the value Setting does not).
bool standsBounded(const Form& form, size_t start, size_t end) {
  const std::string_view text = form.text;
  const bool breakAtStart = !form.breakBefore.empty() && form.breakBefore[start];
  const bool breakAtEnd = !form.breakBefore.empty() && form.breakBefore[end];
  const bool startOk = start == 0 || breakAtStart || !isWordCharacter(characterAt(text, start)) ||
                       !isWordCharacter(characterBefore(text, start));
  const bool endOk = end == text.size() || breakAtEnd || !isWordCharacter(characterBefore(text, end)) ||
                     !isWordCharacter(characterAt(text, end));
  return startOk && endOk;
}

}  // namespace

namespace {

void registerOne(std::string_view value, SecretReach reach) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto [at, fresh] = g_values.emplace(value, reach);
  if (!fresh) {
    // A value given again costs nothing, unless it is now a secret where it was a plain value before.
    if (at->second >= reach) return;
    at->second = reach;
  }
  g_any = true;
  if (platform::text::countCodePoints(value) < kMinimumMaskedInside) return;
  auto& held = g_levels[static_cast<size_t>(reach)];
  auto next = std::make_shared<Levels>(*held);
  next->push_back(std::make_shared<Automaton>(std::vector<std::string>{std::string(value)}));
  while (next->size() >= 2 &&
         (*next)[next->size() - 2]->values().size() < 2 * next->back()->values().size()) {
    std::vector<std::string> merged = (*next)[next->size() - 2]->values();
    const auto& last = next->back()->values();
    merged.insert(merged.end(), last.begin(), last.end());
    next->pop_back();
    next->back() = std::make_shared<Automaton>(std::move(merged));
  }
  held = std::move(next);
}

}  // namespace

void RegisterSecretValue(std::string_view value, SecretReach reach) {
  if (value.empty()) return;
  registerOne(value, reach);
  // Bytes that are no UTF-8 (a value typed on a Latin-1 terminal) reach the script, the settings and the
  // pages converted, each such byte as U+FFFD: that form is the value there.
  const std::string converted = platform::text::utf16ToUtf8(platform::text::utf8ToUtf16(value));
  if (converted != value) registerOne(converted, reach);
}

namespace {

// Characters that never stand in a path a user names for a product: blanks and controls (of any alphabet),
// the separators of command lines, URLs and lists, and bytes that are no UTF-8.
bool standsInPlainPath(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == platform::text::kReplacementCharacter) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || cp == 0x205F ||
      cp == 0x3000 || cp == 0xFEFF)
    return false;
  return std::u32string_view(U" =?&@:;").find(cp) == std::u32string_view::npos;
}

}  // namespace

bool IsPlainFolderPath(std::string_view key, std::string_view value) {
  if (value.size() < 2 || value[0] != '/' || IsSecretName(std::string(key))) return false;
  for (size_t i = 0; i < value.size();) {
    if (!standsInPlainPath(platform::text::decodeUtf8(value, i))) return false;
  }
  // Every part a name: no empty part but at the end ("/opt/shop/"), no "." or "..".
  std::string_view rest = value.substr(1);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, end);
    if (part == "." || part == ".." || (part.empty() && end < rest.size())) return false;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const std::filesystem::path path{std::string(value)};
  std::error_code unreadable;
  if (std::filesystem::exists(path, unreadable)) return true;
  return std::filesystem::is_directory(path.parent_path(), unreadable);
}

bool IsSecretValue(std::string_view text) {
  if (!g_any.load()) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_values.find(std::string(text));
  return it != g_values.end() && (it->second == SecretReach::kEverywhere ||
                                  platform::text::countCodePoints(text) >= kMinimumMaskedInside);
}

bool HoldsSecretValue(std::string_view text) {
  return IsSecretValue(text) || MaskSecretValues(text) != text;
}

bool HoldsSecret(std::string_view text) {
  if (!g_any.load()) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_values.find(std::string(text));
    if (it != g_values.end() && it->second == SecretReach::kEverywhere) return true;
  }
  return MaskSecretValues(text, SecretReach::kEverywhere) != text;
}

std::string MaskSecretValues(std::string_view text, SecretReach least) {
  if (!g_any.load()) return std::string(text);
  const auto held = levels();
  if (held[0]->empty() && held[1]->empty()) return std::string(text);
  // reach[i]: the end of the furthest value that starts at i; stretches that values cover, overlapping or
  // not, become one mask each.
  std::vector<uint32_t> reach;
  auto scanForm = [&](const Form& form) {
    for (const SecretReach kind : {SecretReach::kBounded, SecretReach::kEverywhere}) {
      if (kind < least) continue;
      for (const auto& automaton : *held[static_cast<size_t>(kind)]) {
        automaton->scan(form.text, [&](size_t start, size_t end) {
          if (kind == SecretReach::kBounded && !standsBounded(form, start, end)) return;
          if (reach.empty()) reach.assign(text.size(), 0);
          const size_t from = form.origin.empty() ? start : form.origin[start];
          const size_t to = form.origin.empty() ? end : form.origin[end - 1] + 1;
          reach[from] = std::max(reach[from], static_cast<uint32_t>(to));
        });
      }
    }
  };
  scanForm(Form{text, {}, {}});
  // A value written in pieces across line breaks is masked too, as the pieces show once the breaks are
  // dropped (the log) or made blanks (stderr).
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    for (const bool blanks : {false, true}) {
      Form form;
      std::string joined;
      bool inBreak = false;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
          if (blanks && !inBreak) {
            joined += ' ';
            form.origin.push_back(i);
            form.breakBefore.push_back(false);
          }
          inBreak = true;
          continue;
        }
        joined += text[i];
        form.origin.push_back(i);
        form.breakBefore.push_back(inBreak);
        inBreak = false;
      }
      form.breakBefore.push_back(inBreak);
      form.text = joined;
      scanForm(form);
    }
  }
  if (reach.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t covered = 0;  // end of the stretch being masked
  for (size_t i = 0; i < text.size(); ++i) {
    if (reach[i] > covered) {
      if (i >= covered) out += kMaskedValue;
      covered = reach[i];
    }
    if (i >= covered) out += text[i];
  }
  return out;
}

std::string ShownValue(std::string_view value) {
  if (IsSecretValue(value)) return std::string(kMaskedValue);
  std::string out;
  for (char c : MaskSecretValues(value)) {
    if (c == '\0') {
      out += kShownNul;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeShownText(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  size_t plain = 0;  // start of the text not yet written
  for (size_t i = 0; i < text.size();) {
    const bool nul = text.compare(i, kShownNul.size(), kShownNul) == 0;
    const bool backslash = text[i] == '\\';
    if (!nul && !backslash) {
      ++i;
      continue;
    }
    out += platform::text::escapeControls(text.substr(plain, i - plain), keepLineBreaks);
    out += nul ? "\\x00" : "\\\\";
    i += nul ? kShownNul.size() : 1;
    plain = i;
  }
  out += platform::text::escapeControls(text.substr(plain), keepLineBreaks);
  return out;
}

void ClearSecretValuesForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_values.clear();
  for (auto& held : g_levels) held = std::make_shared<Levels>();
  g_any = false;
}
