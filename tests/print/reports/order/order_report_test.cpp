// The order and quotation printouts run on print files: what the pages say.

#include "order_report.h"

#include <gtest/gtest.h>

#include "order_fixture.h"
#include "report/formats.h"

namespace talvik::testing {
namespace {

std::string pagesText(report::Report& r) {
  report::RunResult res = r.run();
  EXPECT_TRUE(res.ok) << res.errorNumber << " " << res.errorText;
  return report::documentText(r.document());
}

TEST_F(OrderTest, PartLinePricedAtLevelWithBlocksCaptionsAndPreferences) {
  OrderJob job;
  job.captions = {"CustomerName=Ada Lovelace", "DescriptionCaption=Beschreibung", "Date=14/12/2026"};
  job.dealer = {"Name=Harbour Motors", "Street=1 Quay Rd"};
  OrderLine l;
  l.qty = "3";
  l.description = "Oil filter";
  job.lines = {l};
  load(job, {.header = "ACME ORDER", .footer = "Thank you"});
  SelectedPriceLevel = 2;
  rptOrder r;
  std::string t = pagesText(r);
  EXPECT_NE(t.find("ACME ORDER"), std::string::npos) << t;
  EXPECT_NE(t.find("Thank you"), std::string::npos) << t;
  EXPECT_NE(t.find("Harbour Motors"), std::string::npos) << t;
  EXPECT_NE(t.find("1 Quay Rd"), std::string::npos) << t;
  EXPECT_NE(t.find("Beschreibung"), std::string::npos) << t;
  EXPECT_NE(t.find("Ada Lovelace"), std::string::npos) << t;
  // Level 2 of 10&20&30&40&50 is 30; three of them 90.
  EXPECT_NE(t.find("Oil filter"), std::string::npos) << t;
  EXPECT_NE(t.find("30.00     90.00"), std::string::npos) << t;
  EXPECT_NE(t.find("Total:      90.00"), std::string::npos) << t;
}

}  // namespace
}  // namespace talvik::testing
