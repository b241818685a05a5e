/*
 * Records keeps a record set as one encoded string per record, plus one set of string members (the
 * f-prefixed names from record_fields.inc) that buffer the record being read or built. AddNew
 * appends an empty slot and opens a pending add. Replace and ReplaceAt write the members only
 * while that add is pending, and Update then encodes every member into the last slot, while
 * CancelNew drops that slot. MoveFirst and MoveNext move a 1-based cursor and decode its slot back
 * into the members. Keys reach members by case-insensitive name through a hash index.
 */
#include "records.h"

#include <cstring>

#include "errors.h"
#include "text_helpers.h"

namespace talvik {

namespace {

using Member = std::string Records::*;

// kMembers and kNames expand the same X-macro list, so index i names the same member in both; this
// order is also the order fields are encoded in each slot.
constexpr std::array<Member, Records::kFieldCount> kMembers = {
#define X(name) &Records::f##name,
#include "record_fields.inc"
#undef X
};

constexpr std::array<std::string_view, Records::kFieldCount> kNames = {
#define X(name) "f" #name,
#include "record_fields.inc"
#undef X
};

// Upper-cased field names in an open-addressing table keyed by an FNV-1a hash of the upper-cased text.
struct NameIndex {
  // Building and lookup both stop only at an empty slot, so the table needs more slots than there
  // are fields.
  static constexpr std::size_t kSlots = 512;
  std::array<std::string, Records::kFieldCount> upper;
  std::array<std::int16_t, kSlots> slots{};  // field index + 1, 0 for empty

  static std::uint32_t hash(std::string_view upperText) {
    std::uint32_t h = 2166136261u;
    // 32-bit FNV-1a, using its standard offset basis and prime.
    for (char c : upperText) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  }

  NameIndex() {
    for (int i = 0; i < Records::kFieldCount; ++i) {
      upper[static_cast<std::size_t>(i)] = upperCased(kNames[static_cast<std::size_t>(i)]);
      // Linear probing: a taken slot moves the field to the next one, wrapping at 512.
      std::size_t at = hash(upper[static_cast<std::size_t>(i)]) % kSlots;
      while (slots[at]) at = (at + 1) % kSlots;
      slots[at] = static_cast<std::int16_t>(i + 1);
    }
  }

  int find(std::string_view upperText) const {
    // Follows the same probe sequence as construction and stops at the first empty slot, giving
    // -1; the text must already be upper-cased.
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
  // Little-endian base 128: the low 7 bits come first and a set high bit means another byte
  // follows, e.g. bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
  std::size_t n = 0;
  int shift = 0;
  for (;;) {
    auto b = static_cast<unsigned char>(in[pos++]);
    n |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return n;
    shift += 7;
  }
}

std::string priceItem(const std::string& list, std::string_view strPriceTag) {
  if (trimBlanks(strPriceTag).empty()) return {};
  std::int16_t level = toInt16(strPriceTag);
  // level + 1 would overflow int16 at 32767, so that level is refused.
  if (level == 32767) throw OverflowError("Overflow");
  // Items are 1-based, so level 0 picks the first '&' item, e.g. list "10.00&12.50" with tag "1"
  // gives "12.50".
  return GetDelimitedWord(list, "&", static_cast<std::int16_t>(level + 1));
}

}  // namespace

std::string& Records::field(int index) {
  // at() throws std::out_of_range for an index outside the field list.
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
  // Builds "F" plus the key in a 32-byte buffer, so a key of 32 characters or more maps to no
  // field.
  if (key.size() + 1 > sizeof buf) return -1;
  buf[0] = 'F';
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // Only ASCII a-z are upper-cased, e.g. "price" is looked up as "FPRICE".
    buf[i + 1] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return nameIndex().find(std::string_view(buf, key.size() + 1));
}

bool Records::keyNamesField(std::string_view key, int index) {
  // Compares directly against this index's stored name, with no hashing, using the same ASCII
  // upper-casing; index is not range-checked.
  const std::string& upper = nameIndex().upper[static_cast<std::size_t>(index)];  // "F" + name
  if (key.size() + 1 != upper.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i + 1]) return false;
  }
  return true;
}

void Records::AddNew() {
  if (RecordCount() + 1 > kMaxRecords)
    throw OverflowError("Overflow: a record set holds at most 32,767 records");
  // The new slot stays empty until Update fills it.
  slots_.emplace_back();
  pendingAdd_ = true;
}

void Records::Replace(std::string_view strfield, std::string_view strvalue) {
  if (!pendingAdd_) return;
  // An unknown key is ignored without an error.
  int i = fieldIndexForKey(strfield);
  if (i >= 0) field(i).assign(strvalue);
}

void Records::ReplaceAt(int index, std::string_view strvalue) {
  if (pendingAdd_ && index >= 0 && index < kFieldCount) field(index).assign(strvalue);
}

void Records::Update() {
  if (!pendingAdd_ || slots_.empty()) return;
  // One allocation per record: measure, then write the lengths and bytes in place.
  std::size_t size = 0;
  for (Member m : kMembers) {
    std::size_t n = (this->*m).size();
    // n + 1 counts the bytes plus the first length byte; the loop adds a byte for each further 7
    // bits, e.g. a 200-byte field takes 202.
    size += n + 1;
    for (n >>= 7; n; n >>= 7) ++size;
  }
  // Every field adds at least one length byte, so a committed slot is never empty, which is how
  // loadCurrent tells it from an uncommitted one.
  std::string& slot = slots_.back();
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
  // Drops the last slot, the one AddNew appended.
  slots_.pop_back();
  pendingAdd_ = false;
}

void Records::loadCurrent() {
  // cursor_ is 1-based, so record n lives in slots_[n - 1].
  const std::string& slot = slots_[static_cast<std::size_t>(cursor_ - 1)];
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

void Records::MoveFirst() {
  cursor_ = 1;
  if (!eof()) loadCurrent();
}

void Records::MoveNext() {
  // Past the end, cursor_ stays at RecordCount() + 1.
  if (cursor_ <= RecordCount()) ++cursor_;  // stays just past the end once there
  if (!eof()) loadCurrent();
}

std::string Records::GetPrice(std::string_view strPriceTag) const {
  std::string item = priceItem(fPrices, strPriceTag);
  // Only the exact text "0.00" becomes "0"; any other item is returned as stored.
  return item == "0.00" ? "0" : item;
}

std::string Records::GetEuroPrice(std::string_view strPriceTag) const {
  if (trimBlanks(strPriceTag).empty()) return {};
  std::string item = priceItem(fEuroPrices, strPriceTag);
  // An item that does not parse as a number also reads as "0".
  if (item == "0.00" || !parseNumber(item)) return "0";
  return item;
}

std::string Records::GetTaxRates(std::string_view strPriceTag) const {
  // Picks from fVehicle with the same level-to-item rule as the prices.
  return priceItem(fVehicle, strPriceTag);
}

}  // namespace talvik
