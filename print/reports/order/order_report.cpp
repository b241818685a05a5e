#include "print/reports/order/order_report.h"

#include <algorithm>
#include <cmath>

#include "platform/report/text_measure.h"
#include "platform/text/text.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/core/window_links.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/market_codes.h"
#include "print/printfile/print_text.h"
#include "print/reports/common/block_growth.h"
#include "rptOrder_layout.h"
#include "rptQoute_layout.h"

namespace talvik {

using report::Control;
using reports::skipFailure;

namespace {

const std::vector<std::string> kAllSections = {"PageHeader", "Detail", "PageFooter"};
const std::vector<std::string> kHeaderFooter = {"PageHeader", "PageFooter"};

const std::vector<std::string> kOrderHeadings = {"lblDealerNameCaption",
                                                 "lblCustomerNameCaption",
                                                 "lblCustomerAccountCaption",
                                                 "lblCustomerAddressCaption",
                                                 "lblCustomerShipAddressCaption",
                                                 "lblDateCaption",
                                                 "lblTimeCaption",
                                                 "lblLocationCaption",
                                                 "lblQty",
                                                 "lblFinisCode",
                                                 "lblDescription",
                                                 "lblVehicle",
                                                 "lblCat",
                                                 "lblUnitPrice",
                                                 "lblExtPrice",
                                                 "lblCustomerOrderCaption",
                                                 "lblCompany",
                                                 "lblPageNumberCaption",
                                                 "lblPrintedByCaption",
                                                 "lblRegNo",
                                                 "lblVIN",
                                                 "lblBuildDate",
                                                 "lblDealercode",
                                                 "lblDealerPhone",
                                                 "lblDealerFax"};

const std::vector<std::string> kQuoteHeadings = {"lblDealerNameCaption",
                                                 "lblCustomerNameCaption",
                                                 "lblCustomerAccountCaption",
                                                 "lblCustomerAddressCaption",
                                                 "lblCustomerShipAddressCaption",
                                                 "lblDateCaption",
                                                 "lblQty",
                                                 "lblFinisCode",
                                                 "lblDescription",
                                                 "lblVehicle",
                                                 "lblCat",
                                                 "lblUnitPrice",
                                                 "lblExtPrice",
                                                 "lblCustomerOrderCaption",
                                                 "lblCompany",
                                                 "lblPageNumberCaption",
                                                 "lblPrintedByCaption",
                                                 "lblRegNo",
                                                 "lblVIN",
                                                 "lblDealercode",
                                                 "lblDealerPhone",
                                                 "lblDealerFax",
                                                 "lblVehicleInfo",
                                                 "lblReduction",
                                                 "lblVAT",
                                                 "lblNote",
                                                 "lblExpiryDate",
                                                 "lblEmail",
                                                 "lblCustPhone",
                                                 "lblFax",
                                                 "lblSubTotal1",
                                                 "lblSurcharges",
                                                 "lblSubtotal2",
                                                 "lblTax",
                                                 "lblGrandTotal",
                                                 "fldSubtotal2",
                                                 "fldTotalValue"};

float whole(double v) {
  return static_cast<float>(report::roundHalfEven(v));
}

void hideAndClear(Control& c) {
  c.setVisible(false);
  c.setText("");
}

}  // namespace

OrderReport::OrderReport(const report::EmbeddedLayout& layout, bool quotation)
    : Report(layout), quotation_(quotation) {
  on("Detail", report::SectionEvent::Format, [this] { Detail_Format(); });
  on("Detail", report::SectionEvent::BeforePrint, [this] { Detail_BeforePrint(); });
  on("PageHeader", report::SectionEvent::BeforePrint, [this] { PageHeader_BeforePrint(); });
  on("PageFooter", report::SectionEvent::BeforePrint, [this] { PageFooter_BeforePrint(); });
}

rptOrder::rptOrder() : OrderReport(report::layouts::rptOrder, false) {}
rptQoute::rptQoute() : OrderReport(report::layouts::rptQoute, true) {}

ReportRef createOrderReport(ReportId id) {
  if (id == ReportId::rptOrder) return std::make_shared<rptOrder>();
  if (id == ReportId::rptQoute) return std::make_shared<rptQoute>();
  return nullptr;
}

void OrderReport::ResetState() {
  totals_.reset();
  pending_ = {};
  HidePartNumbers = false;
  lineNumber_ = 0;
  store_.clear();
  rs_ = Records();
  dataEnded_ = false;
}

// ---- frame

void OrderReport::ActiveReport_ReportStart() {
  // Every run starts from the stored layout and zero totals, also a second run of the same object.
  ResetState();
  clsFileProcessor& fp = fileProcessor();
  prefs_ = clsDocSetup();
  prefs_.ReadOrderPrintPref();
  euro_ = fp.Euro();
  dms_ = fp.DMS();
  hidePricing_ = fp.HidePricing();
  displayCat_ = fp.DisplayCAT();
  auto franchise = parseNumber(fp.Franchise());
  franchise32_ = franchise && *franchise == kQuotationFranchise;

  printer().setStartSetting(1);
  ApplyLanguageFonts();
  FitLayoutToPage();
  ApplyTaggedCaptions();
  ApplyHeaderFooterPrefs();
  // Once every text and font of the header and footer is final.
  skipFailure([&] {
    reports::fitBlocks(*this, "PageHeader",
                       {"lblHeader", "fldDealerName", "fldCustomerName", "fldCustomerAddress1",
                        "fldShippingAddress1", "fldLocation", "fldVehicleInfo", "fldEmail"});
  });
  skipFailure([&] {
    reports::fitBlocks(*this, "PageFooter", {"fldOrderNumber", "lblCompany", "fldPrintedBy"});
  });
  skipFailure([&] { fitFooterLine(); });
  // The location is part of the layout's captions; read it once its text is final.
  japanLocation_ = !quotation_ && order::isJapanLocation(ctl("fldLocation").text());
}

void OrderReport::ActiveReport_DataInitialize() {
  rs_ = fileProcessor().OpenOrderRecords();
  for (const char* f :
       {"Description", "FinisCode", "Qty", "Vehicle", "cat", "UnitPrice", "ExtPrice", "FType"})
    fields().add(f);
  if (quotation_) {
    fields().add("Reduction");
    fields().add("VAT");
  }
}

void OrderReport::ActiveReport_FetchData(bool& eof) {
  Control& total = ctl("lblTotalCaption");
  Control& euroTotal = ctl("lblEuroTotal");
  if (rs_.eof()) {
    dataEnded_ = true;
    total.setText(store_.value("TotalCaption"));
    euroTotal.setText(store_.value("EuroTotalCaption"));
    eof = true;
    return;
  }
  total.setText(ctl("lblSubtotalCaption").text());
  euroTotal.setText(ctl("lblEuroSubTotal").text());
  eof = false;
  fields().set("Description", rs_.fDescription);
  fields().set("Qty", rs_.fQty);
  fields().set("Vehicle", rs_.fVehicle);
  fields().set("cat", rs_.fCat);
  fields().set("FinisCode", rs_.fFinisCode);
  fields().set("FType", rs_.fType);
  fields().set("UnitPrice", rs_.fUnitPrice);
  if (quotation_) {
    fields().set("Reduction", rs_.fReduction);
    fields().set("VAT", rs_.fVAT);
  }
}

void OrderReport::ActiveReport_Error(report::ErrorEvent& event) {
  if (!quotation_ || event.number != report::errors::kPageTooSmall) return;
  if (WindowSystem* ws = services().windows)
    ws->messageBox("Note May Be Too Long For Page.", "Veltrane Print Preview", MessageIcon::Information);
  QuoteCommentText.clear();
  event.cancelDisplay = true;
  Restart();
}

// ---- start steps

void OrderReport::ApplyLanguageFonts() {
  reports::ApplyLanguageFonts(*this, quotation_ ? kQuoteHeadings : kOrderHeadings,
                              fileProcessor().Japanese());
}

void OrderReport::FitLayoutToPage() {
  clsFileProcessor& fp = fileProcessor();
  reports::FitSpec spec;
  spec.sections = kAllSections;
  spec.widthSections = {"Detail"};
  spec.detailFontSections = {"Detail"};
  spec.detailFontAdjustment = prefs_.DetailFontAdjustment();
  spec.fontName = fp.FontName();
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);

