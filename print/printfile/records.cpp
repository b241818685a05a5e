// Records of the print file by name: their fields and rules.
#include "print/printfile/records.h"

#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/report/formats.h"
#include "platform/text/text.h"
#include "print/printfile/errors.h"
#include "print/printfile/print_text.h"

namespace talvik {

namespace {

using Member = std::string Records::*;

constexpr std::array<Member, Records::kFieldCount> kMembers = {
#define X(name) &Records::f##name,
#include "print/printfile/record_fields.inc"
#undef X
};

constexpr std::array<std::string_view, Records::kFieldCount> kNames = {
#define X(name) "f" #name,
#include "print/printfile/record_fields.inc"
#undef X
};

// Upper-cased field names in an open-addressing table keyed by an FNV-1a hash of the upper-cased text.
struct NameIndex {
  static constexpr std::size_t kSlots = 512;
  std::array<std::string, Records::kFieldCount> upper;
  std::array<std::int16_t, kSlots> slots{};  // field index + 1, 0 for empty

  static std::uint32_t hash(std::string_view upperText) {
    std::uint32_t h = 2166136261u;
    for (char c : upperText) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  }

  NameIndex() {
    for (int i = 0; i < Records::kFieldCount; ++i) {
      upper[static_cast<std::size_t>(i)] = platform::text::asciiUpper(kNames[static_cast<std::size_t>(i)]);
      std::size_t at = hash(upper[static_cast<std::size_t>(i)]) % kSlots;
      while (slots[at]) at = (at + 1) % kSlots;
      slots[at] = static_cast<std::int16_t>(i + 1);
    }
  }

  int find(std::string_view upperText) const {
    for (std::size_t at = hash(upperText) % kSlots; slots[at]; at = (at + 1) % kSlots) {
      int i = slots[at] - 1;
      if (upper[static_cast<std::size_t>(i)] == upperText) return i;
    }
    return -1;
  }
};

const NameIndex& nameIndex() {
  static const NameIndex index;
  return index;
}

// Slot encoding: per field a base-128 length, then the bytes. A committed slot is never empty.

std::size_t readLength(const std::string& in, std::size_t& pos) {
  std::size_t n = 0;
  int shift = 0;
  for (;;) {
    auto b = static_cast<unsigned char>(in[pos++]);
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return n;
    shift += 7;
  }
}

// One pair of a record line: the text from `start` up to the "|" at `bar`; `eq` is its first "=" (null when
// none), and `keyLineFeed` tells whether a line feed stands before that "=".
struct RawPair {
  const char* start;
  const char* eq;
  const char* bar;
  bool keyLineFeed;

  std::string_view text() const { return {start, static_cast<std::size_t>(bar - start)}; }
  std::string_view rawKey() const { return {start, static_cast<std::size_t>(eq - start)}; }
  std::string_view value() const { return trimBlanks({eq + 1, static_cast<std::size_t>(bar - eq - 1)}); }
};

// Calls f(pair) for every pair of a record line, each closed by "|" (text after the last "|" is no pair);
// f returns false to stop. The separators are found sixteen bytes at a time where the processor allows.
template <typename F>
void forEachPair(std::string_view line, F&& f) {
  const char* p = line.data();
  const char* const end = p + line.size();
  RawPair pair{p, nullptr, nullptr, false};
  auto bar = [&](const char* c) __attribute__((always_inline)) {
    pair.bar = c;
    if (!f(static_cast<const RawPair&>(pair))) return false;
    pair = RawPair{c + 1, nullptr, nullptr, false};
    return true;
  };
#if defined(__SSE2__)
  const __m128i bars = _mm_set1_epi8('|'), eqs = _mm_set1_epi8('='), lfs = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto barMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bars)));
    const auto eqMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, eqs)));
    const auto lfMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs)));
    for (unsigned m = barMask | eqMask | lfMask; m; m &= m - 1) {
      const unsigned bit = m & (0u - m);
      const char* c = p + __builtin_ctz(m);
      if (barMask & bit) {
        if (!bar(c)) return;
      } else if (!pair.eq) {
        if (eqMask & bit) {
          pair.eq = c;
        } else {
          pair.keyLineFeed = true;
        }
      }
    }
  }
