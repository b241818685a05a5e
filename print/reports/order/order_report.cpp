// The order and the quotation: header, lines, totals.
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

using platform::report::Control;
using reports::skipFailure;

namespace {

// The sections that are fitted to the page and captioned from the report captions.
const std::vector<std::string> kAllSections = {"PageHeader", "Detail", "PageFooter"};
// Where tagged customer values that are not address lines land.
const std::vector<std::string> kHeaderFooter = {"PageHeader", "PageFooter"};

// Order headings that get the language font. The quotation list leaves out the time, location and
// build-date captions and adds its own note, total and contact captions.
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

// Rounds half to even and narrows to float, so 1234.5 gives 1234 and 1235.5 gives 1236.
float whole(double v) {
  return static_cast<float>(platform::report::roundHalfEven(v));
}

// Clearing the text as well as hiding keeps a hidden control from carrying a value into anything
// that measures or reads it.
void hideAndClear(Control& c) {
  c.setVisible(false);
  c.setText("");
}

}  // namespace

// Section handlers are bound once per object; the per-run state is reset in ReportStart.
OrderReport::OrderReport(const platform::report::EmbeddedLayout& layout, bool quotation)
    : Report(layout), quotation_(quotation) {
  on("Detail", platform::report::SectionEvent::Format, [this] { Detail_Format(); });
  on("Detail", platform::report::SectionEvent::BeforePrint, [this] { Detail_BeforePrint(); });
  on("PageHeader", platform::report::SectionEvent::BeforePrint, [this] { PageHeader_BeforePrint(); });
  on("PageFooter", platform::report::SectionEvent::BeforePrint, [this] { PageFooter_BeforePrint(); });
}

rptOrder::rptOrder() : OrderReport(platform::report::layouts::rptOrder, false) {}
rptQoute::rptQoute() : OrderReport(platform::report::layouts::rptQoute, true) {}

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
  // Flags are read afresh from the print file on each run. A franchise that does not parse as a
  // number does not select the 32-style special lines.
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
  // Fonts first, then the fit to the page, then captions and column moves, then header and footer
  // preferences. The block fitting below measures the results of all four.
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
  // Runs after the footer blocks are fitted. It may raise the footer's height, which the page
  // frames read later.
  skipFailure([&] { fitFooterLine(); });
  // The location is part of the layout's captions; read it once its text is final.
  japanLocation_ = !quotation_ && order::isJapanLocation(control("fldLocation").text());
}

void OrderReport::ActiveReport_DataInitialize() {
  // The record set is opened per run. Detail_Format reads the current record and advances it.
  rs_ = fileProcessor().OpenOrderRecords();
  for (const char* f :
       {"Description", "FinisCode", "Qty", "Vehicle", "cat", "UnitPrice", "ExtPrice", "FType"})
    fields().add(f);
  if (quotation_) {
    fields().add("Reduction");
    fields().add("VAT");
  }
}

