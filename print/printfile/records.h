#pragma once

// `Records`: the record set through which reports and windows read one section of the print file. Its public
// `f` fields are the current record; it owns the stored records (numbered from 1) that a cursor walks.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

class Records {
 public:
#define X(name) std::string f##name;
#include "print/printfile/record_fields.inc"
#undef X

  static constexpr int kFieldCount = 85;
  static constexpr std::int32_t kMaxRecords = 32767;

  // Field by declaration index (0 .. kFieldCount-1) and its name ("fCaption").
  std::string& field(int index);
  const std::string& field(int index) const;
  static std::string_view fieldName(int index);
  // Index of the field a record-line key names ("qty" -> fQty), -1 when none. The key is not trimmed.
  static int fieldIndexForKey(std::string_view key);

  void AddNew();
  void Replace(std::string_view strfield, std::string_view strvalue);
  void Update();
  // Drops the slot of a pending AddNew and clears the flag; the current fields stay as they are.
  void CancelNew();

  // Adds the record lines (KEY=VALUE pairs, each closed by "|") `lines` of `text` as the section reader
  // does: per line AddNew, Replace for each pair, then Update; with `emptyLineRule`, a line after which
  // fDescription and fFinisCode are both blank is dropped (CancelNew). Afterwards the set stands on its
  // first record when it has one, else its fields are as the lines left them. The pairs are split again
  // only when a record is read, from `text` itself (kept, not copied); `lines` must lie inside `text`.
  // Throws OverflowError as AddNew does, and for a pair longer than 32,767 characters, leaving the set
  // as those calls would.
  void ReadRecordLines(std::shared_ptr<const std::string> text, const std::vector<std::string_view>& lines,
                       bool emptyLineRule);

  void MoveFirst();
  void MoveNext();
  bool eof() const {
    return cursor_ < 1 || cursor_ > RecordCount();
  }
  std::int32_t RecordCount() const {
    return static_cast<std::int32_t>(slots_.size());
  }

  // A price level as a number text ("03"): that level's item of the "&"-separated list. GetEuroPrice gives
  // "0" for an item that is no number as the engine reads one (platform::report::readNumber); a number past
  // the currency range stays as it is, so converting it raises the overflow error.
  std::string GetPrice(std::string_view strPriceTag) const;
  std::string GetEuroPrice(std::string_view strPriceTag) const;
  std::string GetTaxRates(std::string_view strPriceTag) const;

 private:
  struct LineBatch;
  struct Slot {
    std::string data;         // the fields Update committed, encoded; empty when there are none
    std::int32_t batch = -1;  // >= 0: the record of line `line` of batches_[batch], read from the line
    std::int32_t line = 0;
  };
  // The fields as the lines of one batch leave them after line `line`, as views into the batch; reading
  // the records in order replays each line once.
  struct Replay {
    std::int32_t batch = -1;
    std::int32_t line = -1;
    std::array<std::string_view, kFieldCount> value{};
    // Per pair position the last two keys seen there and their fields (lines repeat their keys).
    std::vector<std::array<std::pair<std::string_view, int>, 2>> keys;
  };

  void loadCurrent();
  void replayTo(std::int32_t batch, std::int32_t line);
  void applyLine(const LineBatch& batch, std::int32_t line, std::size_t maxPairs);
  void setFieldsFromReplay();

  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<const LineBatch>> batches_;
  Replay replay_;
  std::int32_t cursor_ = 0;
  bool pendingAdd_ = false;
};

}  // namespace talvik
