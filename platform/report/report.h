#pragma once

// Report engine: banded reports built from a stored layout plus event code, laid out into per-page
// display lists (display_list.h) that the PDF, image and text back ends (outputs.h) draw.
//
// How a report is defined
//   1. A layout data file, one per report, e.g. print/reports/order/rptOrder.layout.json: report settings
//      (design print width, margins, document name) and its sections in order (kind, height, group key),
//      each with its controls in stored order (kind, name, tag, geometry in twips, font, alignment, data
//      field, text, format, visibility, word wrap, can grow). The format is described in
//      platform/report/layouts/README.md.
//   2. The file is compiled into the binary: in the report family's CMakeLists.txt
//        report_embed_layouts(<target> rptOrder.layout.json ...)
//      which generates the header "rptOrder_layout.h" declaring platform::report::layouts::rptOrder.
//   3. A class derived from platform::report::Report, constructed from that layout, overrides the report
//   events it
//      answers (ActiveReport_ReportStart, ActiveReport_FetchData ...) and registers section events:
//
//        class rptOrder : public platform::report::Report {
//         public:
//          rptOrder() : Report(platform::report::layouts::rptOrder) {
//            on("Detail", platform::report::SectionEvent::Format, [this] { Detail_Format(); });
//          }
//         protected:
//          void ActiveReport_ReportStart() override;
//          void ActiveReport_DataInitialize() override;   // fields().add("Description") ...
//          void ActiveReport_FetchData(bool& eof) override;
//          void ResetState() override;                    // zero the report's own totals
//          void Detail_Format();
//        };
//
// Run order: ReportStart, DataInitialize, then FetchData until it sets eof; the first page opens after the
// first fetch. Per page: PageStart, page header Format/BeforePrint/AfterPrint, bands, page footer. Per band:
// Format (bound controls already hold their fields), growth measured, placement, BeforePrint, AfterPrint.
// A band that does not fit is formatted on the full page, the page footer then prints, and the band is placed
// on the next page without being formatted again; the last footer prints after the fetch that ends the data.
// Group headers break when their key field changes (or an outer group breaks) and are formatted after the
// fetch of the group's first record; group footers print before the next group's header and at the end.
// A report that does not override ActiveReport_FetchData has exactly one row; one whose first fetch ends the
// data prints one page with its page header and footer only.
//
// Growth: a text control with CanGrow that needs more lines, or a sub-report control whose report is longer
// than the control, pushes the controls below it down and makes its section taller. The grown tops and
// heights stay for the events that follow (a band sized after a title that grew in the page header) until
// the section is formatted again. A vertical rule down the section's whole height lengthens with it. A
// sub-report runs its own
// events (its page header and footer are not printed) inline where its control stands, and its rows may
// continue on the following pages. cancel() during a sub-report's run leaves its control empty.
//
// Amounts: a field that shows an amount (marked "amount" in its layout, or whose output format prints money,
// isMoneyFormat in formats.h) and whose one-line text reads as an amount (readAmount) but is wider than its
// box is never cut or wrapped: it prints in a face half a point smaller at a time, down to 6 points, or as
// "****" when even that is too wide. Every other text, digits-only codes and quantities included, wraps and
// grows with CanGrow; in a box that cannot grow it prints at its design size when it fits whole (wrapped at
// blanks only), else in the largest face half a point smaller at a time that fits, down to 6 points, and
// past that it wraps at 6 points and grows its row as with CanGrow. No text is ever cut.
//
// Errors: a ReportError (or any exception) from event code, and error 2019 (page header and footer taller
// than the page), reach ActiveReport_Error; unless it sets cancelDisplay the message handler shows the error.
// A handler that removed the offending content calls Restart(): the run starts once more from the stored
// layout; a second error ends the run, which returns the error and no pages.
//
// Every run starts from the stored layout: changes made during a run (and to the controls before it, which
// that run sees) are undone when it ends, attached sub-reports are released and ResetState() is called, so
// running the same object twice prints the same pages.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/report/display_list.h"
#include "platform/report/layout.h"
#include "platform/report/printer_settings.h"
#include "platform/report/report_object.h"
#include "platform/report/types.h"

namespace platform::report {

namespace internal {
class Engine;
struct Handlers;
}  // namespace internal

// Unbound data fields: added by name, set per record; names match without regard to case.
class Fields {
 public:
  // Adding a name that exists keeps the field and its value.
  void add(std::string_view name);
  bool contains(std::string_view name) const;
  // ReportError kNotFound for a name never added.
  void set(std::string_view name, Value value);
  const Value& value(std::string_view name) const;
  const Value* find(std::string_view name) const;
  std::size_t size() const { return names_.size(); }
  const std::string& nameAt(std::size_t i) const { return names_.at(i); }
  void clear();

 private:
  friend class internal::Engine;
  std::size_t indexOf(std::string_view name) const;
  std::vector<std::string> names_;
  std::vector<Value> values_;
};

// The page in progress, drawn on from event code in page coordinates (twips from the paper's top-left
// corner). Raises ReportError kNoPage while no page is in progress.
class Canvas {
 public:
  Twips width() const;   // whole twips
  Twips height() const;  // whole twips