// This does not advance rs_; Detail_Format calls MoveNext after each line, so the eof test sees
// the position the last format left.
void OrderReport::ActiveReport_FetchData(bool& eof) {
  Control& total = control("lblTotalCaption");
  Control& euroTotal = control("lblEuroTotal");
  if (rs_.eof()) {
    // At the end of the data the total captions get their stored texts back, and dataEnded_ lets
    // the last footer show the quotation's totals block.
    dataEnded_ = true;
    total.setText(store_.value("TotalCaption"));
    euroTotal.setText(store_.value("EuroTotalCaption"));
    eof = true;
    return;
  }
  // While lines remain, the total captions show the subtotal captions' texts, so a page ending
  // mid-order is labelled as a subtotal.
  total.setText(control("lblSubtotalCaption").text());
  euroTotal.setText(control("lblEuroSubTotal").text());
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

void OrderReport::ActiveReport_Error(platform::report::ErrorEvent& event) {
  // Only the quotation's page-too-small error is handled; every other error keeps its default
  // display.
  if (!quotation_ || event.number != platform::report::errors::kPageTooSmall) return;
  if (WindowSystem* ws = services().windows)
    ws->messageBox("Note May Be Too Long For Page.", "Veltrane Print Preview", MessageIcon::Information);
  // The note is cleared before restarting, so the rerun's ApplyTaggedCaptions writes an empty
  // fldNote and the note box no longer overflows the page.
  QuoteCommentText.clear();
  event.cancelDisplay = true;
  Restart();
}

// ---- start steps

void OrderReport::ApplyLanguageFonts() {
  // The heading list follows the report kind; the Japanese flag is passed to the shared step.
  reports::ApplyLanguageFonts(*this, quotation_ ? kQuoteHeadings : kOrderHeadings,
                              fileProcessor().Japanese());
}

void OrderReport::FitLayoutToPage() {
  clsFileProcessor& fp = fileProcessor();
  reports::FitSpec spec;
  spec.sections = kAllSections;
  // Width fitting and the preference's detail font adjustment apply only to Detail.
  spec.widthSections = {"Detail"};
  spec.detailFontSections = {"Detail"};
  spec.detailFontAdjustment = prefs_.DetailFontAdjustment();
  spec.fontName = fp.FontName();
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);

  skipFailure([&] {
    // With no pricing level, both price columns stay hidden from the start; Detail_Format hides
    // them again on every line.
    if (SelectedPriceLevel == order::kNoPricingLevel) {
      control("fldUnitPrice").setVisible(false);
      control("fldExtPrice").setVisible(false);
    }
  });
  if (!quotation_) {
    skipFailure([&] {
      if (!fp.DisplayLocation()) {
        control("lblLocationCaption").setVisible(false);
        control("fldLocation").setVisible(false);
      }
    });
    skipFailure([&] {
      // Without a VIN, all six vehicle controls are hidden and cleared.
      if (fp.VIN().empty()) {
        for (const char* n : {"lblRegNo", "fldRegNo", "lblVIN", "fldVINno", "lblBuildDate", "fldBuildDate"})
          hideAndClear(control(n));
      } else if (fp.REGO().empty()) {
        control("lblRegNo").setText("");
        control("fldRegNo").setText("");
        Control &lv = control("lblVIN"), &fv = control("fldVINno"), &lb = control("lblBuildDate"),
                &fb = control("fldBuildDate");
        lv.setLeft(control("lblRegNo").left());
        fv.setLeft(lv.left() + lv.width() + 10);
        lb.setLeft(fv.left() + fv.width() + 10);
        fb.setLeft(lb.left() + lb.width() + 10);
      }
    });
  } else {
    skipFailure([&] {
      // In the quotation a missing VIN blanks the two labels but hides and clears only the two
      // fields.
      if (fp.VIN().empty()) {
        control("lblRegNo").setText("");
        hideAndClear(control("fldRegNo"));
        control("lblVIN").setText("");
        hideAndClear(control("fldVINno"));
      }
    });
  }
  skipFailure([&] {
    const std::pair<const char*, const char*> rows[] = {{"lblDealercode", "fldDealerCode"},
                                                        {"lblDealerPhone", "fldDealerPhone"},
                                                        {"lblDealerFax", "fldDealerFax"}};
    const std::string values[] = {fp.DealerCode(), fp.DealerPhone(), fp.DealerFax()};
    // Each empty dealer value hides and clears its label and field pair; a present value leaves
    // the pair as laid out.
    for (int i = 0; i < 3; ++i) {
      if (!values[i].empty()) continue;
      hideAndClear(control(rows[i].first));
      hideAndClear(control(rows[i].second));
    }
  });
  if (quotation_) {
    skipFailure([&] {
      // The quotation never shows the vehicle column.
      control("lblVehicle").setVisible(false);
      control("fldVehicle").setVisible(false);
    });
    skipFailure([&] {
      // Under DMS, reduction and VAT are hidden, and the unit price and its heading move into the
      // reduction column's place.
      if (dms_) {
        for (const char* n : {"lblReduction", "fldReduction", "lblVAT", "fldVAT"})
          control(n).setVisible(false);
        control("fldUnitPrice").setLeft(control("fldReduction").left());
        control("lblUnitPrice").setLeft(control("lblReduction").left());
      }
    });
    skipFailure([&] {
      // Stock on hand shows only for a DMS print whose order type is PSLIP.
      const bool stock = fp.TypeOfOrder() == "PSLIP" && dms_;
      control("fldSOH").setVisible(stock);
      control("lblSOH").setVisible(stock);
    });
  } else {
    // The order reads the part-number preference once here; the quotation reads it again on each
    // part line.
    HidePartNumbers = prefs_.HidePartNo() != 0;
  }
}

