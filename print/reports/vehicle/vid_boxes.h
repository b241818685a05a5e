#pragma once

// The vehicle identification boxes of print type VIDBOX and the code lists they hold. A box prints the
// vehicle block at the top of every page and, once below it, each code list whose print-file section has
// records; the lists are sub-reports made afresh on every run of their box.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/report/report.h"
#include "print/core/report_link.h"
#include "print/reports/common/layout_steps.h"
#include "print/reports/common/report_frame.h"

namespace talvik {

// One code list: its rows from one section, each text whole and wrapped in its column, its headings by tag
// from REPORTCAPTIONS, fitted to the page.
class CodeList : public reports::RowReport {
 protected:
  CodeList(const platform::report::EmbeddedLayout& layout, reports::UnboundRows rows,
           std::vector<reports::HeadingFont> headings);

  void ActiveReport_ReportStart() override;
  void ResetState() override;
  // After the fit, before the captions.
  virtual void beforeCaptions() {}

  std::vector<reports::HeadingFont> headings_;
  reports::RunStore store_;
};

class sRptOptionCodes : public CodeList {
 public:
  sRptOptionCodes();
};

class sRptSpecCodes : public CodeList {
 public:
  sRptSpecCodes();
};

class sRptRHQAccessory : public CodeList {
 public:
  sRptRHQAccessory();
};

class sRptRHQAddlInfo : public CodeList {
 public:
  sRptRHQAddlInfo();
};

class sRptAddlInfo : public CodeList {
 public:
  sRptAddlInfo();
};

// The one-column list; `ReportType` picks the section and the heading: 0 AVSCODES, 1 VINDECODE, 2 VCIS.
class sRptAVS : public CodeList {
 public:
  sRptAVS();
  std::int16_t ReportType = 0;
  bool setMember(std::string_view name, const platform::report::Value& value) override;

 protected:
  void beforeCaptions() override;
};

// The box family: the same steps over each box's own controls, sections and lists.
class VidBox : public platform::report::Report {
 protected:
  struct Spec {
    std::vector<reports::HeadingFont> headings;
    std::vector<std::string> captionSections;
    std::vector<std::string> vidSections;
    bool locationPair = true;
    std::string timeField;
  };
  VidBox(const platform::report::EmbeddedLayout& layout, Spec spec);

  void ActiveReport_ReportStart() override;
  void ResetState() override { store_.clear(); }
  virtual std::vector<reports::SubReportEntry> subReports() = 0;

 private:
  reports::PageFrame frame() const;

  Spec spec_;
  reports::RunStore store_;
};

class rptRHQVIDbox : public VidBox {
 public:
  rptRHQVIDbox();

 protected:
  std::vector<reports::SubReportEntry> subReports() override;
};

class rptZPWVIDbox : public VidBox {
 public:
  rptZPWVIDbox();

 protected:
  std::vector<reports::SubReportEntry> subReports() override;
};

class rptVIDbox : public VidBox {
 public:
  rptVIDbox();

 protected:
  std::vector<reports::SubReportEntry> subReports() override;
};

// The boxes' shared instances; nullptr for any other id.
ReportRef createVidBox(ReportId id);

}  // namespace talvik
