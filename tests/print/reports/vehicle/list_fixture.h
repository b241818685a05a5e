#pragma once

// Print files for the catalogue lists and the services a report run needs: the test printer back end, the
// preview window's doubles (the price-level list's text) and a private folder for the preference file.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/printing/printer_system.h"
#include "platform/report/report.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/core/testing/job_doubles.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"
#include "print/reports/common/layout_steps.h"
#include "tests/support/private_env.h"

namespace talvik::testing {

// Sections in file order: name and lines.
struct ListJob {
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;

  ListJob& add(const std::string& name, std::vector<std::string> lines) {
    for (auto& s : sections) {
      if (s.first == name) {
        s.second.insert(s.second.end(), lines.begin(), lines.end());
        return *this;
      }
    }
    sections.emplace_back(name, std::move(lines));
    return *this;
  }
  std::string text() const {
    std::string t;
    for (const auto& [name, lines] : sections) {
      t += "<" + name + ">\r\n";
      for (const auto& l : lines) t += l + "\r\n";
      t += "</" + name + ">\r\n";
    }
    return t + "END\r\n";
  }
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    printers_ = platform::printing::makeTestPrinterSystem(dir_.path().string());
    services().printers = printers_.get();
    services().windows = &windows_;
    resetModuleState();
    releasePageSetup();
  }
  void TearDown() override {
    CurrentReport.reset();
    releasePageSetup();
    releaseFileProcessor();
    services() = {};
  }

  void load(ListJob job) {
    job.add("METADATA", {"PRINTPREF=" + (dir_ / "prefs.dat").string()});
    releaseFileProcessor();
    storePrintFileText(job.text(), "WINDOWS-1252");
  }

  // The price-level list as the preview shows it for a supersession list.
  void showPricing(const std::string& name) {
    windows_.preview_.shownPricing = name.empty() ? "" : name + std::string(80, ' ') + "PRICE3";
  }

  static void runOk(platform::report::Report& r) {
    platform::report::RunResult res = r.run();
    ASSERT_TRUE(res.ok) << res.errorNumber << " " << res.errorText;
  }

  // Margins as the page setup gives them, and the framed width W of a page.
  static platform::report::Twips margin(double mm) { return reports::mmToTwips(mm); }
  platform::report::Twips framed(const platform::report::Page& p) const {
    return static_cast<platform::report::Twips>(
        std::nearbyint(p.width - margin(pageSetup().Left()) - margin(pageSetup().Right())));
  }

  testsupport::TempDir dir_;
  std::unique_ptr<platform::printing::PrinterSystem> printers_;
  Log log_;
  FakeWindows windows_{log_};
};

inline const platform::report::TextItem* findText(const platform::report::Document& doc,
                                                  const std::string& text, std::size_t page = 0) {
  for (const platform::report::TextItem* t : doc.texts(page)) {
    if (t->text == text) return t;
  }
  return nullptr;
}

// The item printed on the line of `anchor` (same top) at or right of `minLeft`; nullptr when none is.
inline const platform::report::TextItem* itemRightOf(const platform::report::Document& doc,
                                                     const platform::report::TextItem& anchor,
                                                     platform::report::Twips minLeft, std::size_t page = 0) {
  for (const platform::report::TextItem* t : doc.texts(page)) {
    if (t != &anchor && std::fabs(t->box.top - anchor.box.top) < 1 && t->box.left >= minLeft) return t;
  }
  return nullptr;
}

// The text printed on the line of `anchor` (same top) at or right of `minLeft`; empty when none is.
inline std::string textRightOf(const platform::report::Document& doc, const std::string& anchor,
                               platform::report::Twips minLeft, std::size_t page = 0) {
  const platform::report::TextItem* a = findText(doc, anchor, page);
  if (!a) return "<no " + anchor + ">";
  const platform::report::TextItem* t = itemRightOf(doc, *a, minLeft, page);
  return t ? t->text : std::string();
}

// Every text of every page in print order, one a line.
inline std::string allText(const platform::report::Document& doc) {
  std::string t;
  for (std::size_t p = 0; p < doc.pages.size(); ++p) {
    for (const platform::report::TextItem* item : doc.texts(p)) t += item->text + "\n";
  }
  return t;
}

}  // namespace talvik::testing
