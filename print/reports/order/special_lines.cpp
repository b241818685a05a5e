// Special order lines (any type but 0): text lines, headings, coloured part-style lines and group sub-totals.

#include "platform/text/text.h"
#include "print/core/module_state.h"
#include "print/printfile/print_text.h"
#include "print/reports/order/order_report.h"

namespace talvik {

using platform::report::Colour;
using platform::report::Control;

namespace {

// The colours the special lines pick by line type; the franchise 32 variants use blue and green
// where the plain order lines use dark blue, red and green.
constexpr Colour kBlack = 0;
constexpr Colour kRed = 255;
constexpr Colour kGreen = 0x8000;
constexpr Colour kDarkBlue = 0xC00000;
constexpr Colour kBlue = 0xFF0000;

// Where the special lines place their text: sub-totals and part-style lines start this far right of the
// quantity column (twips); a sub-total shows kSubTotalChars characters of its description for every
// kSubTotalSpan twips of its width; a dashed rule is this many dashes long.
constexpr platform::report::Twips kIndentPastQuantity = 300;
// Worked example: a sub-total description column 2850 twips wide shows 2850 * 80 / 5700 = 40
// characters, counted from the end of the description.
constexpr long long kSubTotalChars = 80;
constexpr double kSubTotalSpan = 5700.0;
constexpr std::size_t kRuleDashes = 132;

// Each formatter calls this before setting the one style it wants, so bold, italic or underline
// set for an earlier line does not carry into this one.
void plain(Control& c) {
  c.font().bold = false;
  c.font().italic = false;
  c.font().underline = false;
}

// Only visibility and colour change here; font styles are left to the caller.
void show(Control& c, Colour colour) {
  c.setVisible(true);
  c.setForeColor(colour);
}

// Unlike show, this leaves visibility alone: the callers decide separately whether a price column
// prints.
void priceStyle(Control& c, Colour colour) {
  c.setForeColor(colour);
  c.font().bold = false;
}

// The last n characters (not bytes) of a UTF-8 text.
std::string lastChars(const std::string& s, long long n) {
  // Worked example: "Brake kit" (9 characters) with n = 3 has firstCodePoints give "Brake " (6),
  // and substr from there gives "kit". Counting code points keeps a multi-byte character whole.
  if (n <= 0) return {};
  const std::size_t total = platform::text::countCodePoints(s);
  if (static_cast<unsigned long long>(n) >= total) return s;
  return s.substr(platform::text::firstCodePoints(s, total - static_cast<std::size_t>(n)).size());
}

// A text read as a Boolean: a non-zero number or the word True. Anything else is False.
bool truthOf(const std::string& text) {
  // Worked examples: "1" and "0.5" give true, "0" gives false, " true " matches after trimming and
  // ignoring case, and "yes" gives false.
  if (auto n = parseNumber(text)) return *n != 0;
  return platform::text::equalsIgnoreCase(trimBlanks(text), "True");
}

}  // namespace

// The cut applies only at the Japan location. Worked example: "1,234.50" with "." as the decimal
// point prints as "1,234".
void OrderReport::setAmount(Control& c, const std::string& text, bool cut) {
  c.setText(cut && japanLocation_ ? order::japanCut(text) : text);
}

// Each formatter calls this first. It puts fldInMenu over the quantity column, reaching to the
// right edge of the unit-price heading, so a text line can span the priced columns. It also resets
// the description to its laid-out left and width, widened by the stored vehicle width in the
// quotation.
void OrderReport::prepareInMenu() {
  Control &m = control("fldInMenu"), &qty = control("fldQty"), &unitHead = control("lblUnitPrice");
  // A width one special line gave the description is its own; every line starts from the laid-out one.
  Control& desc = control("fldDescription");
  desc.setLeft(descLeft_);
  desc.setWidth(quotation_ ? descWidth_ + store_.width(control("fldVehicle")) : descWidth_);
  m.setVisible(true);
  m.setLeft(qty.left());
  m.setTop(qty.top());
  m.setHeight(qty.height());
  m.setWidth(unitHead.left() + unitHead.width() - leftMargin());
  m.setWordWrap(true);
  m.setForeColor(kBlack);
  plain(m);
  m.setAlignment(platform::report::Alignment::Left);
}

// Closes a group. The group sum prints in the extended-price column. Then the sum and inGroup are
// cleared, so the lines that follow add nothing to a group until one starts again. With a dashed
// rule, the rule fills fldInMenu and the description moves to the vehicle column; without one, the
// description stays in fldInMenu and the vehicle column shows the category.
void OrderReport::groupSubTotalLine(Colour colour, bool dashedRule) {
  Control &m = control("fldInMenu"), &veh = control("fldVehicle"), &ext = control("fldExtPrice");
  m.setForeColor(colour);
  m.setLeft(control("fldQty").left() + kIndentPastQuantity);
  m.setWidth(control("lblVehicle").left() - m.left());
  m.setAlignment(platform::report::Alignment::Right);
  plain(m);
  m.font().bold = true;
  m.setWordWrap(false);
  // The width is rounded before scaling, then the character count is rounded half-even; see
  // kSubTotalChars for a worked example.
  const long long n = platform::report::roundHalfEven(platform::report::roundHalfEven(m.width()) *
                                                      kSubTotalChars / kSubTotalSpan);
  show(veh, colour);
  veh.font().bold = true;
  veh.setAlignment(platform::report::Alignment::Right);
  // The vehicle column is stretched to the right edge of the VAT heading in the quotation and of
  // the unit-price heading in the order, so the right-aligned text lands next to the amount.
  Control& reach = quotation_ ? control("lblVAT") : control("lblUnitPrice");
  veh.setWidth(reach.left() + reach.width() - veh.left());
  if (dashedRule) {
    m.setText(std::string(kRuleDashes, '-'));
    veh.setText(lastChars(rs_.fDescription, n));
  } else {
    m.setText(lastChars(rs_.fDescription, n));
    veh.setText(rs_.fCat);
  }
  show(ext, colour);
  ext.font().bold = true;
  // Only the plain sub-total (no dashed rule) gets the Japan cut.
  setAmount(ext, order::standardText(totals_.group), !dashedRule);
  if (quotation_) {
    control("fldReduction").setVisible(false);
    control("fldVAT").setVisible(false);
  }
  // The group sum must be read into the text above before it is cleared here.
  totals_.group = {};
  totals_.inGroup = false;
}

// The type is matched as text. A type not listed keeps only the layout from prepareInMenu.
void OrderReport::FormatSpecialLine(const std::string& type) {
  prepareInMenu();
  Control &m = control("fldInMenu"), &ext = control("fldExtPrice"), &unit = control("fldUnitPrice");
  // Level 5 (kNoPricingLevel) means no pricing: levelPriceInto then leaves the price control
  // untouched and hidden state unchanged.
  const bool priced = SelectedPriceLevel != order::kNoPricingLevel;
  auto levelPriceInto = [&](Control& c) {
    if (!priced) return;
    setAmount(c, order::standardText(levelPrice(), "price", lineNumber_), true);
    c.setVisible(true);
  };
  if (type == "-100" || type == "-150") {
    m.font().italic = true;
    m.font().underline = false;
    m.setForeColor(kRed);
  } else if (type == "-200") {
    m.font().italic = false;
    m.font().underline = true;
    m.setForeColor(kDarkBlue);
  } else if (type == "-300") {
    m.setLeft(control("fldQty").left() + kIndentPastQuantity);
    m.setForeColor(kGreen);
    // Only a -300 line whose part number is exactly "0" gets text and a price. Its suffix is the
    // vehicle at level 1, or at level 0 when the quantity reads true; otherwise it is the
    // category. A bound "Description" field is preferred over the record's text.
    if (rs_.fFinisCode == "0") {
      const bool vehicleSuffix = SelectedPriceLevel == 1 || (SelectedPriceLevel == 0 && truthOf(rs_.fQty));
      const platform::report::Value* d = fields().find("Description");
      m.setText(trimmed(d ? d->toString() : rs_.fDescription) + (vehicleSuffix ? rs_.fVehicle : rs_.fCat));
      priceStyle(ext, kBlack);
      levelPriceInto(ext);
    }
  } else if (type == "-500") {
    m.setLeft(control("fldQty").left() + kIndentPastQuantity);
    m.setForeColor(kGreen);
    m.setText(trimmed(rs_.fDescription));
    // A -500 line is priced only when its part number reads true.
    if (truthOf(rs_.fFinisCode)) {
      priceStyle(ext, kBlack);
      levelPriceInto(ext);
    }
  } else if (type == "-600" || type == "-700" || type == "-800") {
    Control& qty = control("fldQty");
    qty.setVisible(true);
    // The quantity is reformatted from its own text. A blank text becomes a zero amount.
    qty.setText(order::standardText(qty.text(), "quantity", lineNumber_));
    for (const char* n : {"fldDescription", "fldVehicle"}) control(n).setVisible(true);
    // With part numbers hidden the description starts in the part-number column: a part number would print
    // over it.
    control("fldFinisCode").setVisible(!HidePartNumbers);
    control("fldCAT").setVisible(displayCat_);
    m.setVisible(false);
    // The preference shows or hides the unit-price column. When priced and hidePricing_ is set,
    // both price columns are hidden, overriding it.
    unit.setVisible(prefs_.ShowUnitPrice() != 0);
    priceStyle(unit, kBlack);
    bool pricesHidden = false;
    if (priced) {
      setAmount(unit, order::standardText(levelPrice(), "price", lineNumber_), true);
      if (hidePricing_) {
        unit.setVisible(false);
        ext.setVisible(false);
        pricesHidden = true;
      }
    }
    if (!pricesHidden) ext.setVisible(true);
    priceStyle(ext, kBlack);
    // The product is computed from the unit column's text even when the columns are hidden. Worked
    // example: unit "12.50" and quantity "4" give 50.00.
    order::Currency product = order::amountOf(unit.text(), "unit price", lineNumber_) *
                              order::amountOf(rs_.fQty, "quantity", lineNumber_);
    setAmount(ext, order::standardText(product), true);
    Control& veh = control("fldVehicle");
    priceStyle(veh, kBlack);
    veh.setAlignment(platform::report::Alignment::Left);
    // This restores the stored layout width, undoing any widening a sub-total line gave the
    // vehicle column.
    veh.setWidth(store_.width(veh));
  } else if (type == "-1000") {
    groupSubTotalLine(kDarkBlue, false);
  }
}

// These are the franchise 32 order lines. -100 is a red heading whose description reaches the
// extended-price column. -300 and -301 are blue part-style lines, -400 is green, and -1000 is a
// blue sub-total with a dashed rule.
void OrderReport::FormatSpecialLine32(const std::string& type) {
  prepareInMenu();
  Control &m = control("fldInMenu"), &ext = control("fldExtPrice"), &unit = control("fldUnitPrice");
  Control &desc = control("fldDescription"), &part = control("fldFinisCode"), &veh = control("fldVehicle");
  const bool priced = SelectedPriceLevel != order::kNoPricingLevel;
  if (type == "-100") {
    m.setVisible(false);
    desc.setVisible(true);
    desc.setWidth(ext.left() - desc.left());
    plain(desc);
    desc.setForeColor(kRed);
    show(part, kRed);
    part.setVisible(!HidePartNumbers);
  } else if (type == "-300" || type == "-301" || type == "-400") {
    const Colour colour = type == "-400" ? kGreen : kBlue;
    for (Control* c : {&control("fldQty"), &desc, &part}) show(*c, colour);
    part.setVisible(!HidePartNumbers);
    m.setVisible(false);
    control("fldCAT").setVisible(displayCat_);
    control("fldCAT").setForeColor(colour);
    unit.setVisible(prefs_.ShowUnitPrice() != 0);
    priceStyle(unit, colour);
    if (priced) unit.setText(order::standardText(levelPrice(), "price", lineNumber_));
    ext.setVisible(true);
    priceStyle(ext, colour);
    // Blue lines show the single level price as their amount and the level's tax rate in the
    // vehicle column. Green lines multiply unit price by quantity.
    if (colour == kBlue) {
      if (priced) ext.setText(unit.text());
      show(veh, colour);
      veh.setText(rs_.GetTaxRates(order::levelKey(SelectedPriceLevel)));
    } else {
      order::Currency product = order::amountOf(unit.text(), "unit price", lineNumber_) *
                                order::amountOf(rs_.fQty, "quantity", lineNumber_);
      ext.setText(order::standardText(product));
      show(veh, colour);
    }
    veh.font().bold = false;
    veh.setAlignment(platform::report::Alignment::Left);
    veh.setWidth(store_.width(veh));
  } else if (type == "-1000") {
    groupSubTotalLine(kBlue, true);
  }
}

// These are the quotation lines of franchise 32. Part numbers follow the HidePartNo preference
// here, not HidePartNumbers, and the reduction and VAT columns print only outside DMS.
void OrderReport::QuoteSpecialLine32(const std::string& type) {
  prepareInMenu();
  Control &m = control("fldInMenu"), &ext = control("fldExtPrice"), &unit = control("fldUnitPrice");
  Control &desc = control("fldDescription"), &part = control("fldFinisCode"), &veh = control("fldVehicle");
  const bool priced = SelectedPriceLevel != order::kNoPricingLevel;
  const bool showPart = prefs_.HidePartNo() == 0;
  const std::string key = order::levelKey(SelectedPriceLevel);
  auto quoteColumns = [&](Colour colour) {
    for (auto [name, value] : {std::pair{"fldReduction", &rs_.fReduction}, std::pair{"fldVAT", &rs_.fVAT}}) {
      Control& c = control(name);
      c.setVisible(!dms_);
      priceStyle(c, colour);
      c.setText(*value);
    }
    control("fldSOH").setText(rs_.fSOH);
  };
  if (type == "-100") {
    m.setVisible(false);
    desc.setVisible(true);
    desc.setWidth(veh.left() - desc.left());
    plain(desc);
    desc.setForeColor(kRed);
    part.setVisible(showPart);
    part.setForeColor(kRed);
    control("fldReduction").setVisible(false);
    control("fldVAT").setVisible(false);
  } else if (type == "-300" || type == "-301" || type == "-400" || type == "-600" || type == "-601") {
    const bool blue = type == "-300" || type == "-301";
    const Colour colour = blue ? kBlue : kGreen;
    show(control("fldQty"), colour);
    show(desc, colour);
    if (blue) desc.setWidth(veh.left() - desc.left());
    part.setVisible(showPart);
    part.setForeColor(colour);
    m.setVisible(false);
    control("fldCAT").setVisible(displayCat_);
    control("fldCAT").setForeColor(colour);
    if (blue) quoteColumns(colour);
    unit.setVisible(prefs_.ShowUnitPrice() != 0);
    priceStyle(unit, colour);
    ext.setVisible(true);
    priceStyle(ext, colour);
    if (blue) {
      // Per the quotation's print file, the level price is the line's amount. A blue line puts it
      // straight in the extended column; a green line routes it through the unit column first.
      if (priced) ext.setText(order::standardText(levelPrice(), "price", lineNumber_));
    } else {
      if (priced) unit.setText(order::standardText(levelPrice(), "price", lineNumber_));
      ext.setText(order::standardText(order::amountOf(unit.text(), "price", lineNumber_)));
    }
    // This must come after the extended amount is read from the unit column: the unit column is
    // then overwritten with the euro price, which the quotation uses as the unit price.
    unit.setText(order::standardText(rs_.GetEuroPrice(key), "euro price", lineNumber_));
    veh.setVisible(false);
    priceStyle(veh, colour);
    veh.setAlignment(platform::report::Alignment::Left);
    veh.setWidth(store_.width(veh));
    if (!blue) quoteColumns(colour);
  } else if (type == "-1000") {
    // Same closing as the order's franchise 32 sub-total. Its amount gets no Japan cut because of
    // the dashed rule.
    groupSubTotalLine(kBlue, true);
  }
}

}  // namespace talvik
