#pragma once

// The layout steps every report of the print module runs at its start: fonts by language, fitting the
// stored layout to the page setup, captions by tag from the print file's key/value sections, the header and
// footer lines from the print preferences, and sub-reports for the sections that have records. Each report
// passes its own lists (sections, controls, sources); the steps hold no state between runs.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/report/report.h"
#include "print/printfile/records.h"

namespace talvik {
class clsDocSetup;
class clsPageSetup;
}  // namespace talvik

namespace talvik::reports {

// Run-time values a report keeps for one run beside its controls: fitted widths and saved texts. They are
// kept here, never in control tags, so that a caption key can only ever reach a control through the tag the
// layout gave it.
class RunStore {
 public:
  void clear() {
    widths_.clear();
    values_.clear();
  }
  void setWidth(const platform::report::Control& c, platform::report::Twips w) { widths_[&c] = w; }
  // The fitted width, or the control's width when none was stored.
  platform::report::Twips width(const platform::report::Control& c) const;
  void setValue(const std::string& key, std::string value) { values_[key] = std::move(value); }
  std::string value(const std::string& key) const;

 private:
  std::map<const platform::report::Control*, platform::report::Twips> widths_;
  std::map<std::string, std::string> values_;
};

// Bold for every listed control unless the job is Japanese; a listed size (points) where given.
struct HeadingFont {
  std::string control;
  std::optional<double> size;
};
void ApplyLanguageFonts(platform::report::Report& rpt, const std::vector<HeadingFont>& headings,
                        bool japanese);
void ApplyLanguageFonts(platform::report::Report& rpt, const std::vector<std::string>& headings,
                        bool japanese);

struct FitSpec {
  // Sections scaled, in order.
  std::vector<std::string> sections;
  // Sections whose controls keep their fitted width in the run store (read by later line formatting).
  std::vector<std::string> widthSections;
  // Sections whose font size changes by the detail-font preference.
  std::vector<std::string> detailFontSections;
  std::int16_t detailFontAdjustment = 0;
  std::string fontName;
  // After the scaling: lines that span the print width (X1 0, X2 the print width), in order.
  std::vector<std::string> fullWidthLines = {};
  // After the scaling: controls hidden unless their job setting holds (the location pair unless the job
  // displays the location, ...).
  struct ShownIf {
    std::vector<std::string> controls;
    bool setting = false;
  };
  std::vector<ShownIf> hiddenUnless = {};
};

// Orientation, paper size and margins from the page setup, print width from the paper, then every control of
// the listed sections scaled horizontally by the change of print width and given the job font. Returns the
// growth ratio k. Failures of the page geometry (an unknown paper code) raise; failures on single controls
// (a line has no font) are skipped.
float FitLayoutToPage(platform::report::Report& rpt, const clsPageSetup& page, const FitSpec& spec,
                      RunStore& store);

// Gives `value` to every control of the listed sections whose tag equals `key` (upper-cased; a numeric tag as
// its text). An empty key, or a control without a tag, never matches. Sets Text and then Caption, whichever
// the control has.
void applyTaggedValue(platform::report::Report& rpt, const std::vector<std::string>& sections,
                      std::string_view key, const std::string& value);

struct CaptionSource {
  std::function<Records()> open;
  std::vector<std::string> sections;
  // Applied to every value before it reaches a control (an illustration's captions expand "<CR>"); none
  // passes the value as it stands.
  std::function<std::string(const std::string&)> transform = {};
};
// Every record of every source, in order: later records and sources overwrite earlier ones.
void ApplyTaggedCaptions(platform::report::Report& rpt, const std::vector<CaptionSource>& sources);
// One source's records over the listed sections.
void applyCaptionRecords(platform::report::Report& rpt, Records& rs, const std::vector<std::string>& sections,
                         const std::function<std::string(const std::string&)>& transform = {});

// `lblHeader` and `lblFooter` from a preference block already read.
void ApplyHeaderFooterPrefs(platform::report::Report& rpt, const clsDocSetup& prefs);

// A sub-report is attached when its section has records (`open` counts them and releases the set), or,
// when `attachIf` holds a value, exactly when that value is true (always, or under a job setting).
struct SubReportEntry {
  std::string control;
  std::function<Records()> open;
  std::function<std::shared_ptr<platform::report::Report>()> create;
  std::optional<int> reportType;
  std::optional<bool> attachIf = std::nullopt;
  // Run on the attached instance right after it is set (a host hiding columns of its list).
  std::function<void(platform::report::Report&)> afterAttach = {};
};
// Whether the entry's sub-report is attached now.
bool attachDecision(const SubReportEntry& entry);
void AttachSubReports(platform::report::Report& rpt, const std::vector<SubReportEntry>& entries);

// Runs `step` and passes over any failure of it (the statement-by-statement error skipping of the layout
// steps).
template <typename F>
void skipFailure(F&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// Millimetres to twips in double precision, held as single precision (7 mm gives 396.8504).
platform::report::Twips mmToTwips(double mm);

}  // namespace talvik::reports