  skipFailure([&] {
    if (SelectedPriceLevel == order::kNoPricingLevel) {
      ctl("fldUnitPrice").setVisible(false);
      ctl("fldExtPrice").setVisible(false);
    }
  });
  if (!quotation_) {
    skipFailure([&] {
      if (!fp.DisplayLocation()) {
        ctl("lblLocationCaption").setVisible(false);
        ctl("fldLocation").setVisible(false);
      }
    });
    skipFailure([&] {
      if (fp.VIN().empty()) {
        for (const char* n : {"lblRegNo", "fldRegNo", "lblVIN", "fldVINno", "lblBuildDate", "fldBuildDate"})
          hideAndClear(ctl(n));
      } else if (fp.REGO().empty()) {
        ctl("lblRegNo").setText("");
        ctl("fldRegNo").setText("");
        Control &lv = ctl("lblVIN"), &fv = ctl("fldVINno"), &lb = ctl("lblBuildDate"),
                &fb = ctl("fldBuildDate");
        lv.setLeft(ctl("lblRegNo").left());
        fv.setLeft(lv.left() + lv.width() + 10);
        lb.setLeft(fv.left() + fv.width() + 10);
        fb.setLeft(lb.left() + lb.width() + 10);
      }
    });
  } else {
    skipFailure([&] {
      if (fp.VIN().empty()) {
        ctl("lblRegNo").setText("");
        hideAndClear(ctl("fldRegNo"));
        ctl("lblVIN").setText("");
        hideAndClear(ctl("fldVINno"));
      }
    });
  }
  skipFailure([&] {
    const std::pair<const char*, const char*> rows[] = {{"lblDealercode", "fldDealerCode"},
                                                        {"lblDealerPhone", "fldDealerPhone"},
                                                        {"lblDealerFax", "fldDealerFax"}};
    const std::string values[] = {fp.DealerCode(), fp.DealerPhone(), fp.DealerFax()};
    for (int i = 0; i < 3; ++i) {
      if (!values[i].empty()) continue;
      hideAndClear(ctl(rows[i].first));
      hideAndClear(ctl(rows[i].second));
    }
  });
  if (quotation_) {
    skipFailure([&] {
      ctl("lblVehicle").setVisible(false);
      ctl("fldVehicle").setVisible(false);
    });
    skipFailure([&] {
      if (dms_) {
        for (const char* n : {"lblReduction", "fldReduction", "lblVAT", "fldVAT"}) ctl(n).setVisible(false);
        ctl("fldUnitPrice").setLeft(ctl("fldReduction").left());
        ctl("lblUnitPrice").setLeft(ctl("lblReduction").left());
      }
    });
    skipFailure([&] {
      const bool stock = fp.TypeOfOrder() == "PSLIP" && dms_;
      ctl("fldSOH").setVisible(stock);
      ctl("lblSOH").setVisible(stock);
    });
  } else {
    HidePartNumbers = prefs_.HidePartNo() != 0;
  }
}

