// The detail line of the order printouts: part lines priced at the selected level, dispatch of special lines,
// and the line amounts that feed the totals.

#include "print/core/module_state.h"
#include "print/printfile/file_processor.h"
#include "print/reports/order/order_report.h"

namespace talvik {

using platform::report::Control;

namespace {

void plainBlack(Control& c) {
  c.setForeColor(0);
  c.font().bold = false;
}

}  // namespace

std::string OrderReport::levelPrice() const {
  const std::string key = order::levelKey(SelectedPriceLevel);
  return euro_ ? rs_.GetEuroPrice(key) : rs_.GetPrice(key);
}

void OrderReport::Detail_Format() {
  if (rs_.eof()) return;
  ++lineNumber_;
  pending_ = {};
  const int type = order::lineTypeOf(rs_.fType, lineNumber_);
  if (type != 0) {
    for (const char* n :
         {"fldQty", "fldDescription", "fldVehicle", "fldCAT", "fldFinisCode", "fldUnitPrice", "fldExtPrice"})
      control(n).setVisible(false);
    totals_.inGroup = true;
    if (quotation_) {
      QuoteSpecialLine32(rs_.fType);
    } else if (franchise32_) {
      FormatSpecialLine32(rs_.fType);
    } else {
      FormatSpecialLine(rs_.fType);
    }
  } else {
    formatPartLine();
  }
  if (SelectedPriceLevel == order::kNoPricingLevel) {
    control("fldUnitPrice").setVisible(false);
    control("fldExtPrice").setVisible(false);
  }
  pending_ = order::lineAmounts(rs_, type, SelectedPriceLevel, quotation_, lineNumber_);
  totals_.addToGroup(pending_, euro_);
  rs_.MoveNext();
}

// The line lands on its page now: only here does it join that page's sums.
void OrderReport::Detail_BeforePrint() {
  totals_.addPlaced(pending_);
  pending_ = {};
}

// The columns a part line shows alike in an order and a quotation, priced at the selected level.
void OrderReport::formatPartLine() {
  Control &qty = control("fldQty"), &desc = control("fldDescription"), &part = control("fldFinisCode");
  Control &veh = control("fldVehicle"), &cat = control("fldCAT"), &unit = control("fldUnitPrice");
  qty.setVisible(true);
  qty.setForeColor(0);
  desc.setVisible(true);
  desc.setForeColor(0);
  part.setForeColor(0);
  control("fldInMenu").setVisible(false);
  cat.setVisible(displayCat_);
  cat.setForeColor(0);
  unit.setVisible(prefs_.ShowUnitPrice() != 0);
  plainBlack(unit);
  if (SelectedPriceLevel != order::kNoPricingLevel)
    unit.setText(order::standardText(levelPrice(), "price", lineNumber_));
  Control& ext = control("fldExtPrice");
  ext.setVisible(true);
  plainBlack(ext);
  plainBlack(veh);
  veh.setAlignment(platform::report::Alignment::Left);
  veh.setWidth(store_.width(veh));
  if (quotation_) {
    formatQuotePartLine();
  } else {
    formatOrderPartLine();
  }
}

void OrderReport::formatOrderPartLine() {
  Control &desc = control("fldDescription"), &unit = control("fldUnitPrice"), &ext = control("fldExtPrice");
  desc.setLeft(descLeft_);
  desc.setWidth(descWidth_);
  control("fldFinisCode").setVisible(!HidePartNumbers);
  control("fldVehicle").setVisible(true);
  if (SelectedPriceLevel != order::kNoPricingLevel && japanLocation_)
    unit.setText(order::japanCut(unit.text()));
  order::Currency product = order::amountOf(unit.text(), "unit price", lineNumber_) *
                            order::amountOf(rs_.fQty, "quantity", lineNumber_);
  ext.setText(order::standardText(product));
  if (japanLocation_) ext.setText(order::japanCut(ext.text()));
}

void OrderReport::formatQuotePartLine() {
  Control &desc = control("fldDescription"), &part = control("fldFinisCode"), &veh = control("fldVehicle");
  Control& unit = control("fldUnitPrice");
  // The vehicle column is not printed in the quotation; its room goes to the description, from the same base
  // on every line.
  desc.setWidth(descWidth_ + store_.width(veh));
  part.setVisible(true);
  control("lblVehicle").setVisible(false);
  veh.setVisible(false);
  control("fldExtPrice").setText(order::standardText(order::amountOf(unit.text(), "price", lineNumber_)));
  unit.setText(
      order::standardText(rs_.GetEuroPrice(order::levelKey(SelectedPriceLevel)), "euro price", lineNumber_));
  for (auto [name, value] : {std::pair{"fldReduction", &rs_.fReduction}, std::pair{"fldVAT", &rs_.fVAT}}) {
    Control& c = control(name);
    c.setVisible(!dms_);
    plainBlack(c);
    c.setText(*value);
  }
  control("fldSOH").setText(rs_.fSOH);
  // The heading moves with its column, so every page's header stands over the descriptions.
  Control& heading = control("lblDescription");
  if (prefs_.HidePartNo() != 0) {
    control("lblFinisCode").setVisible(false);
    part.setVisible(false);
    desc.setLeft(control("lblFinisCode").left());
  } else {
    control("lblFinisCode").setVisible(true);
    part.setVisible(true);
    desc.setLeft(descLeft_);
  }
  heading.setLeft(desc.left());
}

}  // namespace talvik