void OrderReport::arrangeColumns() {
  clsFileProcessor& fp = fileProcessor();
  Control &lblUnit = control("lblUnitPrice"), &fldUnit = control("fldUnitPrice"),
          &lblExt = control("lblExtPrice");
  Control &fldCat = control("fldCAT"), &lblCat = control("lblCat"), &fldVeh = control("fldVehicle"),
          &lblVeh = control("lblVehicle");
  Control &fldDesc = control("fldDescription"), &lblDesc = control("lblDescription");
  // The key that captions the extended-price heading.
  std::string priceKey = "PriceCaption";
  // With the unit price hidden, CAT moves right so its right edge meets the unit price's old right
  // edge, and vehicle and description take CAT's width. Example: unit price at 8000 and 1000 wide
  // with CAT 600 wide puts CAT at 8400.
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
  // A DMS quotation always uses CDprice, whatever the unit-price preference.
  if (quotation_ && dms_) priceKey = "CDprice";
  // The tag is set here, before fillBlocks applies the caption records.
  lblExt.setTag(priceKey);

  if (quotation_ && prefs_.HideDealer() != 0) {
    for (const char* n : {"lblDealerNameCaption", "fldDealerName", "lblDealercode", "fldDealerCode",
                          "lblDealerPhone", "fldDealerPhone", "lblDealerFax", "fldDealerFax"})
      control(n).setVisible(false);
  }

  Control &lblPart = control("lblFinisCode"), &fldPart = control("fldFinisCode");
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
    // y is the gap from the vehicle column's right edge to CAT's left, taken after any move above.
    // Example: vehicle at 5000, 1000 wide, with CAT at 6500 gives y 500, so the vehicle ends at
    // 6500.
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
    // Captions are applied over all three sections, after arrangeColumns has set the price
    // heading's tag.
    reports::applyCaptionRecords(*this, rs, kAllSections);
  });
  reports::skipFailure([&] {
    Control& dealer = control("fldDealerName");
    for (Records rs = fp.OpenDealer(); !rs.eof(); rs.MoveNext()) {
      // Each non-blank dealer value is added as a line ended by CR LF, after whatever text the
      // control already holds.
      if (!trimBlanks(rs.fValue).empty()) dealer.setText(dealer.text() + rs.fValue + "\r\n");
    }
  });
  reports::skipFailure([&] {
    Control& address = control("fldCustomerAddress1");
    Control& ship = control("fldShippingAddress1");
    for (Records rs = fp.OpenCustomer(); !rs.eof(); rs.MoveNext()) {
      const std::string key = platform::text::asciiUpper(rs.fTag);
      // The two heading keys caption the headings; they are no address lines.
      const bool heading = key == "CUSTOMERADDRESSCAPTION" || key == "CUSTOMERSHIPADDRESSCAPTION";
      // Matching is by upper-cased prefix. Example: "CustomerAddress2" joins the address, while
      // "CUSTOMERSHIPADDRESS1" fails the first prefix and joins the shipping address. Any other
      // tag goes to the header and footer by tag.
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
      // Vehicle identification records caption the page header of the quotation only.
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
  // Example: a line at top 100 and 200 high whose text needs 450 becomes 450 high, and the footer
  // is made at least ceil(550) high. The width is capped at the print width.
  platform::report::Section& footer = section("PageFooter");
  Control& line = control("lblFooter");
  if (!line.visible() || line.text().empty()) return;
  const float width = std::min(line.width(), whole(printWidth()));
  const float need = platform::report::wrappedTextHeight(line.text(), line.font(), width, line.wordWrap());
  if (need <= line.height()) return;
  line.setHeight(need);
  footer.setHeight(std::max(footer.height(), std::ceil(line.top() + need)));
}

void OrderReport::ApplyTaggedCaptions() {
  skipFailure([&] { arrangeColumns(); });
  fillBlocks();
  // Kept so that FetchData can restore the total captions once the data ends.
  store_.setValue("TotalCaption", control("lblTotalCaption").text());
  store_.setValue("EuroTotalCaption", control("lblEuroTotal").text());
  // Part lines put the description back to this place and width after special lines changed them.
  descLeft_ = control("fldDescription").left();
  descWidth_ = control("fldDescription").width();
  if (quotation_) {
    // The quotation's part lines put the heading over the description field; the first page's header,
    // laid out before any line, does the same.
    skipFailure([&] {
      control("lblDescription")
          .setLeft(prefs_.HidePartNo() != 0 ? control("lblFinisCode").left() : descLeft_);
    });
    // QuoteCommentText is empty after a page-too-small restart, so the note then prints blank.
    skipFailure([&] { control("fldNote").setText(QuoteCommentText); });
    skipFailure([&] {
      Control& expiry = control("fldExpiryDate");
      const std::string t = expiry.text();
      // A part that starts past the end of the text is empty; substr itself cuts one that runs
      // past the end.
      auto part = [&](std::size_t from, std::size_t n) {
        return from < t.size() ? t.substr(from, n) : std::string();
      };
      // Reads the text as four year digits, then two month digits, then two day digits. The month
      // goes through MonthText, then the day, then two spaces and the year.
      expiry.setText(MonthText(part(4, 2)) + " " + part(6, 2) + "  " + part(0, 4));
    });
  }
}

void OrderReport::ApplyHeaderFooterPrefs() {
  reports::ApplyHeaderFooterPrefs(*this, prefs_);
}

// ---- page events

void OrderReport::PageHeader_BeforePrint() {
  // The print width: the canvas width less both margins, made whole.
  const double w = whole((static_cast<double>(canvas().width()) - leftMargin()) - rightMargin());
  canvas().setForeColor(0);
  if (!quotation_) {
    Control &header = control("lblHeader"), &regNo = control("lblRegNo");
    const float x = whole(leftMargin());
    const float y = whole(topMargin() + header.height());
    // Without a VIN the box reaches 50 above the quantity heading. Otherwise it ends below the
    // registration row. Example: lblRegNo at 1000, 200 high, with a header 300 high gives
    // 1000+200+150-50-300 = 1000.
    const float h = fileProcessor().VIN().empty()
                        ? whole(control("lblQty").top() - header.height() - 50)
                        : whole(regNo.top() + regNo.height() + 150 - 50 - header.height());
    canvas().drawRect(x, y, static_cast<float>(w), h);
    // The time is stamped as each order page is laid out.
    control("fldTime").setText(platform::report::formatNow("hh:mm:ss"));
  }
  // Header and footer labels span the print width on every page, in both reports.
  for (const char* n : {"lblHeader", "lblFooter"}) {
    control(n).setLeft(0);
    control(n).setWidth(static_cast<float>(w));
  }
}

void OrderReport::drawDetailFrame() {
  const float left = whole(leftMargin());
  const float width = whole(static_cast<double>(canvas().width()) - leftMargin() - rightMargin());
  // The body's height: the paper less both section heights (the footer possibly raised by
  // fitFooterLine) and both margins.
  const float height = whole(static_cast<double>(printer().paperHeight()) - section("PageFooter").height() -
                             section("PageHeader").height() - topMargin() - bottomMargin());
  std::vector<const char*> headings = {"lblQty", "lblFinisCode", "lblDescription", "lblVehicle",
                                       "lblCat", "lblUnitPrice", "lblExtPrice"};
  // Removes lblVehicle, the fourth entry, since the quotation has no vehicle column.
  if (quotation_) headings.erase(headings.begin() + 3);
  float bottom = 0, headTop = 0;
  // Finds the lowest heading bottom; headTop lies 100 above that heading's top. Example: lblQty at
  // 2000, 250 high, gives bottom 2250 and headTop 1900.
  for (const char* n : headings) {
    Control& c = control(n);
    if (c.top() + c.height() > bottom) {
      bottom = c.top() + c.height();
      headTop = bottom - (c.height() + 100);
    }
  }
  bottom = whole(bottom);
  headTop = whole(headTop);
  const float top = whole(topMargin());
  if (!quotation_) {
    // The order frames the body from under the headings; the quotation's frame takes in the
    // headings too, with a rule under them.
    canvas().drawRect(left, top + bottom, width, height);
  } else {
    canvas().drawRect(left, top + headTop, width, control("lblQty").height() + 100 + height);
    canvas().drawLine(left, top + bottom, left + width, top + bottom);
  }
}

void OrderReport::PageFooter_BeforePrint() {
  const bool priced = SelectedPriceLevel != order::kNoPricingLevel;
  const bool euroSums = fileProcessor().EuroIsLocationOkay();
  Control &total = control("fldTotal"), &sub = control("fldSubTotal");
  // Euro sums are used when the location allows euros; otherwise the plain running and page sums.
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
  control("lblTotalCaption").setVisible(priced);
  // The page subtotal shows only from page 2 on, and only when priced.
  const bool showSub = pageNumber() > 1 && priced;
  sub.setVisible(showSub);
  control("lblSubtotalCaption").setVisible(showSub);
  // On a quotation page without a subtotal, the total shows the page sum rather than the running
  // sum.
  if (quotation_ && !showSub) total.setText(sub.text());
  // Called only after both sums have been written for this page.
  totals_.startPage();

  // Drawn here, after the footer's height is final, because the frame's height reads it.
  drawDetailFrame();
  const float w = whole(static_cast<double>(canvas().width()) - leftMargin() - rightMargin());
  Control& line = control("LineFooter");
  line.setX1(0);
  line.setX2(w);
  // lblHeader's width was set in the header's BeforePrint earlier on the same page.
  control("lblFooter").setWidth(control("lblHeader").width());
  control("lblPageNo").setText(std::to_string(pageNumber()));
  if (quotation_) {
    Control& box = control("boxNote");
    box.setLeft(0);
    // The note box holds the note field and its label plus 200 twips of margin.
    box.setHeight(control("fldNote").height() + control("lblNote").height() + 200);
    // dataEnded_ is set only when FetchData finds the end, so the totals block shows only on the
    // footer that follows the last line.
    const bool last = dataEnded_;
    for (const char* n :
         {"lblSubTotal1", "lblSurcharges", "lblSubtotal2", "lblTax", "lblGrandTotal", "fldSubtotal1",
          "fldSurcharges", "fldSubtotal2", "fldTax", "fldTotalValue", "Boxtotal"})
      control(n).setVisible(last);
  }
}

}  // namespace talvik
