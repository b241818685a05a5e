// Reports: their fields, sections and controls as the report code sees them.
#include "platform/report/report.h"

#include <map>

#include "platform/report/internal/engine.h"
#include "platform/report/internal/names.h"

namespace platform::report {

using namespace internal;

// ---- Fields

std::size_t Fields::indexOf(std::string_view name) const {
  // Linear scan using sameName. The result is the index shared by names_ and values_, or
  // names_.size() as the not-found value that every caller below compares against.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (sameName(names_[i], name)) return i;
  }
  return names_.size();
}

void Fields::add(std::string_view name) {
  // A name already present returns early, so its current value survives a repeated add during
  // DataInitialize.
  if (indexOf(name) != names_.size()) return;
  // names_ and values_ always grow and shrink together, so index i names the value at values_[i].
  names_.emplace_back(name);
  values_.emplace_back();
}

bool Fields::contains(std::string_view name) const {
  return indexOf(name) != names_.size();
}

void Fields::set(std::string_view name, Value value) {
  std::size_t i = indexOf(name);
  if (i == names_.size()) throw ReportError(errors::kNotFound, "No field named " + std::string(name));
  values_[i] = std::move(value);
}

const Value& Fields::value(std::string_view name) const {
  std::size_t i = indexOf(name);
  if (i == names_.size()) throw ReportError(errors::kNotFound, "No field named " + std::string(name));
  return values_[i];
}

// The returned pointer points into values_; a later add (vector reallocation) or clear invalidates
// it.
const Value* Fields::find(std::string_view name) const {
  std::size_t i = indexOf(name);
  return i == names_.size() ? nullptr : &values_[i];
}

void Fields::clear() {
  names_.clear();
  values_.clear();
}

// ---- Report

Report::Report(const EmbeddedLayout& layout) : Report(loadLayout(layout)) {}

Report::Report(std::shared_ptr<const LayoutDefinition> layout)
    : layout_(std::move(layout)), handlers_(std::make_unique<Handlers>()) {
  // Checked before buildFromLayout, which dereferences layout_.
  if (!layout_) throw ReportError(errors::kBadLayout, "No layout");
  buildFromLayout();
}

Report::Report() : layout_(std::make_shared<LayoutDefinition>()), handlers_(std::make_unique<Handlers>()) {
  buildFromLayout();
}

Report::~Report() = default;

// One Section per stored section and one Control per stored control, in stored order.
// restoreLayout depends on sections_ and each controls_ matching layout_ index for index.
void Report::buildFromLayout() {
  sections_.clear();
  for (const auto& stored : layout_->sections) {
    // Each section and control receives a back-pointer to its owner. Holding them by unique_ptr
    // keeps their addresses fixed while the vectors grow.
    auto section = std::unique_ptr<Section>(new Section(this, stored.section));
    for (const ControlState& c : stored.controls) {
      section->controls_.push_back(std::unique_ptr<Control>(new Control(section.get(), c)));
    }
    sections_.push_back(std::move(section));
  }
  restorePageProperties();
  caption_ = layout_->caption;
}

// Caption is absent here: only buildFromLayout sets it, so restoring after a run leaves the
// caption as built.
void Report::restorePageProperties() {
  printWidth_ = layout_->printWidth;
  leftMargin_ = layout_->leftMargin;
  rightMargin_ = layout_->rightMargin;
  topMargin_ = layout_->topMargin;
  bottomMargin_ = layout_->bottomMargin;
  documentName_ = layout_->documentName;
  title_ = layout_->title;
}

// Puts every section and control back to its stored state in place, so references that report code holds
// stay valid; attached sub-reports are released.
void Report::restoreLayout() {
  // State is assigned in place rather than rebuilt, so Section and Control references stay valid.
  // This assumes no section or control was added or removed since buildFromLayout.
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    Section& s = *sections_[i];
    const auto& stored = layout_->sections[i];
    s.s_ = stored.section;
    for (std::size_t j = 0; j < s.controls_.size(); ++j) {
      s.controls_[j]->s_ = stored.controls[j];
      s.controls_[j]->sub_.reset();
    }
  }
  restorePageProperties();
  fields_.clear();
  // Resetting defaultRows_ lets the default fetch supply its single row again on the next run.
  defaultRows_ = 0;
}

const std::string& Report::layoutName() const {
  return layout_->name;
}

void Report::setPrintWidth(Twips w) {
  // Written as !(w >= 0) so that a NaN fails the check as well as a negative value. The upper
  // bound is 1.0e7 twips.
  if (!(w >= 0) || w > 1.0e7) throw ReportError(errors::kInvalidValue, "Invalid print width");
  printWidth_ = w;
}

