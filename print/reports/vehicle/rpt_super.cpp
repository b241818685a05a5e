// The supersession and search-result parts lists with their price levels.
#include <cstdio>

#include "platform/report/formats.h"
#include "platform/text/text.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/core/print_types.h"
#include "print/core/window_links.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/reports/common/block_growth.h"
#include "print/reports/vehicle/vehicle_reports.h"
#include "rptSuper_layout.h"

namespace talvik {

using platform::report::Control;
using reports::skipFailure;

namespace {

// The SelectedPriceLevel value for which levelPrice returns an empty text.
constexpr int kNoPricingLevel = 5;

// The controls that take the language font; fldSection is the one field among the captions.
const std::vector<std::string> kHeadings = {"lblLetterTo",
                                            "lblLetterFrom",
                                            "fldSection",
                                            "lblDateCaption",
                                            "lblTimeCaption",
                                            "lblLocationCaption",
                                            "lblKey",
                                            "lblGroup",
                                            "lblNumber",
                                            "lblQty",
                                            "lblDescription",
                                            "lblHand",
                                            "lblModelCodes",
                                            "lblSS",
                                            "lblFrom",
                                            "lblTo",
                                            "lblPrice",
                                            "lblNote",
                                            "lblCompany",
                                            "lblPageNumberCaption",
                                            "lblPrintedByCaption"};

// Both page handlers build their frame from this, with fldDate as the date field and all twelve
// column headings.
reports::PageFrame frame() {
  reports::PageFrame f;
  f.boxReference = "lblKey";
  f.dateField = "fldDate";
  f.columnHeadings = {"lblKey",        "lblGroup", "lblNumber", "lblQty", "lblDescription", "lblHand",
                      "lblModelCodes", "lblSS",    "lblFrom",   "lblTo",  "lblPrice",       "lblNote"};
  f.pageNumberField = "lblPageNo";
  return f;
}

// Rounds half to even before narrowing, so 2.5 becomes 2 and 3.5 becomes 4; the column arithmetic
// below uses it to keep positions on whole units.
float whole(double v) {
  return static_cast<float>(platform::report::roundHalfEven(v));
}

// The price-level list's text as the preview window shows it; empty without a preview window.
std::string shownPricing() {
  WindowSystem* ws = services().windows;
  return ws ? ws->preview().pricingText() : std::string();
}

}  // namespace

// The row source follows rows, captured by value; Number and Note pass through ExpandEscapes, and
// Price reads euro_ through this at each row, so it sees the value ReportStart stored.
rptSuper::rptSuper(SuperRows rows)
    : CatalogueList(platform::report::layouts::rptSuper,
                    reports::UnboundRows(
                        [rows] {
                          return rows == SuperRows::SearchResults ? fileProcessor().OpenSearchResults()
                                                                  : fileProcessor().OpenSuperRecords();
                        },
                        {{"Key", &Records::fKey},
                         {"Group", &Records::fGroup},
                         {"Number", [](const Records& rs) { return ExpandEscapes(rs.fNumber); }},
                         {"Qty", &Records::fQty},
                         {"Description", &Records::fDescription},
                         {"Hand", &Records::fHand},
                         {"ModelCodes", &Records::fModelCodes},
                         {"SS", &Records::fSS},
                         {"From", &Records::fFrom},
                         {"To", &Records::fTo},
                         {"Price", [this](const Records& rs) { return levelPrice(rs, euro_); }},
                         {"Note", [](const Records& rs) { return ExpandEscapes(rs.fNote); }}})),
      rows_(rows) {
  on("PageHeader", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageHeaderFrame(*this, frame()); });
  on("PageFooter", platform::report::SectionEvent::BeforePrint,
     [this] { reports::PageFooterFrame(*this, frame()); });
}

// The level becomes a two-digit key, 3 giving "03", which picks the euro or the plain price of the
// record; superPriceText then turns that item into the printed text.
std::string rptSuper::levelPrice(const Records& rs, bool euro) {
  if (SelectedPriceLevel == kNoPricingLevel) return {};
  char level[16];
  std::snprintf(level, sizeof level, "%02d", static_cast<int>(SelectedPriceLevel));
  return superPriceText(euro ? rs.GetEuroPrice(level) : rs.GetPrice(level));
}