#endif
  for (; p < end; ++p) {
    if (*p == '|') {
      if (!bar(p)) return;
    } else if (!pair.eq) {
      if (*p == '=') {
        pair.eq = p;
      } else if (*p == '\n') {
        pair.keyLineFeed = true;
      }
    }
  }
}

// The pair's text after `p` with the key `upper` (as a key names its field: any case, blanks around it)
// and its "=" skipped; null when the pair at `p` has another key.
inline const char* afterKey(const char* p, const char* bar, std::string_view upper) {
  if (static_cast<std::size_t>(bar - p) <= upper.size()) return nullptr;
  for (char u : upper) {
    if (platform::text::asciiUpper(*p++) != u) return nullptr;
  }
  while (p < bar && *p == ' ') ++p;
  return p < bar && *p == '=' ? p + 1 : nullptr;
}

// Sets `description` and `finisCode` to whether the line leaves fDescription and fFinisCode non-blank (they
// keep their value when it does not name them). Finds only the "|"s and looks at the start of each pair;
// returns false, changing neither, for a line holding a line feed (a key may be split by one).
bool ruleFieldsAfter(std::string_view line, bool& description, bool& finisCode) {
  bool d = description, f = finisCode;
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* start = p;
  bool lineFeed = false;
  auto pairEndsAt = [&](const char* bar) __attribute__((always_inline)) {
    const char* k = start;
    while (k < bar && *k == ' ') ++k;
    const char* value = nullptr;
    if (platform::text::asciiLower(*k) == 'd') {
      if ((value = afterKey(k, bar, "DESCRIPTION")))
        d = !trimBlanks({value, static_cast<std::size_t>(bar - value)}).empty();
    } else if (platform::text::asciiLower(*k) == 'f') {
      if ((value = afterKey(k, bar, "FINISCODE")))
        f = !trimBlanks({value, static_cast<std::size_t>(bar - value)}).empty();
    }
    start = bar + 1;
  };
#if defined(__SSE2__)
  const __m128i bars = _mm_set1_epi8('|'), lfs = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto barMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bars)));
    lineFeed |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs)) != 0;
    for (unsigned m = barMask; m; m &= m - 1) pairEndsAt(p + __builtin_ctz(m));
  }
#endif
  for (; p < end; ++p) {
    if (*p == '|') pairEndsAt(p);
    lineFeed |= *p == '\n';
  }
  if (lineFeed) return false;
  description = d;
  finisCode = f;
  return true;
}

// A key that holds line feeds: without them, then trimmed.
std::string cleanKey(std::string_view rawKey) {
  std::string r;
  r.reserve(rawKey.size());
  for (char c : rawKey) {
    if (c != '\n') r.push_back(c);
  }
  return std::string(trimBlanks(r));
}

inline bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::string priceItem(const std::string& list, std::string_view strPriceTag) {
  if (trimBlanks(strPriceTag).empty()) return {};
  std::int16_t level = toInt16(strPriceTag);
  if (level == 32767) throw OverflowError("Overflow");
  return GetDelimitedWord(list, "&", static_cast<std::int16_t>(level + 1));
}

}  // namespace

std::string& Records::field(int index) {
  return this->*kMembers.at(static_cast<std::size_t>(index));
}
const std::string& Records::field(int index) const {
  return this->*kMembers.at(static_cast<std::size_t>(index));
}
std::string_view Records::fieldName(int index) {
  return kNames.at(static_cast<std::size_t>(index));
}

int Records::fieldIndexForKey(std::string_view key) {
  char buf[32];
  if (key.size() + 1 > sizeof buf) return -1;
  buf[0] = 'F';
  for (std::size_t i = 0; i < key.size(); ++i) buf[i + 1] = platform::text::asciiUpper(key[i]);
  return nameIndex().find(std::string_view(buf, key.size() + 1));
}

void Records::AddNew() {
  if (RecordCount() + 1 > kMaxRecords)
    throw OverflowError("Overflow: a record set holds at most 32,767 records");
  slots_.emplace_back();
  pendingAdd_ = true;
}