void OrderReport::arrangeColumns() {
  clsFileProcessor& fp = fileProcessor();
  Control &lblUnit = ctl("lblUnitPrice"), &fldUnit = ctl("fldUnitPrice"), &lblExt = ctl("lblExtPrice");
  Control &fldCat = ctl("fldCAT"), &lblCat = ctl("lblCat"), &fldVeh = ctl("fldVehicle"),
          &lblVeh = ctl("lblVehicle");
  Control &fldDesc = ctl("fldDescription"), &lblDesc = ctl("lblDescription");
  // The key that captions the extended-price heading.
  std::string priceKey = "PriceCaption";
  if (prefs_.ShowUnitPrice() != 0) {
    lblUnit.setVisible(true);
    fldUnit.setVisible(true);
  } else {
    lblUnit.setVisible(false);
    fldUnit.setVisible(false);
    priceKey = "CDprice";
    float x = whole(fldUnit.left() + fldUnit.width() - fldCat.width());
    fldCat.setLeft(x);
    lblCat.setLeft(x);
    fldVeh.setLeft(fldVeh.left() + fldCat.width());
    lblVeh.setLeft(lblVeh.left() + lblCat.width());
    fldDesc.setWidth(fldDesc.width() + fldCat.width());
    lblDesc.setWidth(lblDesc.width() + lblCat.width());
  }
  if (quotation_ && dms_) priceKey = "CDprice";
  lblExt.setTag(priceKey);

  if (quotation_ && prefs_.HideDealer() != 0) {
    for (const char* n : {"lblDealerNameCaption", "fldDealerName", "lblDealercode", "fldDealerCode",
                          "lblDealerPhone", "fldDealerPhone", "lblDealerFax", "fldDealerFax"})
      ctl(n).setVisible(false);
  }

  Control &lblPart = ctl("lblFinisCode"), &fldPart = ctl("fldFinisCode");
  if (prefs_.HidePartNo() != 0) {
    lblPart.setVisible(false);
    fldPart.setVisible(false);
    // The description takes the part-number column's room and keeps its right edge.
    const float left = lblPart.left();
    for (Control* c : {&lblDesc, &fldDesc}) {
      const float right = c->left() + c->width();
      c->setLeft(left);
      if (right > left) c->setWidth(right - left);
    }
  } else {
    lblPart.setVisible(true);
    fldPart.setVisible(true);
  }

  if (!fp.DisplayCAT()) {
    fldCat.setVisible(false);
    lblCat.setVisible(false);
    float y = whole(fldCat.left() - (fldVeh.left() + fldVeh.width()));
    fldVeh.setLeft(fldVeh.left() + y);
    lblVeh.setLeft(lblVeh.left() + y);
    fldDesc.setWidth(fldDesc.width() + y);
  }
  if (fp.DontWrapDescription()) fldDesc.setWordWrap(false);
}

