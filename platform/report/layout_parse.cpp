// Reading the embedded report layouts: sections, controls, boxes and fonts.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <mutex>

#include "platform/report/internal/names.h"
#include "platform/report/layout.h"

namespace platform::report {

using namespace internal;

namespace {

// Every layout error ends here. It throws ReportError kBadLayout with "Layout <origin>: <why>".
// Because it never returns, the kind and alignment lookups below can end on a call to it with no
// return value.
[[noreturn]] void fail(const std::string& origin, const std::string& why) {
  throw ReportError(errors::kBadLayout, "Layout " + origin + ": " + why);
}

// A missing or non-string JSON value reads as the empty string. The empty-name checks and the
// "unknown kind" failures rely on that.
std::string str(const QJsonValue& v) {
  return v.toString().toStdString();
}

// Only a JSON number is accepted. A quoted "1440" fails with the key's name in the message.
Twips number(const QJsonValue& v, const std::string& origin, const char* what) {
  if (!v.isDouble()) fail(origin, std::string(what) + " is not a number");
  return static_cast<Twips>(v.toDouble());
}

// Fills the n targets in array order, so "rect": [0, 0, 1440, 240] gives left 0, top 0, width 1440
// and height 240. An absent key reads as an empty array and fails the size check. Callers that
// allow the key to be absent check contains() first.
void readBox(const QJsonObject& o, const char* key, int n, Twips* out[], const std::string& origin) {
  QJsonArray a = o.value(key).toArray();
  if (a.size() != n) fail(origin, std::string(key) + " needs " + std::to_string(n) + " numbers");
  for (int i = 0; i < n; ++i) *out[i] = number(a[i], origin, key);
}

Font readFont(const QJsonValue& v, Font base, const std::string& origin) {
  if (v.isUndefined()) return base;
  if (!v.isObject()) fail(origin, "font is not an object");
  QJsonObject f = v.toObject();
  if (f.contains("name")) base.name = str(f.value("name"));
  if (f.contains("size")) {
    base.size = f.value("size").toDouble();
    if (!(base.size > 0)) fail(origin, "font size must be positive");
  }
  if (f.contains("bold")) base.bold = f.value("bold").toBool();
  if (f.contains("italic")) base.italic = f.value("italic").toBool();
  if (f.contains("underline")) base.underline = f.value("underline").toBool();
  return base;
}

// Matched without case, so "PageHeader" and "pageheader" are the same. A missing kind reads as ""
// and fails, because no entry is empty.
SectionKind sectionKind(const std::string& s, const std::string& origin) {
  static const std::pair<const char*, SectionKind> kinds[] = {
      {"reportheader", SectionKind::ReportHeader}, {"pageheader", SectionKind::PageHeader},
      {"groupheader", SectionKind::GroupHeader},   {"detail", SectionKind::Detail},
      {"groupfooter", SectionKind::GroupFooter},   {"pagefooter", SectionKind::PageFooter},
      {"reportfooter", SectionKind::ReportFooter}};
  for (const auto& [name, kind] : kinds) {
    if (sameName(s, name)) return kind;
  }
  fail(origin, "unknown section kind \"" + s + "\"");
}

// Both "field" and "textfield" give a text field.
ControlKind controlKind(const std::string& s, const std::string& origin) {
  static const std::pair<const char*, ControlKind> kinds[] = {
      {"label", ControlKind::Label},         {"field", ControlKind::TextField},
      {"textfield", ControlKind::TextField}, {"line", ControlKind::Line},
      {"shape", ControlKind::Shape},         {"image", ControlKind::Image},
      {"subreport", ControlKind::SubReport}};
  for (const auto& [name, kind] : kinds) {
    if (sameName(s, name)) return kind;
  }
  fail(origin, "unknown control kind \"" + s + "\"");
}

// A number must be the whole number 0, 1 or 2. toInt(-1) returns -1 for 1.5, so that fails too. A
// string is lower-cased first, so "Centre" is accepted.
Alignment alignment(const QJsonValue& v, const std::string& origin) {
  if (v.isDouble()) {
    int a = v.toInt(-1);
    if (a < 0 || a > 2) fail(origin, "alignment must be 0, 1 or 2");
    return static_cast<Alignment>(a);
  }
  std::string s = lowerName(str(v));
  if (s == "left") return Alignment::Left;
  if (s == "right") return Alignment::Right;
  if (s == "center" || s == "centre") return Alignment::Center;
  fail(origin, "unknown alignment \"" + s + "\"");
}

// The range is 0 to 0xFFFFFF (16777215). A string such as "#FF0000" fails on isDouble.
Colour colour(const QJsonValue& v, const std::string& origin) {
  double d = v.toDouble(-1);
  if (!v.isDouble() || d < 0 || d > 0xFFFFFF) fail(origin, "colour must be a number 0 to 0xFFFFFF");
  return static_cast<Colour>(d);
}

// The name is checked before anything else so that every later message can name the control
// through `where`. A line's "line" box of x1, y1, x2, y2 is required. Any other kind may leave out
// "rect" and keep zero geometry.
ControlState readControl(const QJsonObject& o, const Font& reportFont, const std::string& origin) {
  ControlState c;
  c.name = str(o.value("name"));
  if (c.name.empty()) fail(origin, "a control has no name");
  std::string where = origin + " control " + c.name;
  c.kind = controlKind(str(o.value("kind")), where);
  if (c.kind == ControlKind::Line) {
    Twips* out[] = {&c.x1, &c.y1, &c.x2, &c.y2};
    readBox(o, "line", 4, out, where);
  } else if (o.contains("rect")) {
    Twips* out[] = {&c.left, &c.top, &c.width, &c.height};
    readBox(o, "rect", 4, out, where);
  }
  QJsonValue tag = o.value("tag");
  // Only a number or a string becomes the tag; anything else leaves it empty.
  if (tag.isDouble())
    c.tag = Value(tag.toDouble());
  else if (tag.isString())
    c.tag = Value(str(tag));
  c.text = str(o.value("text"));
  c.dataField = str(o.value("dataField"));
  c.outputFormat = str(o.value("format"));
  std::string summary = lowerName(str(o.value("summary")));
  // Lower-cased first, so "PageCount" works. An absent summary leaves None, and any other text
  // fails.
  if (summary == "pagenumber")
    c.summary = Summary::PageNumber;
  else if (summary == "pagecount")
    c.summary = Summary::PageCount;
  else if (!summary.empty())
    fail(where, "unknown summary \"" + summary + "\"");
  c.font = readFont(o.value("font"), reportFont, where);
  if (o.contains("align")) c.alignment = alignment(o.value("align"), where);
  if (o.contains("foreColor")) c.foreColor = colour(o.value("foreColor"), where);
  if (o.contains("backColor")) c.backColor = colour(o.value("backColor"), where);
  if (o.contains("lineWidth")) c.lineWidth = number(o.value("lineWidth"), where, "lineWidth");
  // The defaults when the key is absent: visible, word wrap on, no growth.
  c.visible = o.value("visible").toBool(true);
  c.wordWrap = o.value("wordWrap").toBool(true);
  c.canGrow = o.value("canGrow").toBool(false);
  // Only a text field can be an amount. "amount": true on a label is ignored.
  c.amount = c.kind == ControlKind::TextField && o.value("amount").toBool(false);
  return c;
}

}  // namespace

// Any failure throws and nothing is returned. A JSON syntax error is reported with Qt's message
// and its byte offset. Without "name", the layout takes the origin as its name.
std::shared_ptr<const LayoutDefinition> LayoutDefinition::parse(std::string_view text,
                                                                std::string_view originView) {
  std::string origin(originView);
  QJsonParseError err{};
  QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &err);
  if (err.error != QJsonParseError::NoError) {
    fail(origin, err.errorString().toStdString() + " at offset " + std::to_string(err.offset));
  }
  if (!doc.isObject()) fail(origin, "the top level is not an object");
  QJsonObject root = doc.object();
  auto def = std::make_shared<LayoutDefinition>();
  def->name = root.contains("name") ? str(root.value("name")) : origin;
  def->printWidth = root.contains("printWidth") ? number(root.value("printWidth"), origin, "printWidth") : 0;
  // Margins are read in the order left, right, top, bottom. When the key is absent, each keeps its
  // default of 1440.
  if (root.contains("margins")) {
    Twips* out[] = {&def->leftMargin, &def->rightMargin, &def->topMargin, &def->bottomMargin};
    readBox(root, "margins", 4, out, origin);
  }
  def->documentName = str(root.value("documentName"));
  def->title = str(root.value("title"));
  def->caption = str(root.value("caption"));
  Font reportFont = readFont(root.value("font"), Font{}, origin);
  for (const QJsonValue& sv : root.value("sections").toArray()) {
    // A section entry that is not an object reads as an empty object, then fails for having no
    // name.
    QJsonObject so = sv.toObject();
    StoredSection stored;
    SectionState& s = stored.section;
    s.name = str(so.value("name"));
    if (s.name.empty()) fail(origin, "a section has no name");
    std::string where = origin + " section " + s.name;
    s.kind = sectionKind(str(so.value("kind")), where);
    s.height = so.contains("height") ? number(so.value("height"), where, "height") : 0;
    if (s.height < 0) fail(where, "negative height");
    s.visible = so.value("visible").toBool(true);
    s.groupKey = str(so.value("groupKey"));
    s.repeatOnEachPage = so.value("repeat").toBool(false);
    // Absent or "none" keeps NewPage::None. Case is ignored, so "BeforeAfter" is accepted.
    std::string np = lowerName(str(so.value("newPage")));
    if (np == "before")
      s.newPage = NewPage::Before;
    else if (np == "after")
      s.newPage = NewPage::After;
    else if (np == "beforeafter")
      s.newPage = NewPage::BeforeAfter;
    else if (!np.empty() && np != "none")
      fail(where, "unknown newPage \"" + np + "\"");
    for (const QJsonValue& cv : so.value("controls").toArray()) {
      stored.controls.push_back(readControl(cv.toObject(), reportFont, where));
    }
    def->sections.push_back(std::move(stored));
  }
  // Pairs are compared without case, so "Detail" and "detail" are rejected as duplicates. Control
  // names are not checked here.
  for (std::size_t i = 0; i < def->sections.size(); ++i) {
    for (std::size_t j = i + 1; j < def->sections.size(); ++j) {
      if (sameName(def->sections[i].section.name, def->sections[j].section.name)) {
        fail(origin, "two sections named " + def->sections[i].section.name);
      }
    }
  }
  return def;
}

// The cache is keyed by the embedded name, and the parse runs under the lock. Concurrent first
// uses therefore parse once, and all of them get the same shared definition. A parse that throws
// stores nothing, so a later call tries again.
std::shared_ptr<const LayoutDefinition> loadLayout(const EmbeddedLayout& layout) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const LayoutDefinition>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(layout.name);
  if (it != cache.end()) return it->second;
  auto def = LayoutDefinition::parse(
      std::string_view(reinterpret_cast<const char*>(layout.data), layout.size), layout.name);
  cache.emplace(layout.name, def);
  return def;
}

}  // namespace platform::report
