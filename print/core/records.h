#pragma once

// `Records`: the record set through which reports and windows read one section of the print file. Its public
// `f` fields are the current record; it owns the stored records (numbered from 1) that a cursor walks.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

class Records {
 public:
#define X(name) std::string f##name;
#include "record_fields.inc"
#undef X

  static constexpr int kFieldCount = 85;
  static constexpr std::int32_t kMaxRecords = 32767;

  // Field by declaration index (0 .. kFieldCount-1) and its name ("fCaption").
  std::string& field(int index);
  const std::string& field(int index) const;
  static std::string_view fieldName(int index);
  // Index of the field a record-line key names ("qty" -> fQty), -1 when none. The key is not trimmed.
  static int fieldIndexForKey(std::string_view key);
  // True when the record-line key names the field at `index` (a cheap test before a lookup).
  static bool keyNamesField(std::string_view key, int index);

  void AddNew();
  void Replace(std::string_view strfield, std::string_view strvalue);
  // Replace with the field already resolved (fieldIndexForKey), for readers that resolve keys once.
  void ReplaceAt(int index, std::string_view strvalue);
  void Update();
  // Drops the slot of a pending AddNew and clears the flag; the current fields stay as they are.
  void CancelNew();

  void MoveFirst();
  void MoveNext();
  bool eof() const {
    return cursor_ < 1 || cursor_ > RecordCount();
  }
  std::int32_t RecordCount() const {
    return static_cast<std::int32_t>(slots_.size());
  }

  // A price level as a number text ("03"): that level's item of the "&"-separated list.
  std::string GetPrice(std::string_view strPriceTag) const;
  std::string GetEuroPrice(std::string_view strPriceTag) const;
  std::string GetTaxRates(std::string_view strPriceTag) const;

 private:
  void loadCurrent();

  // One encoded field set per slot; an empty string is a slot that was added but never committed.
  std::vector<std::string> slots_;
  std::int32_t cursor_ = 0;
  bool pendingAdd_ = false;
};

}  // namespace talvik