void OrderReport::fillBlocks() {
  clsFileProcessor& fp = fileProcessor();
  reports::skipFailure([&] {
    Records rs = fp.OpenReportCaptions();
    reports::applyCaptionRecords(*this, rs, kAllSections);
  });
  reports::skipFailure([&] {
    Control& dealer = ctl("fldDealerName");
    for (Records rs = fp.OpenDealer(); !rs.eof(); rs.MoveNext()) {
      if (!trimBlanks(rs.fValue).empty()) dealer.setText(dealer.text() + rs.fValue + "\r\n");
    }
  });
  reports::skipFailure([&] {
    Control& address = ctl("fldCustomerAddress1");
    Control& ship = ctl("fldShippingAddress1");
    for (Records rs = fp.OpenCustomer(); !rs.eof(); rs.MoveNext()) {
      const std::string key = platform::text::asciiUpper(rs.fTag);
      // The two heading keys caption the headings; they are no address lines.
      const bool heading = key == "CUSTOMERADDRESSCAPTION" || key == "CUSTOMERSHIPADDRESSCAPTION";
      if (!heading && key.compare(0, 15, "CUSTOMERADDRESS") == 0 && key.size() >= 15) {
        address.setText(address.text() + rs.fValue + "\r\n");
      } else if (!heading && key.size() >= 19 && key.compare(0, 19, "CUSTOMERSHIPADDRESS") == 0) {
        ship.setText(ship.text() + rs.fValue + "\r\n");
      } else {
        reports::applyTaggedValue(*this, kHeaderFooter, rs.fTag, rs.fValue);
      }
    }
  });
  if (quotation_) {
    reports::skipFailure([&] {
      Records rs = fp.OpenVID();
      reports::applyCaptionRecords(*this, rs, {"PageHeader"});
    });
  }
}

// The footer line of the preferences is laid out for one line of a small font (the quotation's box holds one
// line of the default 9 points). A text that needs more lines, in its font and at the print width the page
// events give it, makes the line taller, and the page footer grows with it: nothing is laid out below the
// line, and the page and detail frames read the footer's height.
void OrderReport::fitFooterLine() {
  report::Section& footer = section("PageFooter");
  Control& line = ctl("lblFooter");
  if (!line.visible() || line.text().empty()) return;
  const float width = std::min(line.width(), whole(printWidth()));
  const float need = report::wrappedTextHeight(line.text(), line.font(), width, line.wordWrap());
  if (need <= line.height()) return;
  line.setHeight(need);
  footer.setHeight(std::max(footer.height(), std::ceil(line.top() + need)));
}

void OrderReport::ApplyTaggedCaptions() {
  skipFailure([&] { arrangeColumns(); });
  fillBlocks();
  store_.setValue("TotalCaption", ctl("lblTotalCaption").text());
  store_.setValue("EuroTotalCaption", ctl("lblEuroTotal").text());
  // Part lines put the description back to this place and width after special lines changed them.
  descLeft_ = ctl("fldDescription").left();
  descWidth_ = ctl("fldDescription").width();
  if (quotation_) {
    // The quotation's part lines put the heading over the description field; the first page's header,
    // laid out before any line, does the same.
    skipFailure([&] {
      ctl("lblDescription").setLeft(prefs_.HidePartNo() != 0 ? ctl("lblFinisCode").left() : descLeft_);
    });
    skipFailure([&] { ctl("fldNote").setText(QuoteCommentText); });
    skipFailure([&] {
      Control& expiry = ctl("fldExpiryDate");
      const std::string t = expiry.text();
      auto part = [&](std::size_t from, std::size_t n) {
        return from < t.size() ? t.substr(from, n) : std::string();
      };
      expiry.setText(MonthText(part(4, 2)) + " " + part(6, 2) + "  " + part(0, 4));
    });
  }
}

