#pragma once

// The report layout model: sections, controls and their state.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/report/types.h"

class QImage;

namespace platform::report {

namespace internal {
class Engine;
}  // namespace internal
class Report;
class Section;

enum class ControlKind { Label, TextField, Line, Shape, Image, SubReport };

// A text field may print the engine's page number or page count instead of its text.
enum class Summary { None, PageNumber, PageCount };

// Stored and run-time state of one control. Which members a kind has is fixed (see Control::has).
struct ControlState {
  std::string name;
  ControlKind kind = ControlKind::TextField;
  Value tag;
  std::string text;  // Text of a text field, Caption of a label
  std::string dataField;
  std::string outputFormat;
  Summary summary = Summary::None;
  Twips left = 0, top = 0, width = 0, height = 0;
  Twips x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // lines
  Font font;
  Colour foreColor = 0;
  std::optional<Colour> backColor;  // none: transparent
  Twips lineWidth = 15;
  Alignment alignment = Alignment::Left;
  bool visible = true;
  bool wordWrap = true;
  bool canGrow = false;
  // A text field that shows an amount: its number prints whole in a smaller face or as "****", never cut or
  // wrapped (report.h). So does a field whose output format prints money; every other text is text.
  bool amount = false;
  std::shared_ptr<const QImage> picture;
};

// One control of a section, reached by its stored name. Members can be set and read by name ("Tag",
// "Text", "Caption", "Left", "Top", "Width", "Height", "Visible", "Font", "Font.Name", "Font.Size",
// "Font.Bold", "Font.Italic", "Font.Underline", "Alignment", "ForeColor", "BackColor", "WordWrap",
// "CanGrow", "DataField", "OutputFormat", "X1", "Y1", "X2", "Y2"; names without regard to case). A kind
// that lacks the member raises ReportError kNoSuchMember, so callers that walk every control can skip it:
//   label      Caption, Tag, geometry, Visible, Font, Alignment, colours, WordWrap, CanGrow
//   text field Text, DataField, OutputFormat and the label's members but Caption
//   line       X1, Y1, X2, Y2, Tag, Visible, ForeColor
//   shape      Tag, geometry, Visible, ForeColor (border), BackColor (fill)
//   image      Tag, geometry, Visible (and the picture, typed only)
//   sub-report Tag, geometry, Visible (and its report object, typed only)
// The typed accessors below raise the same error for a member the kind lacks, except that text()/setText()
// serve both labels and text fields.
class Control {
 public:
  const std::string& name() const { return s_.name; }
  ControlKind kind() const { return s_.kind; }
  Section& section() const { return *section_; }

  bool has(std::string_view member) const;
  Value get(std::string_view member) const;
  void set(std::string_view member, const Value& value);
  // set() that reports a missing member or a refused value as false instead of raising.
  bool trySet(std::string_view member, const Value& value) noexcept;

  const Value& tag() const { return s_.tag; }
  void setTag(Value v) { s_.tag = std::move(v); }
  const std::string& text() const;
  void setText(std::string text);
  const std::string& dataField() const;
  void setDataField(std::string field);
  const std::string& outputFormat() const;
  void setOutputFormat(std::string format);
  Summary summary() const { return s_.summary; }

  Twips left() const;
  Twips top() const;
  Twips width() const;
  Twips height() const;
  void setLeft(Twips v);
  void setTop(Twips v);
  void setWidth(Twips v);
  void setHeight(Twips v);
  Twips x1() const;
  Twips y1() const;
  Twips x2() const;
  Twips y2() const;
  void setX1(Twips v);
  void setY1(Twips v);
  void setX2(Twips v);
  void setY2(Twips v);

