#pragma once

// The report engine's run: sections, events and pagination.

#include <memory>
#include <string>
#include <vector>

#include "platform/report/internal/measure.h"
#include "platform/report/report.h"

namespace platform::report::internal {

// The section event handlers a report has registered.
struct Handlers {
  struct Entry {
    std::string section;  // lower-cased
    SectionEvent event;
    std::function<void()> fn;
  };
  std::vector<Entry> entries;
};

// Rounding allowance in fit decisions.
inline constexpr Twips kSlack = 0.5f;

inline bool isTextKind(ControlKind k) {
  return k == ControlKind::Label || k == ControlKind::TextField;
}

// A control's text as printed: a text field's output format applied.
std::string displayText(const ControlState& s);
void translateItem(Item& item, Twips dx, Twips dy);
// Vertical extent of an item (lines by their end points).
void itemSpan(const Item& item, Twips* top, Twips* bottom);

// One atomic piece of a band: placed whole on one page. Items are relative to the slice's top-left.
struct Slice {
  Twips height = 0;
  std::vector<Item> items;
  std::vector<std::pair<std::size_t, Summary>> summaries;  // item index, kind
  // Sub-report rows: the group headers marked "repeat" that are open around this row, printed again (shifted
  // right by repeatDx) when the row starts a new page.
  std::shared_ptr<const std::vector<Slice>> repeat;
  Twips repeatDx = 0;
};

// The run of one report object: pagination for a top report, inline slices for a sub-report.
class Engine {
 public:
  static RunResult runTop(Report& report);
  static Page& pageOf(Report& report);
  static void drawCanvasText(Report& report, const std::string& text, RectF box, const Font& font,
                             Colour color, Alignment align);

  int pageNumber() const;
  Twips pageHeaderHeight() const;
  void requestRestart() { restartRequested_ = true; }
  void requestCancel() { cancelRequested_ = true; }

  struct Failure {
    int number;
    std::string text;
  };
  struct Cancelled {};

 private:
  struct Band {
    Section* section = nullptr;
    std::vector<Slice> slices;
    Twips height = 0;
    struct Saved {
      Control* control;
      Twips top, height, y1, y2;
    };
    std::vector<Saved> grown;  // controls whose geometry was grown; restored after printing
    bool hasChildren = false;
  };

  Engine(Report& report, Engine* root);
  void attempt();
  void runRows();
  void runChild(std::vector<Slice>* out);

  // Events; failures of the handlers become Failure.
  void raise(const std::function<void()>& fn);
  void raiseSection(Section& s, SectionEvent ev);
  bool hasHandler(const Section& s, SectionEvent ev) const;

  void bind(Section& s, bool previous);
  bool formatBand(Section& s, bool previous, Band* band);
  // Lays out a formatted band: measure how much each control grows, shift the controls below the growth,
  // apply both to the controls' geometry, and slice the band where its sub-report rows may part.
  void layoutBand(Section& s, Band* band);
  struct BandGrowth {
    std::vector<Twips> top0, h0;            // designed top and height of each control
    std::vector<Twips> grow, shift;         // extra height, and distance pushed down
    std::vector<std::vector<Slice>> child;  // a sub-report's rows
  };
  BandGrowth measureGrowth(Section& s);
  static void shiftBelowGrowth(const Section& s, BandGrowth* g);
  static void applyGrowth(Section& s, const BandGrowth& g, Band* band);
  void sliceBand(const Section& s, const BandGrowth& g, Band* band);
  // What a text control prints and in which font: its display text, fitted to a box that cannot grow
  // (report.h). grows: a text too long for its box even at the smallest size, wrapped and growing its row
  // like a text with CanGrow.
  struct ShownText {
    std::string text;
    Font font;
    bool wrap = true;
    bool grows = false;
  };
  ShownText shownText(const ControlState& s);
  // A text measured once for the band's growth and its capture: whether it takes more than one line (a line
  // break, or wider than its box with word wrap) and the height of its lines (0 for no text).
  struct MeasuredText {
    ShownText shown;
    bool breaks = false;
    Twips height = 0;
    bool ready = false;
  };
  MeasuredText measureText(const ControlState& s);
  // measured: the control's text as layoutBand measured it; none: measured here.
  void captureControl(const Control& c, Twips dx, Twips dy, Slice* slice,
                      const MeasuredText* measured = nullptr);
  void restoreBand(Band* band);
  void undoGrowth(const Section& s);
  void beforePrint(Band& band);
  void emitBand(Band& band);
  void emitPage(Band& band);
  void placeSlice(const Slice& slice, Twips x, Twips y);
  void placeContinued(const Slice& slice);
  void placeRepeatedHeadings(const Slice& row);
  std::shared_ptr<const std::vector<Slice>> openRepeatHeaders();
  Twips measureFooterHeight();

  void startPage();
  void finishPage();
  void checkFits(Twips header, Twips footer);
  std::uint16_t fontIndex(const Font& f);

  Report& report_;
  Engine* root_;                        // the top engine (this, for a top report)
  Measurer ownMeasurer_;                // used through root_
  std::vector<MeasuredText> measured_;  // per control of the band layoutBand lays out
  Document doc_;                        // top only
  std::vector<Slice>* childOut_ = nullptr;
  Section* pageHeader_ = nullptr;
  Section* pageFooter_ = nullptr;
  std::vector<Section*> reportHeaders_, reportFooters_, groupHeaders_, groupFooters_;
  Section* detail_ = nullptr;
  std::vector<Value> previous_;
  std::vector<std::pair<std::size_t, std::size_t>> pageCountItems_;  // page, item
  std::vector<std::unique_ptr<Band>> repeatBands_;                   // by group level; null when closed
  std::shared_ptr<const std::vector<Slice>> repeatCache_;            // openRepeatHeaders(), until they change
  // Geometry a printed band grew to stays for the events that follow (a picture sized below a grown title);
  // it is put back when its section is formatted or measured again.
  std::vector<std::pair<const Section*, std::vector<Band::Saved>>> printedGrowth_;
  bool pageOpen_ = false;
  bool bodyUsed_ = false;
  bool breakBeforeNext_ = false;
  int pageNumber_ = 0;
  Twips headerHeight_ = 0;
  Twips bodyTop_ = 0, bodyBottom_ = 0, cursor_ = 0;
  bool restartRequested_ = false;
  bool cancelRequested_ = false;
};

}  // namespace platform::report::internal
