#pragma once

// The order printout `rptOrder` and its quotation variant `rptQoute` (market region 1, franchise 32): the
// order lines of section ORDERRECORDS, one detail line a record, priced at `SelectedPriceLevel`, with the
// customer, dealer and vehicle blocks, captions by tag, totals and the header and footer from the order print
// preferences. Both share one frame; `quotation()` tells the variant.

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/report/report.h"
#include "print/core/doc_setup.h"
#include "print/core/report_link.h"
#include "print/printfile/records.h"
#include "print/reports/common/layout_steps.h"
#include "print/reports/order/order_rules.h"

namespace talvik {

class OrderReport : public platform::report::Report {
 public:
  bool quotation() const { return quotation_; }
  // The last run's totals (tests read them).
  const order::Totals& totals() const { return totals_; }

 protected:
  OrderReport(const platform::report::EmbeddedLayout& layout, bool quotation);

  void ActiveReport_ReportStart() override;
  void ActiveReport_DataInitialize() override;
  void ActiveReport_FetchData(bool& eof) override;
  void ActiveReport_Error(platform::report::ErrorEvent& event) override;
  void ResetState() override;

 private:
  // Start steps (order_report.cpp).
  void ApplyLanguageFonts();
  void FitLayoutToPage();
  void ApplyTaggedCaptions();
  void ApplyHeaderFooterPrefs();
  void arrangeColumns();
  void fillBlocks();
  void fitFooterLine();

  // Page events (order_report.cpp).
  void PageHeader_BeforePrint();
  void PageFooter_BeforePrint();
  void drawDetailFrame();

  // Lines (order_lines.cpp).
  void Detail_Format();
  void Detail_BeforePrint();
  void formatPartLine();
  void formatOrderPartLine();
  void formatQuotePartLine();
  std::string levelPrice() const;

  // Special lines (special_lines.cpp).
  void prepareInMenu();
  void FormatSpecialLine(const std::string& type);
  void FormatSpecialLine32(const std::string& type);
  void QuoteSpecialLine32(const std::string& type);
  void groupSubTotalLine(platform::report::Colour colour, bool dashedRule);
  void setAmount(platform::report::Control& c, const std::string& text, bool cut);

  bool quotation_;
  Records rs_;
  clsDocSetup prefs_;  // read once per run
  reports::RunStore store_;
  order::Totals totals_;
  order::LineAmounts pending_;  // amounts of the line formatted last, added when it is placed
  bool HidePartNumbers = false;
  int lineNumber_ = 0;
  bool dataEnded_ = false;
  float descLeft_ = 0, descWidth_ = 0;
  // Job settings read once per run.
  bool euro_ = false, japanLocation_ = false, dms_ = false, hidePricing_ = false;
  bool franchise32_ = false;
  bool displayCat_ = true;
};

class rptOrder : public OrderReport {
 public:
  rptOrder();
};

class rptQoute : public OrderReport {
 public:
  rptQoute();
};

// The shared instance factory of the order family: a new rptOrder or rptQoute; nullptr for any other id.
ReportRef createOrderReport(ReportId id);

}  // namespace talvik