void Records::Replace(std::string_view strfield, std::string_view strvalue) {
  if (!pendingAdd_) return;
  int i = fieldIndexForKey(strfield);
  if (i >= 0) field(i).assign(strvalue);
}

void Records::Update() {
  if (!pendingAdd_ || slots_.empty()) return;
  // One allocation per record: measure, then write the lengths and bytes in place.
  std::size_t size = 0;
  for (Member m : kMembers) {
    std::size_t n = (this->*m).size();
    size += n + 1;
    for (n >>= 7; n; n >>= 7) ++size;
  }
  std::string& slot = slots_.back().data;
  slot.resize(size);
  char* out = slot.data();
  for (Member m : kMembers) {
    const std::string& v = this->*m;
    std::size_t n = v.size();
    while (n >= 0x80) {
      *out++ = static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    *out++ = static_cast<char>(n);
    if (!v.empty()) std::memcpy(out, v.data(), v.size());
    out += v.size();
  }
  pendingAdd_ = false;
}

void Records::CancelNew() {
  if (!pendingAdd_) return;
  slots_.pop_back();
  pendingAdd_ = false;
}

void Records::loadCurrent() {
  const Slot& at = slots_[static_cast<std::size_t>(cursor_ - 1)];
  if (at.batch >= 0) {
    replayTo(at.batch, at.line);
    setFieldsFromReplay();
    return;
  }
  const std::string& slot = at.data;
  if (slot.empty()) {  // added but never committed: reads as an all-empty record
    for (Member m : kMembers) (this->*m).clear();
    return;
  }
  std::size_t pos = 0;
  for (Member m : kMembers) {
    std::size_t n = readLength(slot, pos);
    (this->*m).assign(slot, pos, n);
    pos += n;
  }
}

struct Records::LineBatch {
  std::shared_ptr<const std::string> text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lines;  // offset, length; every line, kept or not
  std::array<std::string, kFieldCount> base;                   // the fields before the first line
};

void Records::ReadRecordLines(std::shared_ptr<const std::string> text,
                              const std::vector<std::string_view>& lines, bool emptyLineRule) {
  if (!lines.empty()) {
    auto batch = std::make_shared<LineBatch>();
    const std::string_view all(*text);
    batch->text = std::move(text);
    for (int i = 0; i < kFieldCount; ++i) batch->base[static_cast<std::size_t>(i)] = field(i);
    batch->lines.reserve(lines.size());
    const auto b = static_cast<std::int32_t>(batches_.size());
    batches_.push_back(batch);
    slots_.reserve(slots_.size() + lines.size());

    // Where a line throws, the fields are left as the lines before it and `pairs` of its pairs made them.
    auto leaveFieldsAt = [&](std::int32_t line, std::size_t pairs) {
      replayTo(b, line - 1);
      if (pairs > 0) applyLine(*batch, line, pairs);
      setFieldsFromReplay();
      replay_.batch = -1;
    };
    bool description = !trimBlanks(fDescription).empty();
    bool finisCode = !trimBlanks(fFinisCode).empty();
    for (const std::string_view line : lines) {
      const auto at = static_cast<std::int32_t>(batch->lines.size());
      if (line.data() < all.data() || line.data() + line.size() > all.data() + all.size()) {
        throw std::invalid_argument("record line outside the line store's text");
      }
      try {
        AddNew();
      } catch (...) {
        leaveFieldsAt(at, 0);
        throw;
      }
      batch->lines.emplace_back(static_cast<std::uint32_t>(line.data() - all.data()),
                                static_cast<std::uint32_t>(line.size()));
      // Only the empty-line rule and the pair length limit need the pairs now; most lines take the quick
      // look at the two keys the rule reads.
      const bool quick =
          emptyLineRule && line.size() <= kMaxPairChars && ruleFieldsAfter(line, description, finisCode);
      if (!quick && (emptyLineRule || line.size() > kMaxPairChars)) {
        std::size_t pairs = 0;
        forEachPair(line, [&](const RawPair& p) {
          if (p.text().size() > kMaxPairChars) {
            try {
              checkPairLength(p.text());
            } catch (...) {
              leaveFieldsAt(at, pairs);
              throw;
            }
          }
          ++pairs;
          if (!emptyLineRule || !p.eq) return true;
          std::string store;
          std::string_view key =
              p.keyLineFeed ? std::string_view(store = cleanKey(p.rawKey())) : trimBlanks(p.rawKey());
          if (platform::text::equalsIgnoreCase(key, "DESCRIPTION")) {
            description = !p.value().empty();
          } else if (platform::text::equalsIgnoreCase(key, "FINISCODE")) {
            finisCode = !p.value().empty();
          }
          return true;
        });
      }
      if (!emptyLineRule || description || finisCode) {
        slots_.back().batch = b;
        slots_.back().line = at;
        pendingAdd_ = false;
      } else {
        CancelNew();  // no record, but the line's fields carry over to the next
      }
    }
    if (RecordCount() == 0) leaveFieldsAt(static_cast<std::int32_t>(batch->lines.size()), 0);
  }
  if (RecordCount() > 0) MoveFirst();
}

void Records::replayTo(std::int32_t batch, std::int32_t line) {
  const LineBatch& lb = *batches_[static_cast<std::size_t>(batch)];
  if (replay_.batch != batch || replay_.line > line) {
    replay_.batch = batch;
    replay_.line = -1;
    for (std::size_t i = 0; i < lb.base.size(); ++i) replay_.value[i] = lb.base[i];
    replay_.keys.clear();
  }
  while (replay_.line < line) applyLine(lb, ++replay_.line, static_cast<std::size_t>(-1));
}

void Records::applyLine(const LineBatch& batch, std::int32_t line, std::size_t maxPairs) {
  const auto& span = batch.lines[static_cast<std::size_t>(line)];
  std::size_t k = 0;
  forEachPair(
      std::string_view(*batch.text).substr(span.first, span.second), [&](const RawPair& p) __attribute__((
                                                                         always_inline)) {
        if (k == maxPairs) return false;
        const std::size_t position = k++;
        if (!p.eq) return true;  // no "=": an empty key, which names no field
        int index;
        if (p.keyLineFeed) {
          index = fieldIndexForKey(cleanKey(p.rawKey()));
        } else {
          // Lines repeat their keys in the same order, or alternate between two orders.
          const std::string_view key = trimBlanks(p.rawKey());
          if (position >= replay_.keys.size()) replay_.keys.resize(position + 1, {{{{}, -1}, {{}, -1}}});
          auto& seen = replay_.keys[position];
          if (sameText(seen[0].first, key)) {
            index = seen[0].second;
          } else if (sameText(seen[1].first, key)) {
            index = seen[1].second;
          } else {
            index = fieldIndexForKey(key);
            seen[1] = seen[0];
            seen[0] = {key, index};
          }
        }
        if (index >= 0) replay_.value[static_cast<std::size_t>(index)] = p.value();
        return true;
      });
}

void Records::setFieldsFromReplay() {
  // A section uses few of the fields: the ones empty before and after are left alone.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    std::string& f = this->*kMembers[i];
    const std::string_view v = replay_.value[i];
    if (!v.empty() || !f.empty()) f.assign(v);
  }
}

void Records::MoveFirst() {
  cursor_ = 1;
  if (!eof()) loadCurrent();
}

void Records::MoveNext() {
  if (cursor_ <= RecordCount()) ++cursor_;  // stays just past the end once there
  if (!eof()) loadCurrent();
}

std::string Records::GetPrice(std::string_view strPriceTag) const {
  std::string item = priceItem(fPrices, strPriceTag);
  return item == "0.00" ? "0" : item;
}

std::string Records::GetEuroPrice(std::string_view strPriceTag) const {
  if (trimBlanks(strPriceTag).empty()) return {};
  std::string item = priceItem(fEuroPrices, strPriceTag);
  // Numeric as the report engine reads an amount: "1,234.50", and "1.234,50" where the locale writes so.
  if (item == "0.00" || !platform::report::readNumber(item)) return "0";
  return item;
}

std::string Records::GetTaxRates(std::string_view strPriceTag) const {
  return priceItem(fVehicle, strPriceTag);
}

}  // namespace talvik