  bool visible() const { return s_.visible; }
  void setVisible(bool v) { s_.visible = v; }
  Font& font();
  const Font& font() const;
  Alignment alignment() const;
  void setAlignment(Alignment a);  // ReportError kInvalidValue for a code outside 0..2
  Colour foreColor() const;
  void setForeColor(Colour c);
  std::optional<Colour> backColor() const;
  void setBackColor(std::optional<Colour> c);
  bool wordWrap() const;
  void setWordWrap(bool on);
  bool canGrow() const;
  void setCanGrow(bool on);

  std::shared_ptr<const QImage> picture() const;
  void setPicture(std::shared_ptr<const QImage> picture);

  // The report object a sub-report control runs inline; none leaves the control empty (prints nothing).
  Report* subReport() const;
  void setSubReport(std::shared_ptr<Report> report);

  const ControlState& state() const { return s_; }

 private:
  friend class Section;
  friend class Report;
  friend class internal::Engine;
  Control(Section* section, ControlState state) : section_(section), s_(std::move(state)) {}
  void require(bool ok, std::string_view member) const;

  Section* section_;
  ControlState s_;
  std::shared_ptr<Report> sub_;
};

enum class SectionKind {
  ReportHeader,
  PageHeader,
  GroupHeader,
  Detail,
  GroupFooter,
  PageFooter,
  ReportFooter
};
enum class SectionEvent { Format, BeforePrint, AfterPrint };
enum class NewPage { None, Before, After, BeforeAfter };

struct SectionState {
  std::string name;
  SectionKind kind = SectionKind::Detail;
  Twips height = 0;
  bool visible = true;
  std::string groupKey;           // group headers: the field the group breaks on; empty: no key
  bool repeatOnEachPage = false;  // group headers: printed again at the top of every page of the group
  NewPage newPage = NewPage::None;
};

// A section of a report, reached by its stored name; its controls in stored order.
class Section {
 public:
  const std::string& name() const { return s_.name; }
  SectionKind kind() const { return s_.kind; }
  Twips height() const { return s_.height; }
  void setHeight(Twips h) { s_.height = h; }
  bool visible() const { return s_.visible; }
  void setVisible(bool v) { s_.visible = v; }
  const std::string& groupKey() const { return s_.groupKey; }
  bool repeatOnEachPage() const { return s_.repeatOnEachPage; }
  NewPage newPage() const { return s_.newPage; }
  void setNewPage(NewPage n) { s_.newPage = n; }

  std::size_t controlCount() const { return controls_.size(); }
  Control& controlAt(std::size_t i) { return *controls_.at(i); }
  const Control& controlAt(std::size_t i) const { return *controls_.at(i); }
  // By stored name, without regard to case; ReportError kNotFound when absent.
  Control& control(std::string_view name);
  Control* findControl(std::string_view name);
  // Controls in stored order, for range-for.
  const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }

  Report& report() const { return *report_; }
  const SectionState& state() const { return s_; }

 private:
  friend class Report;
  friend class internal::Engine;
  Section(Report* report, SectionState state) : report_(report), s_(std::move(state)) {}

  Report* report_;
  SectionState s_;
  std::vector<std::unique_ptr<Control>> controls_;
};

// The stored layout of one report: parsed once, shared by every object of that report.
struct LayoutDefinition {
  std::string name;
  Twips printWidth = 0;
  Twips leftMargin = 1440, rightMargin = 1440, topMargin = 1440, bottomMargin = 1440;
  std::string documentName;
  std::string title;
  std::string caption;
  struct StoredSection {
    SectionState section;
    std::vector<ControlState> controls;
  };
  std::vector<StoredSection> sections;

  // Parses layout text (JSON, see layouts/README.md); ReportError kBadLayout with the reason on failure.
  static std::shared_ptr<const LayoutDefinition> parse(std::string_view text, std::string_view origin);
};

// A layout file compiled into the program by report_embed_layouts() (cmake/report_layouts.cmake).
struct EmbeddedLayout {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// The parsed layout of an embedded file, parsed on first use and cached by name.
std::shared_ptr<const LayoutDefinition> loadLayout(const EmbeddedLayout& layout);

}  // namespace platform::report
