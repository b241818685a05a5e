// Secret values: those registered for the run and their masking in every text shown or logged.
#include "installer/bootstrapper/foundation/secret_values.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/value_text.h"
#include "platform/text/text.h"

namespace {

// One Aho-Corasick automaton over a fixed set of values: a single pass over a text finds, at each position,
// the longest value that ends there.
class Automaton {
 public:
  explicit Automaton(std::vector<std::string> values) : values_(std::move(values)) {
    nodes_.emplace_back();
    for (const std::string& value : values_) insert(value);
    link();
  }

  const std::vector<std::string>& values() const { return values_; }

  // Calls cover(start, end) for each position where a value ends, with the longest value ending there.
  template <typename Cover>
  void scan(std::string_view text, Cover&& cover) const {
    int32_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      state = step(state, static_cast<unsigned char>(text[i]));
      if (const uint32_t length = nodes_[state].longest) cover(i + 1 - length, i + 1);
    }
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> next;  // sorted by byte
    int32_t fail = 0;
    uint32_t depth = 0;
    uint32_t longest = 0;  // the longest value that ends here, 0 for none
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
    nodes_[node].longest = nodes_[node].depth;
  }

  // Failure links breadth first, so a node's link is done before its children's; the longest value ending at
  // a node is its own, else its link's.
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
        nodes_[to].fail = step(nodes_[node].fail, c);
        if (!nodes_[to].longest) nodes_[to].longest = nodes_[nodes_[to].fail].longest;
        queue.push(to);
      }
    }
  }

  std::vector<std::string> values_;
  std::vector<Node> nodes_;
  std::array<int32_t, 256> root_{};
};

using Levels = std::vector<std::shared_ptr<const Automaton>>;

std::mutex g_mutex;
std::unordered_set<std::string> g_values;
// Values are added one at a time (a run's settings, a product's stored ones), so the automata are kept as a
// binary counter: each level at least twice the size of the next, merged when that fails. A value is built
// into an automaton O(log n) times, and a text is scanned by O(log n) automata.
std::shared_ptr<const Levels> g_levels = std::make_shared<Levels>();
std::atomic<bool> g_any{false};

std::shared_ptr<const Levels> levels() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_levels;
}

}  // namespace

void RegisterSecretValue(std::string_view value) {
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_values.emplace(value).second) return;
  g_any = true;
  if (platform::text::countCodePoints(value) < kMinimumMaskedInside) return;
  auto next = std::make_shared<Levels>(*g_levels);
  next->push_back(std::make_shared<Automaton>(std::vector<std::string>{std::string(value)}));
  while (next->size() >= 2 &&
         (*next)[next->size() - 2]->values().size() < 2 * next->back()->values().size()) {
    std::vector<std::string> merged = (*next)[next->size() - 2]->values();
    const auto& last = next->back()->values();
    merged.insert(merged.end(), last.begin(), last.end());
    next->pop_back();
    next->back() = std::make_shared<Automaton>(std::move(merged));
  }
  g_levels = std::move(next);
}

bool IsSecretValue(std::string_view text) {
  if (!g_any.load()) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_values.count(std::string(text)) != 0;
}

bool HoldsSecretValue(std::string_view text) {
  if (!g_any.load()) return false;
  if (IsSecretValue(text)) return true;
  bool found = false;
  // Held here: a range over *levels() would let the temporary pointer go before the loop, and a value
  // registered meanwhile would free the levels being scanned.
  const auto held = levels();
  for (const auto& automaton : *held) automaton->scan(text, [&](size_t, size_t) { found = true; });
  return found;
}

std::string MaskSecretValues(std::string_view text) {
  if (!g_any.load()) return std::string(text);
  // reach[i]: the end of the furthest value that starts at i; stretches that values cover, overlapping or
  // not, become one mask each.
  std::vector<uint32_t> reach;
  const auto held = levels();
  for (const auto& automaton : *held) {
    automaton->scan(text, [&](size_t start, size_t end) {
      if (reach.empty()) reach.assign(text.size(), 0);
      reach[start] = std::max(reach[start], static_cast<uint32_t>(end));
    });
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
      out += "\\x00";
    } else {
      out += c;
    }
  }
  return out;
}

void ClearSecretValuesForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_values.clear();
  g_levels = std::make_shared<Levels>();
  g_any = false;
}
