/*
 * Checks the report's outputs: exact plain text with form feeds between pages, PDF export, page
 * images from renderPage, the fallback to an offscreen GUI platform, and exports that must fail
 * with an error message. The PDF is inspected through the pdftotext, pdfinfo and pdffonts
 * command-line tools. Most tests run a sample report over a range of rows and then export or
 * render its Document; fontSampler instead builds a Document by hand to exercise the font mapping
 * alone.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/report/fonts.h"
#include "platform/report/outputs.h"
#include "platform/report/report.h"
#include "tests/platform/report/sample_report.h"
#include "tests/support/command_output.h"
#include "tests/support/private_env.h"

namespace {

// The embedded column ("emb") of every font that pdffonts lists.
std::vector<std::string> embedded(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // The first two lines of the pdffonts listing are the column heading and its rule.
    if (++n <= 2 || line.empty()) continue;
    std::vector<std::string> tokens;
    std::istringstream words(line);
    for (std::string w; words >> w;) tokens.push_back(w);
    // Font names and types can contain spaces, so emb is counted from the end of the row: it is
    // fifth from last, ahead of sub, uni and the two-part object ID. Rows with fewer than six
    // tokens are skipped.
    if (tokens.size() >= 6) out.push_back(tokens[tokens.size() - 5]);
  }
  return out;
}

// One page holding a line of text in each font (name as the report gives it).
platform::report::Document fontSampler(const std::vector<std::pair<std::string, std::string>>& lines) {
  platform::report::Document doc;
  doc.name = "Fonts";
  platform::report::Page page;
  page.width = 11906;
  page.height = 16838;
  // Lines start 1440 twips down and each one moves 500 twips lower, so the boxes never overlap.
  float y = 1440;
  for (const auto& [font, text] : lines) {
    platform::report::Font f;
    f.name = font;
    f.size = 11;
    doc.fonts.push_back(f);
    platform::report::TextItem t;
    t.box = {1440, y, 9000, 400};
    t.text = text;
    // The item refers to its font by index into doc.fonts, here the entry just pushed.
    t.font = static_cast<std::uint16_t>(doc.fonts.size() - 1);
    t.lineHeight = 300;
    page.items.emplace_back(t);
    y += 500;
  }
  doc.pages.push_back(page);
  return doc;
}

TEST(ReportOutput, TextOutputIsExact) {
  sample::SampleReport r(sample::rows(1, 2));
  ASSERT_TRUE(r.run().ok);
  // One group of two rows. The text output places controls at fixed columns, and exporting to Text
  // must write exactly documentText's string.
  EXPECT_EQ(
      platform::report::documentText(r.document()),
      "      Sample Listing\n"
      "      Group A\n"
      "        Item 1                                                                          1,000.50\n"
      "        Item 2                                                                          2,000.50\n"
      "      End of           Group A\n"
      "      Lines 2                                       1 of 1\n");
  testsupport::TempDir dir;
  std::string error;
  ASSERT_TRUE(r.exportTo(platform::report::ExportFormat::Text, dir / "r.txt", &error)) << error;
  EXPECT_EQ(testsupport::readFile(dir / "r.txt"), platform::report::documentText(r.document()));
}

TEST(ReportOutput, PagesAreSeparatedByFormFeeds) {
  // Twenty rows fill two pages, so exactly one form feed separates them, and the second page opens
  // with the page header again and continues at Item 15.
  sample::SampleReport r(sample::rows(1, 20));
  ASSERT_TRUE(r.run().ok);
  std::string text = platform::report::documentText(r.document());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 1);
  EXPECT_NE(text.find("\f      Sample Listing\n        Item 15 "), std::string::npos);
}

TEST(ReportOutput, PdfCarriesTheTextOfEveryPageWithEmbeddedFonts) {
  testsupport::TempDir dir;
  sample::SampleReport r(sample::rows(1, 20));
  ASSERT_TRUE(r.run().ok);
  std::string error;
  ASSERT_TRUE(r.exportTo(platform::report::ExportFormat::Pdf, dir / "s.pdf", &error)) << error;
  std::string pdf = (dir / "s.pdf").string();
  // -layout keeps each line's columns together, and pdftotext ends every page with a form feed,
  // hence the count of two.
  std::string text = testsupport::commandOutput("pdftotext -layout '" + pdf + "' -");
  EXPECT_NE(text.find("Sample Listing"), std::string::npos);
  EXPECT_NE(text.find("Item 1 "), std::string::npos);
  EXPECT_NE(text.find("Item 20"), std::string::npos);
  EXPECT_NE(text.find("1,000.50"), std::string::npos);  // punctuation survives the glyph runs
  EXPECT_NE(text.find("1 of 2"), std::string::npos);
  EXPECT_NE(text.find("2 of 2"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 2);
  std::string info = testsupport::commandOutput("pdfinfo '" + pdf + "'");
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("612 x 360 pts"), std::string::npos) << info;  // 12240 x 7200 twips
  std::string fonts = testsupport::commandOutput("pdffonts '" + pdf + "'");
  EXPECT_NE(fonts.find("LiberationSans-Bold"), std::string::npos) << fonts;
  std::vector<std::string> emb = embedded(fonts);
  // The listing must show exactly two fonts, and both must be embedded.
  EXPECT_EQ(emb, std::vector<std::string>(2, "yes")) << fonts;
}

TEST(ReportOutput, WindowsFamiliesAndJapaneseSurviveThePdf) {
  testsupport::TempDir dir;
  // Windows face names must map to substitute families that have the glyphs, including a MS Gothic
  // line and an Arial line that mixes Latin with multibyte UTF-8 text.
  platform::report::Document doc =
      fontSampler({{"Arial", "Arial line"},
                   {"Courier New", "Courier line"},
                   {"Times New Roman", "Times line"},
                   {"MS Sans Serif", "Sans serif line"},
                   {"MS Gothic", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe9\x83\xa8\xe5\x93\x81"},
                   {"Arial", "Parts \xe9\x83\xa8\xe5\x93\x81\xe7\x95\xaa\xe5\x8f\xb7 list"}});
  std::string pdf = (dir / "fonts.pdf").string();
  std::string error;
  ASSERT_TRUE(platform::report::writePdf(doc, pdf, &error)) << error;
  std::string text = testsupport::commandOutput("pdftotext '" + pdf + "' -");
  for (const char* expected : {"Arial line", "Courier line", "Times line", "Sans serif line",
                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe9\x83\xa8\xe5\x93\x81",
                               "Parts \xe9\x83\xa8\xe5\x93\x81\xe7\x95\xaa\xe5\x8f\xb7 list"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  std::string fonts = testsupport::commandOutput("pdffonts '" + pdf + "'");
  // The font listing must name a substitute family for each requested face.
  for (const char* face : {"LiberationSans", "LiberationMono", "LiberationSerif", "IPAGothic"}) {
    EXPECT_NE(fonts.find(face), std::string::npos) << face << "\n" << fonts;
  }
  std::vector<std::string> emb = embedded(fonts);
  EXPECT_GE(emb.size(), 4u) << fonts;
  // Every listed font row must say "yes" in the emb column, and at least four fonts must appear.
  EXPECT_EQ(std::count(emb.begin(), emb.end(), "yes"), static_cast<long>(emb.size())) << fonts;
}

TEST(ReportOutput, ImageRendersThePage) {
  sample::SampleReport r(sample::rows(1, 2));
  ASSERT_TRUE(r.run().ok);
  QImage img = platform::report::renderPage(r.document(), 0, 96);
  // 1440 twips make an inch, so at 96 dpi the 12240 x 7200 twip page is 816 x 480 pixels.
  EXPECT_EQ(img.width(), 816);  // 12240 twips at 96 dpi
  EXPECT_EQ(img.height(), 480);
  // The red canvas rule of the page header is drawn 1270 twips down (about 85 px).
  bool red = false;
  // Scans rows 80 to 89 at x = 400 for a strongly red pixel, leaving a margin around the 85 px
  // where the rule should land.
  for (int y = 80; y < 90 && !red; ++y) {
    QColor c = img.pixelColor(400, y);
    red = c.red() > 200 && c.green() < 100 && c.blue() < 100;
  }
  EXPECT_TRUE(red);
}

TEST(ReportOutput, ADisplayThatCannotBeOpenedFallsBackToOffscreen) {
  // A fresh process with a stale DISPLAY (an old remote session) and no platform of its own choosing: the
  // engine still gets its application, offscreen, instead of aborting inside Qt.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("QT_QPA_PLATFORM");
        unsetenv("WAYLAND_DISPLAY");
        setenv("DISPLAY", ":7777", 1);
        platform::report::ensureGuiApplication();
        std::exit(QGuiApplication::platformName() == "offscreen" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each refusal returns false and fills error, and error is cleared between attempts so every
// message is checked on its own.
TEST(ReportOutput, ExportsRefuseWhatCannotBeWritten) {
  sample::SampleReport r(sample::rows(1, 1));
  std::string error;
  EXPECT_FALSE(r.exportTo(platform::report::ExportFormat::Pdf, "/tmp/never.pdf", &error));  // not run yet
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(r.run().ok);
  error.clear();
  EXPECT_FALSE(r.exportTo(platform::report::ExportFormat::Pdf, "/nonexistent-dir/x.pdf", &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(
      r.exportTo(platform::report::ExportFormat::Rtf, "/tmp/x.rtf", &error));  // no writer installed here
  EXPECT_FALSE(error.empty());
}

}  // namespace
