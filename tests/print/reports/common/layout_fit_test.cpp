/*
 * Loads every layout file under print/reports and plants an over-wide text in each visible,
 * fixed-size text field or label. It then runs the report and checks on the display list that each
 * planted text still appears whole and that every printed line fits its box. layoutFiles gathers
 * and sorts the files; linesOf splits a wrapped item into its lines for measuring. Planted texts
 * are matched back to their control by map key, once the newlines added by wrapping are removed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/report/report.h"
#include "platform/report/text_measure.h"
#include "tests/support/private_env.h"

// Every layout of the print module, each text box that cannot grow filled with a text twice its width: the
// display list holds every such text whole, each printed line within its box.

namespace {

using platform::report::ControlKind;
using platform::report::Document;
using platform::report::TextItem;

// The suffix test needs a name longer than the suffix itself, so a file named just ".layout.json"
// is skipped. Sorting keeps the order of the loop, and of any failures, the same from run to run.
std::vector<std::filesystem::path> layoutFiles() {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path reports = testsupport::sourcePath("print/reports");
  for (const auto& e : std::filesystem::recursive_directory_iterator(reports)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 12 && name.substr(name.size() - 12) == ".layout.json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Splits on '\n' and keeps empty pieces: "a\n" gives {"a", ""}, and a text without newlines gives
// one line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}

TEST(LayoutFit, NoTextInABoxThatCannotGrowIsCut) {
  const std::vector<std::filesystem::path> files = layoutFiles();
  // Fails when fewer than 21 layouts are found, so a wrong source path cannot pass with nothing
  // checked.
  ASSERT_GT(files.size(), 20u);
  std::size_t planted = 0;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string json = testsupport::readFile(file);
    // Calling stem twice strips ".json", then ".layout": "parts.layout.json" gives "fit_parts".
    const std::string name = "fit_" + file.stem().stem().string();
    platform::report::Report report(platform::report::EmbeddedLayout{
        name.c_str(), reinterpret_cast<const unsigned char*>(json.data()), json.size()});
    std::map<std::string, std::string> texts;  // planted text -> control
    for (std::size_t si = 0; si < report.sectionCount(); ++si) {
      platform::report::Section& section = report.sectionAt(si);
      for (std::size_t ci = 0; ci < section.controlCount(); ++ci) {
        platform::report::Control& c = section.controlAt(ci);
        const platform::report::ControlState& s = c.state();
        // Skips controls that can grow, hidden ones, summary fields, and those without a positive
        // width.
        if ((s.kind != ControlKind::TextField && s.kind != ControlKind::Label) || s.canGrow || !s.visible ||
            s.summary != platform::report::Summary::None || s.width <= 0) {
          continue;
        }
        // The "T<n>-" prefix numbers texts by the map's size, so every planted text is distinct
        // and maps to one control. Padding repeats until the measured width is at least twice the
        // box: a box 1000 wide gets a text at least 2000 wide.
        std::string text = "T" + std::to_string(texts.size()) + "-";
        while (platform::report::textWidth(text, s.font) < 2 * s.width) text += "Wide0123456789";
        c.setText(text);
        texts[text] = s.name;
      }
    }
    planted += texts.size();
    const platform::report::RunResult result = report.run();
    ASSERT_TRUE(result.ok) << result.errorNumber << " " << result.errorText;
    const Document& doc = report.document();
    std::map<std::string, int> found;
    for (std::size_t p = 0; p < doc.pages.size(); ++p) {
      for (const TextItem* t : doc.texts(p)) {
        std::string whole = t->text;
        // The planted text has no spaces, so wrapping can only insert newlines into it; removing
        // them restores the map key.
        whole.erase(std::remove(whole.begin(), whole.end(), '\n'), whole.end());
        auto planted = texts.find(whole);
        if (planted == texts.end()) continue;
        ++found[whole];
        SCOPED_TRACE(planted->second);
        const platform::report::Font& font = doc.fontOf(*t);
        const std::vector<std::string> lines = linesOf(t->text);
        for (const std::string& line : lines)
          EXPECT_LE(platform::report::textWidth(line, font), t->box.width + 1) << line;
        // One line's height is measured in a box too wide to wrap; n lines must then fit within
        // the box height, plus one.
        const float lineHeight = platform::report::wrappedTextHeight("X", font, 1e6f, false);
        if (lines.size() > 1) {
          EXPECT_LE(lines.size() * lineHeight, t->box.height + 1) << t->text;
        }
      }
    }
    // found's operator[] yields 0 for a text never seen, so a lost text fails here.
    for (const auto& [text, control] : texts) EXPECT_GE(found[text], 1) << control << " lost its text";
  }
  // Guards against the filter above skipping nearly every control.
  EXPECT_GT(planted, 100u);
}

}  // namespace
