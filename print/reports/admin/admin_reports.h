#pragma once

// The administration reports: the system-information listing `rptSetupInfo` (SETUPINFO) with its user,
// price-control, labour-rate and fluid tables, the communication-settings listing `rptComms` (COMMUNICATION)
// and the terminal screen print `rptTessil` (TESSIL). Each runs the shared report steps over its own lists.

#include <string>

#include "platform/report/report.h"
#include "print/core/report_link.h"
#include "print/printfile/records.h"
#include "print/reports/common/layout_steps.h"
#include "print/reports/common/report_frame.h"

namespace talvik {

// A table of the system-information listing: rows from one section, headings by tag from another.
class AdminTable : public reports::RowReport {
 protected:
  using RowReport::RowReport;
  // Printer setting, fonts, the fit over every section with the listed lines across the page.
  void startTable(const std::vector<reports::HeadingFont>& sized, const std::vector<std::string>& bold,
                  std::vector<std::string> lines);

  reports::RunStore store_;
};

class sRptUserList : public AdminTable {
 public:
  sRptUserList();

 protected:
  void ActiveReport_ReportStart() override;
};

class sRptPriceList : public AdminTable {
 public:
  sRptPriceList();

 protected:
  void ActiveReport_ReportStart() override;
};

class sRptLabourList : public AdminTable {
 public:
  sRptLabourList();

 protected:
  void ActiveReport_ReportStart() override;
};

class sRptFluidList : public AdminTable {
 public:
  sRptFluidList();

 protected:
  void ActiveReport_ReportStart() override;
};

class rptSetupInfo : public platform::report::Report {
 public:
  rptSetupInfo();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  reports::RunStore store_;
};

class rptComms : public reports::RowReport {
 public:
  rptComms();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  reports::RunStore store_;
};

class rptTessil : public reports::RowReport {
 public:
  rptTessil();

 protected:
  void ActiveReport_ReportStart() override;
};

// The page header of the system-information and communication listings: the frame without a box or spanned
// controls, and the page number in lblPageNo.
void ListingPageHeader(platform::report::Report& rpt);

// A price as the tables print it: a number in the "Standard" format ("1,234.50"); any other text unchanged.
std::string standardPrice(const std::string& text);
// A communication record's detail: the printing machine's memory where the caption is "MEMORY:".
std::string commsDetail(const Records& rs);

// The shared instance factory of the administration reports; nullptr for any other id.
ReportRef createAdminReport(ReportId id);

}  // namespace talvik