// The one range check shared by all four margin setters: 0 to 1.0e7 twips, and NaN is rejected.
static Twips checkedMargin(Twips v) {
  if (!(v >= 0) || v > 1.0e7) throw ReportError(errors::kInvalidValue, "Invalid margin");
  return v;
}
void Report::setLeftMargin(Twips v) {
  leftMargin_ = checkedMargin(v);
}
void Report::setRightMargin(Twips v) {
  rightMargin_ = checkedMargin(v);
}
void Report::setTopMargin(Twips v) {
  topMargin_ = checkedMargin(v);
}
void Report::setBottomMargin(Twips v) {
  bottomMargin_ = checkedMargin(v);
}

Section& Report::section(std::string_view name) {
  if (Section* s = findSection(name)) return *s;
  throw ReportError(errors::kNotFound, "No section named " + std::string(name));
}

// The first section in layout order whose name matches wins.
Section* Report::findSection(std::string_view name) {
  for (auto& s : sections_) {
    if (sameName(s->name(), name)) return s.get();
  }
  return nullptr;
}

Control& Report::control(std::string_view name) {
  if (Control* c = findControl(name)) return *c;
  throw ReportError(errors::kNotFound, "No control named " + std::string(name));
}

// Sections are searched in layout order, so when two sections hold controls of the same name, the
// earlier section's control is returned.
Control* Report::findControl(std::string_view name) {
  for (auto& s : sections_) {
    if (Control* c = s->findControl(name)) return c;
  }
  return nullptr;
}

// engine_ is set only while a run is in progress, so both queries return 0 outside a run.
int Report::pageNumber() const {
  return engine_ ? engine_->pageNumber() : 0;
}
Twips Report::pageHeaderHeight() const {
  return engine_ ? engine_->pageHeaderHeight() : 0;
}
bool Report::running() const {
  return engine_ != nullptr;
}

bool Report::setMember(std::string_view, const Value&) {
  return false;
}

void Report::ActiveReport_FetchData(bool& eof) {
  // The first call sees 0 and leaves eof false; the second sees 1 and sets eof, which gives
  // exactly one row.
  eof = defaultRows_++ > 0;
}

void Report::on(std::string_view section, SectionEvent event, std::function<void()> handler) {
  // Entries are appended, so registering twice for the same section and event keeps both handlers.
  // The section name is stored lowercased.
  handlers_->entries.push_back({lowerName(section), event, std::move(handler)});
}

// Outside a run there is no engine, and Restart and cancel do nothing.
void Report::Restart() {
  if (engine_) engine_->requestRestart();
}

void Report::cancel() {
  if (engine_) engine_->requestCancel();
}

RunResult Report::run() {
  // Guards against a nested run() from event code of this same object.
  if (engine_) throw ReportError(errors::kInvalidValue, "The report is already running");
  return Engine::runTop(*this);
}

bool Report::exportTo(ExportFormat format, const std::filesystem::path& file, std::string* error) {
  // An empty page list means no successful run has happened yet.
  if (document_.pages.empty()) {
    if (error) *error = "The report has no pages to export; run it first";
    return false;
  }
  return exportDocument(document_, format, file, error);
}

// ---- Canvas

Twips Canvas::width() const {
  return static_cast<Twips>(roundHalfEven(Engine::pageOf(*report_).width));
}
Twips Canvas::height() const {
  return static_cast<Twips>(roundHalfEven(Engine::pageOf(*report_).height));
}

void Canvas::drawLine(Twips x1, Twips y1, Twips x2, Twips y2) {
  LineItem l;
  l.x1 = x1;
  l.y1 = y1;
  l.x2 = x2;
  l.y2 = y2;
  // Colour and line width are copied when the item is created, so later setter calls do not change
  // items already drawn.
  l.color = foreColor_;
  l.width = lineWidth_;
  Engine::pageOf(*report_).items.emplace_back(l);
}

void Canvas::drawRect(Twips left, Twips top, Twips width, Twips height) {
  RectItem r;
  r.box = RectF{left, top, width, height};
  r.color = foreColor_;
  r.lineWidth = lineWidth_;
  r.fill = fillColor_;
  Engine::pageOf(*report_).items.emplace_back(r);
}

void Canvas::drawText(const std::string& text, Twips left, Twips top, Twips width, Twips height) {
  Engine::drawCanvasText(*report_, text, RectF{left, top, width, height}, font_, textColor_, textAlignment_);
}

// ---- Document

std::vector<const TextItem*> Document::texts(std::size_t page) const {
  std::vector<const TextItem*> out;
  // pages.at throws std::out_of_range for a page index past the end. The returned pointers stay
  // valid only while the document is unchanged.
  for (const Item& item : pages.at(page).items) {
    if (const auto* t = std::get_if<TextItem>(&item)) out.push_back(t);
  }
  return out;
}

}  // namespace platform::report
