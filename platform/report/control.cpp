// Report controls: their members as the reports set them, geometry, fonts and colours.
#include <cmath>

#include "platform/report/internal/names.h"
#include "platform/report/layout.h"
#include "platform/report/report.h"

namespace platform::report {

using namespace internal;

namespace {

// Names a report control can expose. Unknown is what memberOf gives for any other name; kindHas
// answers false for it, so get and set turn an unknown name into the no-such-member error through
// require.
enum class Member {
  Unknown,
  Name,
  Tag,
  Text,
  Caption,
  Left,
  Top,
  Width,
  Height,
  Visible,
  Font,
  FontName,
  FontSize,
  FontBold,
  FontItalic,
  FontUnderline,
  Alignment,
  ForeColor,
  BackColor,
  WordWrap,
  CanGrow,
  DataField,
  OutputFormat,
  X1,
  Y1,
  X2,
  Y2,
  LineWidth
};

// Maps a member name to its Member by comparing it with each of the 27 entries through sameName.
// The first match wins and no match gives Unknown. Font sub-members are single dotted names such
// as "font.size", not a lookup on the font.
Member memberOf(std::string_view name) {
  struct Entry {
    const char* name;
    Member member;
  };
  static constexpr Entry kMembers[] = {{"name", Member::Name},
                                       {"tag", Member::Tag},
                                       {"text", Member::Text},
                                       {"caption", Member::Caption},
                                       {"left", Member::Left},
                                       {"top", Member::Top},
                                       {"width", Member::Width},
                                       {"height", Member::Height},
                                       {"visible", Member::Visible},
                                       {"font", Member::Font},
                                       {"font.name", Member::FontName},
                                       {"font.size", Member::FontSize},
                                       {"font.bold", Member::FontBold},
                                       {"font.italic", Member::FontItalic},
                                       {"font.underline", Member::FontUnderline},
                                       {"alignment", Member::Alignment},
                                       {"forecolor", Member::ForeColor},
                                       {"backcolor", Member::BackColor},
                                       {"wordwrap", Member::WordWrap},
                                       {"cangrow", Member::CanGrow},
                                       {"datafield", Member::DataField},
                                       {"outputformat", Member::OutputFormat},
                                       {"x1", Member::X1},
                                       {"y1", Member::Y1},
                                       {"x2", Member::X2},
                                       {"y2", Member::Y2},
                                       {"linewidth", Member::LineWidth}};
  for (const Entry& e : kMembers) {
    if (sameName(name, e.name)) return e.member;
  }
  return Member::Unknown;
}

// Label and TextField are the text kinds: the only ones with font, alignment, word wrap and
// can-grow.
bool isText(ControlKind k) {
  return k == ControlKind::Label || k == ControlKind::TextField;
}
// Every kind except Line has a left/top/width/height box. A line is placed by its endpoints X1,
// Y1, X2, Y2 instead.
bool isBoxed(ControlKind k) {
  return k != ControlKind::Line;
}

// The table of which kind supports which member, used by get, set and has. The typed accessors
// below repeat these checks through isText, isBoxed or a kind test of their own, so the two need
// to be kept in agreement.
bool kindHas(ControlKind k, Member m) {
  switch (m) {
    case Member::Unknown:
      return false;
    case Member::Name:
    case Member::Tag:
    case Member::Visible:
      return true;
    // By name, a text field's text is reached only as Text and a label's only as Caption, though
    // both map to the same field (see kTextFields). The typed text() accepts either kind.
    case Member::Text:
    case Member::DataField:
    case Member::OutputFormat:
      return k == ControlKind::TextField;
    case Member::Caption:
      return k == ControlKind::Label;
    case Member::Left:
    case Member::Top:
    case Member::Width:
    case Member::Height:
      return isBoxed(k);
    case Member::Font:
    case Member::FontName:
    case Member::FontSize:
    case Member::FontBold:
    case Member::FontItalic:
    case Member::FontUnderline:
    case Member::Alignment:
    case Member::WordWrap:
    case Member::CanGrow:
      return isText(k);
    // Image and SubReport have neither colour. A Line has a fore colour but no back colour.
    case Member::ForeColor:
      return isText(k) || k == ControlKind::Line || k == ControlKind::Shape;
    case Member::BackColor:
      return isText(k) || k == ControlKind::Shape;
    case Member::LineWidth:
      return k == ControlKind::Line || k == ControlKind::Shape;
    case Member::X1:
    case Member::Y1:
    case Member::X2:
    case Member::Y2:
      return k == ControlKind::Line;
  }
  // Reached only when m holds a value outside the enumerators, since the switch names every one.
  return false;
}

// Rejects NaN, infinities and magnitudes above 1e7 before the cast, so the cast gets a bounded
// finite value. Negative positions pass.
Twips geometry(const Value& v) {
  double d = v.toNumber();
  if (!std::isfinite(d) || std::fabs(d) > 1.0e7)
    throw ReportError(errors::kInvalidValue, "Invalid property value");
  return static_cast<Twips>(d);
}

// Written as !(in range) so that NaN, for which both comparisons are false, is rejected too. This
// accepts 0 to 16777215 (0xFFFFFF). For example, 16777216 throws kInvalidValue rather than
// wrapping.
Colour colourOf(const Value& v) {
  double d = v.toNumber();
  if (!(d >= 0 && d <= 0xFFFFFF)) throw ReportError(errors::kInvalidValue, "Invalid property value");
  return static_cast<Colour>(d);
}

// Same NaN-rejecting form. A size must be above 0 and at most 2048, and is stored unrounded, so
// 10.5 stays 10.5.
double fontSize(const Value& v) {
  double d = v.toNumber();
  if (!(d > 0 && d <= 2048)) throw ReportError(errors::kInvalidValue, "Invalid property value");
  return d;
}

// The members that hold a field of one type directly, so that get() and set() convert per type, not per
// member. Text and Caption are one field: a label's caption is its text.
template <typename Field>
struct MemberField {
  Member member;
  Field field;
};
// LineWidth is held as Twips here, so setting it by name goes through geometry() and obeys the
// same ±1e7 limit as positions.
constexpr MemberField<Twips ControlState::*> kGeometryFields[] = {
    {Member::Left, &ControlState::left},
    {Member::Top, &ControlState::top},
    {Member::Width, &ControlState::width},
    {Member::Height, &ControlState::height},
    {Member::X1, &ControlState::x1},
    {Member::Y1, &ControlState::y1},
    {Member::X2, &ControlState::x2},
    {Member::Y2, &ControlState::y2},
    {Member::LineWidth, &ControlState::lineWidth}};
// Set by name through Value::toBool, so any value toBool accepts becomes the flag.
constexpr MemberField<bool ControlState::*> kFlagFields[] = {{Member::Visible, &ControlState::visible},
                                                             {Member::WordWrap, &ControlState::wordWrap},
                                                             {Member::CanGrow, &ControlState::canGrow}};
constexpr MemberField<std::string ControlState::*> kTextFields[] = {
    {Member::Text, &ControlState::text},
    {Member::Caption, &ControlState::text},
    {Member::DataField, &ControlState::dataField},
    {Member::OutputFormat, &ControlState::outputFormat}};
// These members point into Font rather than ControlState, so get and set reach them through
// s_.font.
constexpr MemberField<bool Font::*> kFontFlagFields[] = {{Member::FontBold, &Font::bold},
                                                         {Member::FontItalic, &Font::italic},
                                                         {Member::FontUnderline, &Font::underline}};

// The field a table gives the member, or null when the member is not of the table's type.
template <typename Field, std::size_t N>
Field fieldOf(const MemberField<Field> (&table)[N], Member m) {
  // Returns the first entry for m. No member appears in more than one table, so the order in which
  // get and set try the tables does not change which field is used.
  for (const MemberField<Field>& entry : table) {
    if (entry.member == m) return entry.field;
  }
  return nullptr;
}

// Accepts exactly 0, 1 or 2. For example, 1.5 fails all three equalities and throws, and NaN is
// unequal to everything, so it throws too.
Alignment alignmentOf(const Value& v) {
  double a = v.toNumber();
  if (a != 0 && a != 1 && a != 2) throw ReportError(errors::kInvalidValue, "Invalid property value");
  return static_cast<Alignment>(static_cast<int>(a));
}

// The members left over once the typed fields are served: each checks or converts in its own way.
Value getOther(const ControlState& s, Member m) {
  // Called only after the four typed tables found nothing, so it covers Name, Tag, Font, the font
  // name and size, Alignment and the two colours.
  switch (m) {
    case Member::Name:
      return Value(s.name);
    case Member::Tag:
      return s.tag;
    case Member::Font:
      return Value(s.font);
    case Member::FontName:
      return Value(s.font.name);
    case Member::FontSize:
      return Value(s.font.size);
    case Member::Alignment:
      return Value(static_cast<int>(s.alignment));
    case Member::ForeColor:
      return Value(static_cast<double>(s.foreColor));
    case Member::BackColor:
      // An unset back colour comes back as an empty Value. setOther reads an empty Value the same
      // way, so the round trip keeps "no back colour".
      return s.backColor ? Value(static_cast<double>(*s.backColor)) : Value();
    // Not reached for any supported member, since kindHas rejects Unknown first and every other
    // member is served either by a table or by a case above.
    default:
      return {};
  }
}

// Name has no case because set refuses it before getting here. Each conversion runs before its
// assignment, so a throwing conversion leaves the field as it was.
void setOther(ControlState& s, Member m, const Value& v) {
  switch (m) {
    case Member::Tag:
      s.tag = v;
      break;
    case Member::Font:
      s.font = v.toFont();
      break;
    case Member::FontName:
      s.font.name = v.toString();
      break;
    case Member::FontSize:
      s.font.size = fontSize(v);
      break;
    case Member::Alignment:
      s.alignment = alignmentOf(v);
      break;
    case Member::ForeColor:
      s.foreColor = colourOf(v);
      break;
    // An empty Value clears the back colour. Anything else must pass colourOf's 0 to 0xFFFFFF
    // range.
    case Member::BackColor:
      if (v.isEmpty())
        s.backColor.reset();
      else
        s.backColor = colourOf(v);
      break;
    default:
      break;
  }
}

}  // namespace

bool Control::has(std::string_view member) const {
  return kindHas(s_.kind, memberOf(member));
}

// Throws kNoSuchMember naming the control and the member as the caller spelled it. For example,
// asking a control named Line1 for "Width" gives "...property or method: Line1.Width".
void Control::require(bool ok, std::string_view member) const {
  if (!ok) {
    throw ReportError(errors::kNoSuchMember, "Object doesn't support this property or method: " + s_.name +
                                                 "." + std::string(member));
  }
}

// require runs first, so an unknown name, or one this kind lacks, throws before any table is
// searched.
Value Control::get(std::string_view member) const {
  Member m = memberOf(member);
  require(kindHas(s_.kind, m), member);
  if (auto geometryMember = fieldOf(kGeometryFields, m)) return Value(s_.*geometryMember);
  if (auto flag = fieldOf(kFlagFields, m)) return Value(s_.*flag);
  if (auto text = fieldOf(kTextFields, m)) return Value(s_.*text);
  if (auto fontFlag = fieldOf(kFontFlagFields, m)) return Value(s_.font.*fontFlag);
  return getOther(s_, m);
}

// Name is refused here with the same no-such-member error as an unsupported member, which makes it
// read-only by name.
void Control::set(std::string_view member, const Value& v) {
  Member m = memberOf(member);
  require(kindHas(s_.kind, m) && m != Member::Name, member);
  if (auto geometryMember = fieldOf(kGeometryFields, m))
    s_.*geometryMember = geometry(v);
  else if (auto flag = fieldOf(kFlagFields, m))
    s_.*flag = v.toBool();
  else if (auto text = fieldOf(kTextFields, m))
    s_.*text = v.toString();
  else if (auto fontFlag = fieldOf(kFontFlagFields, m))
    s_.font.*fontFlag = v.toBool();
  else
    setOther(s_, m, v);
}

// Turns any exception, from require or from a conversion, into false. Because values are converted
// before being stored, a failed call leaves the control unchanged.
bool Control::trySet(std::string_view member, const Value& value) noexcept {
  try {
    set(member, value);
    return true;
  } catch (...) {
    return false;
  }
}

// Unlike get("Text"), this accepts labels as well as text fields.
const std::string& Control::text() const {
  require(isText(s_.kind), "Text");
  return s_.text;
}
void Control::setText(std::string text) {
  require(isText(s_.kind), "Text");
  s_.text = std::move(text);
}
const std::string& Control::dataField() const {
  require(s_.kind == ControlKind::TextField, "DataField");
  return s_.dataField;
}
void Control::setDataField(std::string field) {
  require(s_.kind == ControlKind::TextField, "DataField");
  s_.dataField = std::move(field);
}
const std::string& Control::outputFormat() const {
  require(s_.kind == ControlKind::TextField, "OutputFormat");
  return s_.outputFormat;
}
void Control::setOutputFormat(std::string format) {
  require(s_.kind == ControlKind::TextField, "OutputFormat");
  s_.outputFormat = std::move(format);
}

// The box accessors below accept every kind but Line.
Twips Control::left() const {
  require(isBoxed(s_.kind), "Left");
  return s_.left;
}
Twips Control::top() const {
  require(isBoxed(s_.kind), "Top");
  return s_.top;
}
Twips Control::width() const {
  require(isBoxed(s_.kind), "Width");
  return s_.width;
}
Twips Control::height() const {
  require(isBoxed(s_.kind), "Height");
  return s_.height;
}
void Control::setLeft(Twips v) {
  require(isBoxed(s_.kind), "Left");
  s_.left = v;
}
void Control::setTop(Twips v) {
  require(isBoxed(s_.kind), "Top");
  s_.top = v;
}
void Control::setWidth(Twips v) {
  require(isBoxed(s_.kind), "Width");
  s_.width = v;
}
void Control::setHeight(Twips v) {
  require(isBoxed(s_.kind), "Height");
  s_.height = v;
}
// Endpoint accessors exist only on Line controls.
Twips Control::x1() const {
  require(s_.kind == ControlKind::Line, "X1");
  return s_.x1;
}
Twips Control::y1() const {
  require(s_.kind == ControlKind::Line, "Y1");
  return s_.y1;
}
Twips Control::x2() const {
  require(s_.kind == ControlKind::Line, "X2");
  return s_.x2;
}
Twips Control::y2() const {
  require(s_.kind == ControlKind::Line, "Y2");
  return s_.y2;
}
void Control::setX1(Twips v) {
  require(s_.kind == ControlKind::Line, "X1");
  s_.x1 = v;
}
void Control::setY1(Twips v) {
  require(s_.kind == ControlKind::Line, "Y1");
  s_.y1 = v;
}
void Control::setX2(Twips v) {
  require(s_.kind == ControlKind::Line, "X2");
  s_.x2 = v;
}
void Control::setY2(Twips v) {
  require(s_.kind == ControlKind::Line, "Y2");
  s_.y2 = v;
}

// This returns a mutable reference, so a size written through it skips the 0 to 2048 check that
// set("Font.Size") applies.
Font& Control::font() {
  require(isText(s_.kind), "Font");
  return s_.font;
}
const Font& Control::font() const {
  require(isText(s_.kind), "Font");
  return s_.font;
}
Alignment Control::alignment() const {
  require(isText(s_.kind), "Alignment");
  return s_.alignment;
}
// Checks the numeric code because an Alignment can hold any int cast into it. For example,
// static_cast<Alignment>(3) throws here.
void Control::setAlignment(Alignment a) {
  require(isText(s_.kind), "Alignment");
  int code = static_cast<int>(a);
  if (code < 0 || code > 2) throw ReportError(errors::kInvalidValue, "Invalid property value");
  s_.alignment = a;
}
Colour Control::foreColor() const {
  require(has("ForeColor"), "ForeColor");
  return s_.foreColor;
}
// Keeps only the low 24 bits instead of throwing. For example, 0x1FF0000 is stored as 0xFF0000,
// where set("ForeColor") would reject it.
void Control::setForeColor(Colour c) {
  require(has("ForeColor"), "ForeColor");
  s_.foreColor = c & 0xFFFFFF;
}
std::optional<Colour> Control::backColor() const {
  require(has("BackColor"), "BackColor");
  return s_.backColor;
}
// Stores the value as given. std::nullopt means no back colour, the same state an empty Value
// gives through set.
void Control::setBackColor(std::optional<Colour> c) {
  require(has("BackColor"), "BackColor");
  s_.backColor = c;
}
bool Control::wordWrap() const {
  require(isText(s_.kind), "WordWrap");
  return s_.wordWrap;
}
void Control::setWordWrap(bool on) {
  require(isText(s_.kind), "WordWrap");
  s_.wordWrap = on;
}
bool Control::canGrow() const {
  require(isText(s_.kind), "CanGrow");
  return s_.canGrow;
}
void Control::setCanGrow(bool on) {
  require(isText(s_.kind), "CanGrow");
  s_.canGrow = on;
}

// Hands back a shared reference to the stored image, not a copy.
std::shared_ptr<const QImage> Control::picture() const {
  require(s_.kind == ControlKind::Image, "Picture");
  return s_.picture;
}
void Control::setPicture(std::shared_ptr<const QImage> picture) {
  require(s_.kind == ControlKind::Image, "Picture");
  s_.picture = std::move(picture);
}

// The pointer is owned by sub_ and stays valid while that sub-report stays set. It is null when
// none is set.
Report* Control::subReport() const {
  require(s_.kind == ControlKind::SubReport, "Report");
  return sub_.get();
}
// Null is allowed and clears the sub-report. Otherwise the new report is compared with the report
// that owns this control's section.
void Control::setSubReport(std::shared_ptr<Report> report) {
  require(s_.kind == ControlKind::SubReport, "Report");
  if (report && report.get() == &section_->report()) {
    throw ReportError(errors::kInvalidValue, "A report cannot be its own sub-report");
  }
  sub_ = std::move(report);
}

// Like findControl, but a missing name throws kNotFound naming the control and the section.
Control& Section::control(std::string_view name) {
  if (Control* c = findControl(name)) return *c;
  throw ReportError(errors::kNotFound, "No control named " + std::string(name) + " in section " + s_.name);
}

// Searches controls_ in their stored order and returns the first whose name matches by sameName,
// or null when none does.
Control* Section::findControl(std::string_view name) {
  for (auto& c : controls_) {
    if (sameName(c->name(), name)) return c.get();
  }
  return nullptr;
}

}  // namespace platform::report
