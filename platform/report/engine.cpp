// The report engine's run: pages, sections, report events and the display list.
#include "platform/report/internal/engine.h"

#include <algorithm>
#include <cmath>

#include "platform/report/fonts.h"
#include "platform/report/formats.h"
#include "platform/report/internal/names.h"
#include "platform/system/scope_guard.h"

namespace platform::report {

using namespace internal;

// Called by runTop after the error event unless the handler set cancelDisplay, with the error
// number, its text and the report's document name.
void showEngineMessage(int number, const std::string& text, const std::string& report);

namespace {

// Text of the kPageTooSmall failure that checkFits raises when the page header and footer together
// are taller than the printable height.
const char* const kPageTooSmallText = "The page header and page footer do not fit on the page";

}  // namespace

// A top-level engine is its own root. A sub-report engine gets the parent's root, so every engine
// of a run reads and writes the same page number, open page, document, font list and measurer
// through root_.
Engine::Engine(Report& report, Engine* root) : report_(report), root_(root ? root : this) {}

int Engine::pageNumber() const {
  // The root's count, so sub-report handlers see the page number of the whole run.
  return root_->pageNumber_;
}

Twips Engine::pageHeaderHeight() const {
  // Zero whenever no page is open, for example between finishPage and the next startPage.
  return root_->pageOpen_ ? root_->headerHeight_ : 0;
}

// Text drawn from a handler goes onto the page being filled. It throws kNoPage when the report is
// not running (no engine_) or the root has no page open.
Page& Engine::pageOf(Report& report) {
  Engine* e = report.engine_;
  if (!e || !e->root_->pageOpen_) throw ReportError(errors::kNoPage, "No page is in progress");
  return e->root_->doc_.pages.back();
}

// Each distinct Font is stored once; the search starts from the newest entry. Indices go from 0 to
// 65534: once 65535 fonts exist, kOverflow is thrown instead of letting the uint16_t index wrap.
std::uint16_t Engine::fontIndex(const Font& f) {
  std::vector<Font>& fonts = root_->doc_.fonts;
  for (std::size_t i = fonts.size(); i-- > 0;) {
    if (fonts[i] == f) return static_cast<std::uint16_t>(i);
  }
  if (fonts.size() >= 65535) throw ReportError(errors::kOverflow, "Too many fonts in one report");
  fonts.push_back(f);
  return static_cast<std::uint16_t>(fonts.size() - 1);
}

// Unlike band text, this is appended straight to the open page at the given box, word-wrapped to
// box.width, with the root's measurer so its line height matches the band texts.
void Engine::drawCanvasText(Report& report, const std::string& text, RectF box, const Font& font,
                            Colour color, Alignment align) {
  Page& page = pageOf(report);
  Engine* root = report.engine_->root_;
  TextItem t;
  t.box = box;
  t.font = root->fontIndex(font);
  t.color = color;
  t.alignment = align;
  const FontMeasure& m = root->ownMeasurer_.of(font);
  t.lineHeight = m.lineHeight();
  t.text = wrappedText(text, m, box.width, true);
  page.items.emplace_back(std::move(t));
}

// ---- events

void Engine::raise(const std::function<void()>& fn) {
  // Handler exceptions reach the run in one of two forms. Failure and Cancelled pass through; a
  // ReportError keeps its number as a Failure; any other std::exception becomes kHandlerFailed. A
  // cancel requested during a handler that returned normally ends the run here with Cancelled.
  try {
    fn();
  } catch (const Failure&) {
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (const ReportError& e) {
    throw Failure{e.number(), e.what()};
  } catch (const std::exception& e) {
    throw Failure{errors::kHandlerFailed, e.what()};
  }
  if (cancelRequested_) throw Cancelled{};
}

// Lets beforePrint skip the recapture when no BeforePrint handler exists for the section.
bool Engine::hasHandler(const Section& s, SectionEvent ev) const {
  for (const auto& h : report_.handlers_->entries) {
    if (h.event == ev && sameName(h.section, s.name())) return true;
  }
  return false;
}

void Engine::raiseSection(Section& s, SectionEvent ev) {
  // Every matching handler runs, in the order of the entries. A handler that throws stops the ones
  // after it.
  for (const auto& h : report_.handlers_->entries) {
    if (h.event == ev && sameName(h.section, s.name())) raise(h.fn);
  }
}

// ---- runs

RunResult Engine::runTop(Report& report) {
  // Without the GUI application the run never starts. The error comes back in the result, and the
  // report's document is left as it was.
  try {
    ensureGuiApplication();
  } catch (const ReportError& x) {
    RunResult r;
    r.errorNumber = x.number();
    r.errorText = x.what();
    return r;
  }
  // The engine lives on this stack frame; report.engine_ points at it only until the end of this
  // function.
  Engine e(report, nullptr);
  report.engine_ = &e;
  RunResult result;
  bool restarted = false;
  // The loop runs at most twice: the first attempt and one restart.
  for (;;) {
    Failure f{0, {}};
    try {
      e.attempt();
      result.ok = true;
      break;
    } catch (const Cancelled&) {
      result.cancelled = true;
      break;
    } catch (const Failure& x) {
      f = x;
    } catch (const ReportError& x) {
      f = Failure{x.number(), x.what()};
    } catch (const std::exception& x) {
      // Out of memory or a fault inside the engine: the run ends through the error event like any other.
      f = Failure{errors::kHandlerFailed, x.what()};
    }
    ErrorEvent ev;
    ev.number = f.number;
    ev.description = f.text;
    // Cleared before the handler, so only a restart requested by this handler counts.
    e.restartRequested_ = false;
    try {
      report.ActiveReport_Error(ev);
    } catch (...) {
      // A failing error handler cannot make the error worse; the run ends with the original error.
      e.restartRequested_ = false;
    }
    if (!ev.cancelDisplay) showEngineMessage(f.number, f.text, report.documentName());
    // Cancelling without a restart ends the run as cancelled; the error is not reported in the
    // result.
    if (e.cancelRequested_ && !e.restartRequested_) {
      // The handler closed the report: it has said why, and the run ends as a cancelled one.
      result.cancelled = true;
      break;
    }
    // A second failure after the one restart falls through and ends the run with that error.
    if (e.restartRequested_ && !restarted) {
      // One restart from the stored layout; the handler has removed what did not fit.
      restarted = true;
      // The designed layout and report state come back before the retry. An exception from
      // ResetState is ignored.
      report.restoreLayout();
      try {
        report.ResetState();
      } catch (...) {
      }
      continue;
    }
    result.errorNumber = f.number;
    result.errorText = f.text;
    break;
  }
  result.restarted = restarted;
  // Only a successful run hands over its pages. A failed or cancelled run leaves an empty
  // Document, never a partial one.
  if (result.ok) {
    e.doc_.name = report.documentName();
    result.pageCount = static_cast<int>(e.doc_.pages.size());
    report.document_ = std::move(e.doc_);
  } else {
    report.document_ = Document{};
  }
  report.engine_ = nullptr;
  // After every run, successful or not, the layout is restored and the state reset.
  report.restoreLayout();
  try {
    report.ResetState();
  } catch (...) {
  }
  return result;
}

void Engine::attempt() {
  // Every per-run field is reset, so a restart begins with an empty document and page 0.
  doc_ = Document{};
  pageNumber_ = 0;
  pageOpen_ = false;
  bodyUsed_ = false;
  breakBeforeNext_ = false;
  cancelRequested_ = false;
  pageCountItems_.clear();
  previous_.clear();
  pageHeader_ = pageFooter_ = detail_ = nullptr;
  reportHeaders_.clear();
  reportFooters_.clear();
  groupHeaders_.clear();
  groupFooters_.clear();
  for (auto& sp : report_.sections_) {
    Section* s = sp.get();
    // Any number of report headers, group headers, group footers and report footers are kept in
    // their order. Of the page header, detail and page footer, only the first of each kind is
    // used.
    switch (s->kind()) {
      case SectionKind::ReportHeader:
        reportHeaders_.push_back(s);
        break;
      case SectionKind::PageHeader:
        if (!pageHeader_) pageHeader_ = s;
        break;
      case SectionKind::GroupHeader:
        groupHeaders_.push_back(s);
        break;
      case SectionKind::Detail:
        if (!detail_) detail_ = s;
        break;
      case SectionKind::GroupFooter:
        groupFooters_.push_back(s);
        break;
      case SectionKind::PageFooter:
        if (!pageFooter_) pageFooter_ = s;
        break;
      case SectionKind::ReportFooter:
        reportFooters_.push_back(s);
        break;
    }
  }
  repeatBands_.clear();
  // One slot per group level for a header that repeats on each page. A null slot means no
  // repeating header is open at that level.
  repeatBands_.resize(groupHeaders_.size());
  printedGrowth_.clear();
  // The order of events is ReportStart, DataInitialize, the rows (with their fetches), then
  // ReportEnd.
  raise([this] { report_.ActiveReport_ReportStart(); });
  raise([this] { report_.ActiveReport_DataInitialize(); });
  runRows();
  raise([this] { report_.ActiveReport_ReportEnd(); });
  // Only the top engine patches the page counts, because only it knows the final number of pages.
  // Example: a run of 12 pages sets every PageCount text to "12".
  if (!childOut_) {
    std::string count = std::to_string(doc_.pages.size());
    for (auto [page, item] : pageCountItems_) std::get<TextItem>(doc_.pages[page].items[item]).text = count;
  }
}

void Engine::runRows() {
  const bool top = childOut_ == nullptr;
  bool eof = false;
  // The first fetch comes before any page or band. If it already reports the end, no group or
  // detail band prints, but report headers and footers still do.
  raise([&] { report_.ActiveReport_FetchData(eof); });
  // Only the top engine opens and closes pages. A child engine emits its slices into childOut_.
  if (top) startPage();
  for (Section* s : reportHeaders_) {
    Band b;
    if (formatBand(*s, false, &b)) emitBand(b);
  }
  if (!eof) {
    const std::size_t levels = groupHeaders_.size();
    // Footers pair with headers from the outside in: the last footer closes the outermost group.
    auto footerOf = [&](std::size_t level) -> Section* {
      if (level >= groupFooters_.size()) return nullptr;
      return groupFooters_[groupFooters_.size() - 1 - level];
    };
    auto keyOf = [&](std::size_t level) -> std::string {
      const std::string& key = groupHeaders_[level]->groupKey();
      if (key.empty()) return {};
      const Value* v = report_.fields_.find(key);
      return v ? v->toString() : std::string();
    };
    std::vector<std::string> keys(levels);
    bool first = true;
    while (!eof) {
      // A value of levels means no group key changed.
      std::size_t breakLevel = levels;
      if (first) {
        breakLevel = 0;
      } else {
        // The first level whose key differs breaks, and so does every level inside it. Example:
        // keys (A,1) followed by (A,2) give breakLevel 1, so only the inner footer and header
        // print.
        for (std::size_t i = 0; i < levels; ++i) {
          if (keyOf(i) != keys[i]) {
            breakLevel = i;
            break;
          }
        }
        // Footers print innermost first. They are bound with previous = true, so their fields show
        // the last row of the group that closed, taken from previous_.
        for (std::size_t i = levels; i-- > breakLevel;) {
          if (Section* f = footerOf(i)) {
            Band b;
            if (formatBand(*f, true, &b)) emitBand(b);
          }
          // A closed group's repeating header stops repeating, and the cached list of open headers
          // is dropped.
          repeatBands_[i].reset();
          repeatCache_.reset();
        }
      }
      for (std::size_t i = breakLevel; i < levels; ++i) {
        keys[i] = keyOf(i);
        Band b;
        if (formatBand(*groupHeaders_[i], false, &b)) {
          std::unique_ptr<Band> keep;
          // The copy is taken before emitBand, because in a child engine emitBand moves the slices
          // into childOut_. On the top engine the slices survive and are copied again below.
          if (groupHeaders_[i]->repeatOnEachPage()) {
            keep = std::make_unique<Band>();
            keep->slices = b.slices;
          }
          emitBand(b);
          if (keep) {
            if (!childOut_) keep->slices = b.slices;  // as printed, after BeforePrint
            repeatBands_[i] = std::move(keep);
            repeatCache_.reset();
          }
        }
      }
      if (detail_) {
        Band b;
        if (formatBand(*detail_, false, &b)) emitBand(b);
      }
      // The snapshot of the row's values is kept only when some group footer needs it.
      if (!groupFooters_.empty()) previous_ = report_.fields_.values_;
      first = false;
      raise([&] { report_.ActiveReport_FetchData(eof); });
    }
    // After the last row, every open group closes, innermost first.
    for (std::size_t i = levels; i-- > 0;) {
      if (Section* f = footerOf(i)) {
        Band b;
        if (formatBand(*f, true, &b)) emitBand(b);
      }
      repeatBands_[i].reset();
      repeatCache_.reset();
    }
  }
  for (Section* s : reportFooters_) {
    Band b;
    if (formatBand(*s, false, &b)) emitBand(b);
  }
  // The last page closes with its footer and PageEnd.
  if (top) finishPage();
}

void Engine::runChild(std::vector<Slice>* out) {
  // On every exit, including a Failure, the sub-report is detached, its layout restored and its
  // state reset.
  platform::system::ScopeGuard detach([this] {
    report_.engine_ = nullptr;
    report_.restoreLayout();
    try {
      report_.ResetState();
    } catch (...) {
    }
  });
  report_.engine_ = this;
  childOut_ = out;
  try {
    attempt();
  } catch (const Cancelled&) {
    // A cancelled sub-report yields no rows, and the parent goes on laying out its band. A Failure
    // still propagates.
    out->clear();
  }
}

// BeforePrint may change texts and visibility: a plain band is captured again with its grown geometry.
void Engine::beforePrint(Band& band) {
  Section& s = *band.section;
  if (!hasHandler(s, SectionEvent::BeforePrint)) return;
  raiseSection(s, SectionEvent::BeforePrint);
  // Only a single-slice band without sub-report rows is captured again. The items and summary
  // indices are rebuilt at offset 0.
  if (band.hasChildren || band.slices.size() != 1) return;
  Slice& sl = band.slices.front();
  sl.items.clear();
  sl.summaries.clear();
  for (const auto& c : s.controls_) captureControl(*c, 0, 0, &sl);
}

void Engine::emitBand(Band& band) {
  if (!childOut_) {
    emitPage(band);
    return;
  }
  beforePrint(band);
  // The open repeating headers of this child report go along with each slice, so its page
  // placement can reprint them.
  std::shared_ptr<const std::vector<Slice>> repeat = openRepeatHeaders();
  for (Slice& sl : band.slices) {
    // Nested rows get this report's headers first, then the inner ones shifted by their repeatDx.
    // The combined list is already shifted, so repeatDx becomes 0.
    if (repeat) {
      if (sl.repeat) {
        // Rows of a nested list: this report's open headers first, then the nested ones where they stand.
        auto both = std::make_shared<std::vector<Slice>>(*repeat);
        for (Slice inner : *sl.repeat) {
          for (Item& it : inner.items) translateItem(it, sl.repeatDx, 0);
          both->push_back(std::move(inner));
        }
        sl.repeat = std::move(both);
        sl.repeatDx = 0;
      } else {
        sl.repeat = repeat;
      }
    }
    childOut_->push_back(std::move(sl));
  }
  raiseSection(*band.section, SectionEvent::AfterPrint);
  restoreBand(&band);
}

std::shared_ptr<const std::vector<Slice>> Engine::openRepeatHeaders() {
  if (repeatCache_) return repeatCache_;
  std::vector<Slice> all;
  for (const auto& rb : repeatBands_) {
    if (rb) all.insert(all.end(), rb->slices.begin(), rb->slices.end());
  }
  if (!all.empty()) repeatCache_ = std::make_shared<const std::vector<Slice>>(std::move(all));
  return repeatCache_;
}

void Engine::emitPage(Band& band) {
  Section& s = *band.section;
  bool before = s.newPage() == NewPage::Before || s.newPage() == NewPage::BeforeAfter;
  // A break happens only once the body holds something, so a NewPage::Before band at the top of a
  // page leaves no blank page.
  if ((before || breakBeforeNext_) && bodyUsed_) {
    finishPage();
    startPage();
  }
  breakBeforeNext_ = false;
  for (std::size_t k = 0; k < band.slices.size(); ++k) {
    const Slice& sl = band.slices[k];
    // A slice that does not fit the room left moves to a new page, after the repeated headings. A
    // slice that does not fit even on an empty page is cut by placeContinued.
    if (sl.height > bodyBottom_ - cursor_ + kSlack && bodyUsed_) {
      finishPage();
      startPage();
      placeRepeatedHeadings(sl);
    }
    // BeforePrint is raised once, after any page break caused by the first slice, so its handlers
    // see the page where the band starts.
    if (k == 0) beforePrint(band);
    placeContinued(band.slices[k]);
  }
  raiseSection(s, SectionEvent::AfterPrint);
  restoreBand(&band);
  // After only sets a flag. The break happens before the next band, and only if the page by then
  // has content.
  if (s.newPage() == NewPage::After || s.newPage() == NewPage::BeforeAfter) breakBeforeNext_ = true;
}

namespace {

// Moves one item of a slice cut at `cut` into the part above (head) or below (tail, shifted up by the cut).
// Text is cut between lines; the lines left over start at the top of the tail.
void cutItem(const Item& item, Twips cut, Slice* head, Slice* tail) {
  // Tail coordinates start at the cut: an item at top is shifted up by top.
  auto toTail = [&](Item it, Twips top) {
    translateItem(it, 0, -top);
    tail->items.push_back(std::move(it));
  };
  // An item crosses the cut only if it extends more than kSlack beyond it on both sides.
  auto spans = [&](Twips top, Twips bottom) { return top < cut - kSlack && bottom > cut + kSlack; };
  if (const auto* t = std::get_if<TextItem>(&item);
      t && spans(t->box.top, t->box.bottom()) && t->lineHeight > 0) {
    // This is the number of whole lines above the cut. Example: top 0, lineHeight 240 and cut 1000
    // give 4 lines for any kSlack below 200.
    auto fit = static_cast<std::size_t>(std::floor((cut - t->box.top + kSlack) / t->lineHeight));
    std::size_t at = 0;
    // at becomes the index just after the fit-th '\n'. It is npos when the text has fewer line
    // breaks than fit.
    for (std::size_t n = 0; n < fit && at != std::string::npos; ++n) {
      at = t->text.find('\n', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) {  // every line fits: only empty box space crosses the cut
      TextItem whole = *t;
      whole.box.height = cut - t->box.top;
      head->items.push_back(std::move(whole));
      return;
    }
    TextItem rest = *t;
    rest.text = t->text.substr(at);
    rest.box.top = cut;
    // Example: a box from 0 to 1500 with 4 lines of 240 kept above leaves 1500 - 960 = 540 for the
    // rest.
    rest.box.height = t->box.bottom() - t->box.top - static_cast<Twips>(fit) * t->lineHeight;
    // When not even one line fits above the cut, the whole text goes to the tail.
    if (fit > 0) {
      TextItem upper = *t;
      // at - 1 drops the '\n' that ended the last line kept above.
      upper.text = t->text.substr(0, at - 1);
      upper.box.height = static_cast<Twips>(fit) * t->lineHeight;
      head->items.push_back(std::move(upper));
    }
    toTail(std::move(rest), cut);
    return;
  }
  // Both halves keep the stroke setting, so each is drawn as a box of its own.
  if (const auto* r = std::get_if<RectItem>(&item); r && spans(r->box.top, r->box.bottom())) {
    RectItem upper = *r, lower = *r;
    upper.box.height = cut - r->box.top;
    lower.box.top = cut;
    lower.box.height = r->box.bottom() - cut;
    head->items.push_back(upper);
    toTail(lower, cut);
    return;
  }
  // Only vertical lines are split. Any other line goes whole to one side below.
  if (const auto* l = std::get_if<LineItem>(&item);
      l && l->x1 == l->x2 && spans(std::min(l->y1, l->y2), std::max(l->y1, l->y2))) {
    LineItem upper = *l, lower = *l;
    upper.y1 = std::min(l->y1, l->y2);
    upper.y2 = lower.y1 = cut;
    lower.y2 = std::max(l->y1, l->y2);
    head->items.push_back(upper);
    toTail(lower, cut);
    return;
  }
  // Any other item stays in the head if it ends by the cut. Otherwise it moves whole to the tail,
  // shifted by its top clamped to 0..cut. Example: an image from 900 to 1200 cut at 1000 shifts by
  // 900 to the top of the tail.
  Twips top, bottom;
  itemSpan(item, &top, &bottom);
  if (bottom <= cut + kSlack) {
    head->items.push_back(item);
  } else {
    toTail(item, std::max(Twips{0}, std::min(top, cut)));
  }
}

}  // namespace

// A slice taller than the room left on a fresh page continues on the following pages, cut at each body
// bottom, instead of running into the page footer.
void Engine::placeContinued(const Slice& slice) {
  Slice rest = slice;
  // The loop runs only while the page body is still empty. emitPage has already moved a slice that
  // does not fit onto a fresh page.
  while (rest.height > bodyBottom_ - cursor_ + kSlack && !bodyUsed_) {
    const Twips cut = bodyBottom_ - cursor_;
    Slice head, tail;
    head.height = cut;
    // Item i maps to 2*h when it went to the head at position h, or to 2*t+1 for tail position t.
    // The head wins when an item is split. Example: the third entry of the tail gives 5.
    std::vector<std::size_t> where(rest.items.size());  // (tail bit, index) per item, for the summaries
    for (std::size_t i = 0; i < rest.items.size(); ++i) {
      std::size_t h = head.items.size();
      cutItem(rest.items[i], cut, &head, &tail);
      where[i] = head.items.size() > h ? h * 2 : (tail.items.size() - 1) * 2 + 1;
    }
    for (auto [idx, kind] : rest.summaries) {
      (where[idx] & 1 ? tail : head).summaries.emplace_back(where[idx] / 2, kind);
    }
    tail.height = rest.height - cut;
    for (const Item& it : tail.items) {
      Twips top, bottom;
      itemSpan(it, &top, &bottom);
      tail.height = std::max(tail.height, bottom);
    }
    // No line fits on any page (a body lower than one line): placed whole, as it cannot shrink.
    if (tail.height >= rest.height - kSlack) break;
    // The head fills this page exactly; the tail continues below the repeated headings on the next
    // page.
    placeSlice(head, report_.leftMargin(), cursor_);
    bodyUsed_ = true;
    finishPage();
    startPage();
    placeRepeatedHeadings(slice);
    rest = std::move(tail);
  }
  placeSlice(rest, report_.leftMargin(), cursor_);
  cursor_ += rest.height;
  // A zero-height slice does not mark the body as used, so it triggers no page break.
  if (rest.height > 0) bodyUsed_ = true;
}

// A sub-report list that continues on a new page gets its repeated headings first.
void Engine::placeRepeatedHeadings(const Slice& row) {
  // The headings stack at the left margin plus repeatDx, and each one moves the cursor down.
  if (!row.repeat) return;
  for (const Slice& head : *row.repeat) {
    placeSlice(head, report_.leftMargin() + row.repeatDx, cursor_);
    cursor_ += head.height;
  }
}

void Engine::placeSlice(const Slice& slice, Twips x, Twips y) {
  Page& page = doc_.pages.back();
  // Summary indices are relative to the slice; base turns them into indices on the page.
  std::size_t base = page.items.size();
  for (const Item& it : slice.items) {
    page.items.push_back(it);
    translateItem(page.items.back(), x, y);
  }
  for (auto [idx, kind] : slice.summaries) {
    TextItem& t = std::get<TextItem>(page.items[base + idx]);
    if (kind == Summary::PageNumber) {
      t.text = std::to_string(pageNumber_);
    } else {
      // PageCount texts are recorded as (page, item) pairs and filled once attempt knows the
      // total.
      pageCountItems_.emplace_back(doc_.pages.size() - 1, base + idx);
    }
  }
}

// The footer's height as it stands, without raising events: what the page must keep free for it.
Twips Engine::measureFooterHeight() {
  // Growth left from the footer's last print is undone first. The estimate is the designed height
  // plus the largest growth of any non-summary text that can grow. Example: a footer of 720 whose
  // 240-high text needs 480 reserves 960.
  if (!pageFooter_ || !pageFooter_->visible()) return 0;
  undoGrowth(*pageFooter_);
  Twips h = pageFooter_->height();
  for (const auto& c : pageFooter_->controls_) {
    const ControlState& st = c->s_;
    if (!st.visible || !isTextKind(st.kind) || st.summary != Summary::None) continue;
    const MeasuredText measured = measureText(st);
    if (!st.canGrow && !measured.shown.grows) continue;
    if (measured.height > st.height) h = std::max(h, pageFooter_->height() + (measured.height - st.height));
  }
  return h;
}

void Engine::checkFits(Twips header, Twips footer) {
  PrinterSettings& p = report_.printer_;
  // Printable height is the paper height minus both margins. A kSlack of overrun is tolerated.
  Twips printable = p.paperHeight() - report_.topMargin() - report_.bottomMargin();
  if (header + footer > printable + kSlack) throw Failure{errors::kPageTooSmall, kPageTooSmallText};
}

void Engine::startPage() {
  // A fetch handler that never reports the end would otherwise fill memory page by page.
  constexpr std::size_t kMaxPages = 100000;
  // The cap is checked before a page is added, so at most 100000 pages are produced.
  if (doc_.pages.size() >= kMaxPages) {
    throw Failure{errors::kTooManyPages, "The report has more than 100000 pages"};
  }
  PrinterSettings& p = report_.printer_;
  Page page;
  page.width = p.paperWidth();
  page.height = p.paperHeight();
  page.orientation = p.orientation();
  page.paperSize = p.paperSize();
  doc_.pages.push_back(std::move(page));
  ++pageNumber_;
  pageOpen_ = true;
  bodyUsed_ = false;
  // PageStart comes after the page exists and is numbered, so pageOf and pageNumber work in its
  // handlers.
  raise([this] { report_.ActiveReport_PageStart(); });
  headerHeight_ = 0;
  if (pageHeader_) {
    Band b;
    if (formatBand(*pageHeader_, false, &b)) {
      // The header height includes any growth of the header band.
      headerHeight_ = b.height;
      beforePrint(b);
      Twips y = report_.topMargin();
      for (const Slice& sl : b.slices) {
        placeSlice(sl, report_.leftMargin(), y);
        y += sl.height;
      }
      raiseSection(*pageHeader_, SectionEvent::AfterPrint);
      restoreBand(&b);
    }
  }
  // The footer is formatted only when the page ends, so the body's bottom is reserved from this
  // estimate.
  Twips footer = measureFooterHeight();
  checkFits(headerHeight_, footer);
  bodyTop_ = report_.topMargin() + headerHeight_;
  bodyBottom_ = p.paperHeight() - report_.bottomMargin() - footer;
  cursor_ = bodyTop_;
  // Repeating group headers that are open start the body, outer levels first.
  for (const auto& rb : repeatBands_) {
    if (!rb) continue;
    for (const Slice& sl : rb->slices) {
      placeSlice(sl, report_.leftMargin(), cursor_);
      cursor_ += sl.height;
    }
  }
}

void Engine::finishPage() {
  // A second call for the same page does nothing.
  if (!pageOpen_) return;
  if (pageFooter_) {
    Band b;
    if (formatBand(*pageFooter_, false, &b)) {
      // The actual footer can be taller than the estimate after its Format handlers run; a footer
      // that no longer fits fails the run.
      checkFits(headerHeight_, b.height);
      beforePrint(b);
      // The footer ends exactly at the bottom margin.
      Twips y = report_.printer_.paperHeight() - report_.bottomMargin() - b.height;
      for (const Slice& sl : b.slices) {
        placeSlice(sl, report_.leftMargin(), y);
        y += sl.height;
      }
      raiseSection(*pageFooter_, SectionEvent::AfterPrint);
      restoreBand(&b);
    }
  }
  // PageEnd runs while the page is still open, so its handlers can still draw on it.
  raise([this] { report_.ActiveReport_PageEnd(); });
  pageOpen_ = false;
}

}  // namespace platform::report