void rptSuper::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  // Must be set before any row prints, because the Price binding reads it for every row.
  euro_ = fp.Euro();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(*this, kHeadings, fp.Japanese());
  // The tag decides which caption fills the section field: "gpgroup" for search results, "section"
  // otherwise.
  control("fldSection").setTag(rows_ == SuperRows::SearchResults ? "gpgroup" : "section");
  reports::FitSpec spec;
  spec.sections = {"PageHeader", "Detail", "PageFooter"};
  spec.widthSections = {"Detail"};
  spec.fontName = fp.FontName();
  // Each pair's caption and field hide together when its print-file flag is false.
  spec.hiddenUnless = {{{"lblGroup", "fldGroup"}, fp.ShowGroup()},
                       {{"lblLocationCaption", "fldLocation"}, fp.DisplayLocation()}};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  ApplyOrderTexts(PrefLines::Hidden, {[] { return fileProcessor().OpenDealer(); },
                                      [] { return fileProcessor().OpenCustomer(); }});
  // The price heading is the name of the selected price level, cut at 50 characters.
  skipFailure([&] {
    Control& heading = control("lblPrice");
    // Cut at 50 code points first, then trimmed, so spaces left at the cut are dropped; with no
    // preview window the heading is empty.
    heading.setText(trimmed(platform::text::firstCodePoints(shownPricing(), 50)));
    // An empty heading hides the whole Price column; ArrangeColumnsByCatType runs after this step
    // and reads that visibility.
    if (heading.text().empty()) {
      heading.setVisible(false);
      control("fldPrice").setVisible(false);
    }
  });
  skipFailure([&] { ArrangeColumnsByCatType(); });
  skipFailure([&] {
    // The rule spans from the left edge to the print width fitted above.
    Control& rule = control("Line1");
    rule.setX1(0);
    rule.setX2(printWidth());
  });
  // This list also grows fldAddress1, which the other lists here leave out.
  skipFailure([&] {
    reports::fitBlocks(
        *this, "PageHeader",
        {"fldCustomerName", "fldDealerName", "fldCustomerAddress1", "fldAddress1", "fldSection"});
  });
  skipFailure([&] { reports::fitBlocks(*this, "PageFooter", {"lblCompany", "fldPrintedBy"}); });
}

// The compact column set of catalogue types 1 and 2 drops Group, L/R, From and To and closes the gaps; every
// other type keeps the full set, which only gives a hidden Price column's room to the columns before it.
void rptSuper::ArrangeColumnsByCatType() {
  std::string catType;
  {
    // Only the first supersession record's catalogue type is read, whatever rows_ holds, and the
    // record set closes at the end of the block; an empty set leaves catType empty, which keeps
    // the full column set.
    Records rs = fileProcessor().OpenSuperRecords();
    if (!rs.eof()) catType = rs.fCatType;
  }
  Control &lblGroup = control("lblGroup"), &lblHand = control("lblHand"), &lblFrom = control("lblFrom"),
          &lblTo = control("lblTo"), &lblNumber = control("lblNumber"), &lblQty = control("lblQty"),
          &lblDescription = control("lblDescription"), &lblModelCodes = control("lblModelCodes"),
          &lblSS = control("lblSS"), &lblPrice = control("lblPrice");
  // Read before any column moves, as left by the price heading step in ReportStart.
  const bool priceHidden = !lblPrice.visible();
  if (catType == "2" || catType == "1") {
    for (Control* c : {&lblGroup, &lblHand, &lblFrom, &lblTo}) c->setVisible(false);
    // Number takes Group's place, and each next heading starts 60 units past the right edge of the
    // one before it.
    lblNumber.setLeft(lblGroup.left());
    lblQty.setLeft(lblNumber.left() + lblNumber.width() + 60);
    // Description keeps its right edge by widening by the distance it moved left: a left of 3000
    // moved to 2400 gives a shift of 600 and 600 more width.
    float old = whole(lblDescription.left());
    lblDescription.setLeft(lblQty.left() + lblQty.width() + 60);
    float shift = whole(old - lblDescription.left());
    lblDescription.setWidth(lblDescription.width() + shift);
    // Model codes moves left the same way and also takes the widths freed by From and To.
    old = whole(lblModelCodes.left());
    lblModelCodes.setLeft(lblDescription.left() + lblDescription.width() + 60);
    shift = whole(old - lblModelCodes.left());
    // With Price hidden, Model codes also absorbs Price's width and SS becomes the last column;
    // otherwise Price is placed 60 past SS.
    if (priceHidden) {
      lblModelCodes.setWidth(lblModelCodes.width() + shift + lblFrom.width() + lblTo.width() +
                             lblPrice.width() + 240);
      lblSS.setLeft(lblModelCodes.left() + lblModelCodes.width() + 60);
    } else {
      lblModelCodes.setWidth(lblModelCodes.width() + shift + lblFrom.width() + lblTo.width() + 180);
      lblSS.setLeft(lblModelCodes.left() + lblModelCodes.width() + 60);
      lblPrice.setLeft(lblSS.left() + lblSS.width() + 60);
    }
    // The fields under the hidden headings are hidden too.
    for (const char* n : {"fldGroup", "fldHand", "fldFromDate", "fldToDate"}) control(n).setVisible(false);
    const std::pair<const char*, Control*> below[] = {
        {"fldNumber", &lblNumber},         {"fldQty", &lblQty}, {"fldDescription", &lblDescription},
        {"fldModelCodes", &lblModelCodes}, {"fldSS", &lblSS},   {"fldPrice", &lblPrice}};
    // Each remaining field takes its heading's new left.
    for (auto [field, heading] : below) control(field).setLeft(heading->left());
    return;
  }
  // Other catalogue types keep every column where it is while Price shows.
  if (!priceHidden) return;
  // Price's width goes to Model codes and the columns after it shift right by the same amount: a
  // Price width of 900 moves SS, From and To 900 right and widens Model codes by 900.
  for (Control* c : {&lblFrom, &lblTo, &lblSS}) c->setLeft(c->left() + lblPrice.width());
  lblModelCodes.setWidth(lblModelCodes.width() + lblPrice.width());
  // The fields follow their moved headings.
  control("fldFromDate").setLeft(lblFrom.left());
  control("fldToDate").setLeft(lblTo.left());
  control("fldSS").setLeft(lblSS.left());
}

}  // namespace talvik