void OrderReport::ApplyHeaderFooterPrefs() {
  reports::ApplyHeaderFooterPrefs(*this, prefs_);
}

// ---- page events

void OrderReport::PageHeader_BeforePrint() {
  const double w = whole((static_cast<double>(canvas().width()) - leftMargin()) - rightMargin());
  canvas().setForeColor(0);
  if (!quotation_) {
    Control &header = ctl("lblHeader"), &regNo = ctl("lblRegNo");
    const float x = whole(leftMargin());
    const float y = whole(topMargin() + header.height());
    const float h = fileProcessor().VIN().empty()
                        ? whole(ctl("lblQty").top() - header.height() - 50)
                        : whole(regNo.top() + regNo.height() + 150 - 50 - header.height());
    canvas().drawRect(x, y, static_cast<float>(w), h);
    ctl("fldTime").setText(report::formatNow("hh:mm:ss"));
  }
  for (const char* n : {"lblHeader", "lblFooter"}) {
    ctl(n).setLeft(0);
    ctl(n).setWidth(static_cast<float>(w));
  }
}

void OrderReport::drawDetailFrame() {
  const float left = whole(leftMargin());
  const float width = whole(static_cast<double>(canvas().width()) - leftMargin() - rightMargin());
  const float height = whole(static_cast<double>(printer().paperHeight()) - section("PageFooter").height() -
                             section("PageHeader").height() - topMargin() - bottomMargin());
  std::vector<const char*> headings = {"lblQty", "lblFinisCode", "lblDescription", "lblVehicle",
                                       "lblCat", "lblUnitPrice", "lblExtPrice"};
  if (quotation_) headings.erase(headings.begin() + 3);
  float bottom = 0, headTop = 0;
  for (const char* n : headings) {
    Control& c = ctl(n);
    if (c.top() + c.height() > bottom) {
      bottom = c.top() + c.height();
      headTop = bottom - (c.height() + 100);
    }
  }
  bottom = whole(bottom);
  headTop = whole(headTop);
  const float top = whole(topMargin());
  if (!quotation_) {
    canvas().drawRect(left, top + bottom, width, height);
  } else {
    canvas().drawRect(left, top + headTop, width, ctl("lblQty").height() + 100 + height);
    canvas().drawLine(left, top + bottom, left + width, top + bottom);
  }
}

void OrderReport::PageFooter_BeforePrint() {
  const bool priced = SelectedPriceLevel != order::kNoPricingLevel;
  const bool euroSums = fileProcessor().EuroIsLocationOkay();
  Control &total = ctl("fldTotal"), &sub = ctl("fldSubTotal");
  total.setText(order::standardText(euroSums ? totals_.euroRunning : totals_.running));
  sub.setText(order::standardText(euroSums ? totals_.euroPage : totals_.page));
  if (japanLocation_) {
    total.setText(order::japanCut(total.text()));
    sub.setText(order::japanCut(sub.text()));
    // The cut amounts print whole; the layout's money format would add the decimals back.
    total.setOutputFormat("");
    sub.setOutputFormat("");
  }
  total.setVisible(priced);
  ctl("lblTotalCaption").setVisible(priced);
  const bool showSub = pageNumber() > 1 && priced;
  sub.setVisible(showSub);
  ctl("lblSubtotalCaption").setVisible(showSub);
  if (quotation_ && !showSub) total.setText(sub.text());
  totals_.startPage();

  drawDetailFrame();
  const float w = whole(static_cast<double>(canvas().width()) - leftMargin() - rightMargin());
  Control& line = ctl("LineFooter");
  line.setX1(0);
  line.setX2(w);
  ctl("lblFooter").setWidth(ctl("lblHeader").width());
  ctl("lblPageNo").setText(std::to_string(pageNumber()));
  if (quotation_) {
    Control& box = ctl("boxNote");
    box.setLeft(0);
    box.setHeight(ctl("fldNote").height() + ctl("lblNote").height() + 200);
    const bool last = dataEnded_;
    for (const char* n :
         {"lblSubTotal1", "lblSurcharges", "lblSubtotal2", "lblTax", "lblGrandTotal", "fldSubtotal1",
          "fldSurcharges", "fldSubtotal2", "fldTax", "fldTotalValue", "Boxtotal"})
      ctl(n).setVisible(last);
  }
}

}  // namespace talvik