  Colour foreColor() const { return foreColor_; }
  void setForeColor(Colour c) { foreColor_ = c; }
  Colour textColor() const { return textColor_; }
  void setTextColor(Colour c) { textColor_ = c; }
  std::optional<Colour> fillColor() const { return fillColor_; }
  void setFillColor(std::optional<Colour> c) { fillColor_ = c; }
  Twips lineWidth() const { return lineWidth_; }
  void setLineWidth(Twips w) { lineWidth_ = w; }
  Font& font() { return font_; }
  Alignment textAlignment() const { return textAlignment_; }
  void setTextAlignment(Alignment a) { textAlignment_ = a; }

  void drawLine(Twips x1, Twips y1, Twips x2, Twips y2);
  void drawRect(Twips left, Twips top, Twips width, Twips height);
  // Text wrapped into the box with the canvas font, text colour and alignment.
  void drawText(const std::string& text, Twips left, Twips top, Twips width, Twips height);

 private:
  friend class Report;
  friend class internal::Engine;
  explicit Canvas(Report* report) : report_(report) {}
  Report* report_;
  Colour foreColor_ = 0;
  Colour textColor_ = 0;
  std::optional<Colour> fillColor_;
  Twips lineWidth_ = 15;
  Font font_;
  Alignment textAlignment_ = Alignment::Left;
};

// The error event's arguments.
struct ErrorEvent {
  int number = 0;
  std::string description;
  bool cancelDisplay = false;  // set true: the engine shows nothing
};

class Report : public ReportObject {
 public:
  // A report from its embedded layout, or from a parsed layout. ReportError kBadLayout when it does not
  // parse.
  explicit Report(const EmbeddedLayout& layout);
  explicit Report(std::shared_ptr<const LayoutDefinition> layout);
  // A blank report: no sections.
  Report();
  ~Report() override;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Report settings (stored values until changed; restored after every run).
  Twips printWidth() const { return printWidth_; }
  void setPrintWidth(Twips w);
  Twips leftMargin() const { return leftMargin_; }
  Twips rightMargin() const { return rightMargin_; }
  Twips topMargin() const { return topMargin_; }
  Twips bottomMargin() const { return bottomMargin_; }
  // A negative margin raises ReportError kInvalidValue.
  void setLeftMargin(Twips v);
  void setRightMargin(Twips v);
  void setTopMargin(Twips v);
  void setBottomMargin(Twips v);
  const std::string& documentName() const override { return documentName_; }
  void setDocumentName(std::string name) { documentName_ = std::move(name); }
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  const std::string& caption() const { return caption_; }
  const std::string& layoutName() const;

  // Sections and controls by stored name (without regard to case); ReportError kNotFound when absent.
  std::size_t sectionCount() const { return sections_.size(); }
  Section& sectionAt(std::size_t i) { return *sections_.at(i); }
  Section& section(std::string_view name);
  Section* findSection(std::string_view name);
  // A control of any section.
  Control& control(std::string_view name);
  Control* findControl(std::string_view name);

  Fields& fields() { return fields_; }
  PrinterSettings& printer() override { return printer_; }
  Canvas& canvas() { return canvas_; }
  // 1-based number of the page in progress (0 before the first page).
  int pageNumber() const;
  // Height the page header took on the page in progress, growth included; 0 until it is laid out or hidden.
  Twips pageHeaderHeight() const;
  // True while a run of this object is in progress.
  bool running() const;

  // Public members of a derived report set by name (a sub-report's ReportType); false when it has none.
  virtual bool setMember(std::string_view name, const Value& value);

  // ReportObject
  RunResult run() override;
  const Document& document() const override { return document_; }
  bool exportTo(ExportFormat format, const std::filesystem::path& file, std::string* error) override;

  // Recovery after an error, called from ActiveReport_Error: once per run the engine starts the run again
  // from the stored layout (the handler has removed the offending content); a second error ends the run.
  void Restart();
  // Closes the report during its run: it stops and prints nothing (a sub-report leaves its control empty).
  // Called from ActiveReport_Error, it ends the failed run as cancelled rather than failed.
  void cancel();

  // Section events; the handler raises ReportError (or anything) to fail the run through the error event.
  void on(std::string_view section, SectionEvent event, std::function<void()> handler);

 protected:
  virtual void ActiveReport_ReportStart() {}
  virtual void ActiveReport_DataInitialize() {}
  // Default: one row, then eof.
  virtual void ActiveReport_FetchData(bool& eof);
  virtual void ActiveReport_PageStart() {}
  virtual void ActiveReport_PageEnd() {}
  virtual void ActiveReport_ReportEnd() {}
  virtual void ActiveReport_Error(ErrorEvent& event) { (void)event; }
  // Zero the report object's own state; called when a run ends and before a restart.
  virtual void ResetState() {}

 private:
  friend class internal::Engine;
  friend class Canvas;
  void buildFromLayout();
  void restoreLayout();
  // Print width, margins, document name and title as the layout stores them.
  void restorePageProperties();

  std::shared_ptr<const LayoutDefinition> layout_;
  std::vector<std::unique_ptr<Section>> sections_;
  Twips printWidth_ = 0;
  Twips leftMargin_ = 1440, rightMargin_ = 1440, topMargin_ = 1440, bottomMargin_ = 1440;
  std::string documentName_, title_, caption_;
  Fields fields_;
  PrinterSettings printer_;
  Canvas canvas_{this};
  Document document_;
  std::unique_ptr<internal::Handlers> handlers_;
  internal::Engine* engine_ = nullptr;  // the run in progress
  int defaultRows_ = 0;
};

}  // namespace platform::report
