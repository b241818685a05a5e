// The illustration print: where the picture goes, where each callout is drawn, and what a run without a
// picture or with a note too long for the page does.

#include "print/reports/vehicle/illustration.h"

#include <gtest/gtest.h>

#include <QImage>

#include "tests/print/reports/vehicle/list_fixture.h"

namespace talvik::testing {
namespace {

// Each case places a w x h picture in an A x H area. The scale is the smaller of A/w and H/h,
// never above 1, and growth is that scale less 1. The left edge centres the scaled width in A.
// Example: 20000x12000 in 10000x9000 has factors 0.5 and 0.75, so 0.5 wins, giving 10000x6000 at
// left 0 and growth -0.5.
TEST(PlacePicture, ShrinksByTheSmallerFactorNeverEnlargesAndCentres) {
  struct Case {
    double w, h, A, H;
    double left, width, height;
    float growth;
  };
  // In the tall case the scale 9000/18000 = 0.5 gives a width of 3000, centred at (10000 - 3000) /
  // 2 = 3500. The last case scales by 1e-5, so growth is -0.99999 and the height is 5000.
  const Case cases[] = {
      {4000, 3000, 10000, 9000, 3000, 4000, 3000, 0},       // small: natural size, centred
      {20000, 4000, 10000, 9000, 0, 10000, 2000, -0.5f},    // twice too wide
      {6000, 18000, 10000, 9000, 3500, 3000, 9000, -0.5f},  // twice too tall
      {20000, 12000, 10000, 9000, 0, 10000, 6000, -0.5f},   // both: the width limit stands
      {1e9, 5e8, 10000, 9000, 0, 10000, 5000, -0.99999f},   // far past any 32-bit product
  };
  for (const Case& c : cases) {
    Placement p = placePicture(c.w, c.h, c.A, c.H);
    EXPECT_NEAR(p.left, c.left, 0.5) << c.w << "x" << c.h;
    EXPECT_NEAR(p.width, c.width, 0.5) << c.w << "x" << c.h;
    EXPECT_NEAR(p.height, c.height, 0.5) << c.w << "x" << c.h;
    EXPECT_NEAR(p.growth, c.growth, 1e-4) << c.w << "x" << c.h;
    // Whatever the case, the placed size stays inside the area.
    EXPECT_LE(p.width, c.A);
    EXPECT_LE(p.height, c.H);
  }
}

// Builds an IMAGERECTS record with right, top and bottom fixed at 60, 20 and 40 pixels, so only
// the type, left edge, colour and size vary between cases.
Records callout(const std::string& type, const std::string& left, const std::string& colour = "255",
                const std::string& size = "12") {
  Records rs;
  rs.fType = type;
  rs.fLeft = left;
  rs.fRight = "60";
  rs.fTop = "20";
  rs.fBottom = "40";
  rs.fColor = colour;
  rs.fFontSize = size;
  return rs;
}

// Type 4 expects a width of (60 - 10) * 15 = 750 and a height of (40 - 20) * 15 = 300, and type 1
// expects 100 more width. Type 3 is centred, with zero width and 300 lower, only under franchise
// 128 or 256. Under 32 or no franchise at all, type 3 lays out as type 4.
TEST(CalloutBox, GeometryByTypeAndFranchiseAtFifteenTwipsAPixel) {
  struct Case {
    std::string type;
    std::optional<double> franchise;
    std::int64_t x, y, width, height;
    bool centred;
  };
  // Offsets from the picture's corner (1000, 2000): 195 across and 300 down for an ordinary callout.
  const Case cases[] = {
      {"1", 128, 1195, 2300, 850, 300, false}, {"4", 128, 1195, 2300, 750, 300, false},
      {"3", 128, 1195, 2600, 0, 300, true},    {"3", 256, 1195, 2600, 0, 300, true},
      {"3", 32, 1195, 2300, 750, 300, false},  {"3", std::nullopt, 1195, 2300, 750, 300, false},
  };
  for (const Case& c : cases) {
    CalloutFrame fr;
    fr.originX = 1000;
    fr.originY = 2000;
    fr.franchise = c.franchise;
    std::optional<CalloutBox> b = calloutBox(callout(c.type, "10"), fr);
    ASSERT_TRUE(b) << c.type;
    EXPECT_EQ(b->x, c.x) << c.type;
    EXPECT_EQ(b->y, c.y) << c.type;
    EXPECT_EQ(b->width, c.width) << c.type << " " << c.franchise.value_or(-1);
    EXPECT_EQ(b->height, c.height) << c.type;
    EXPECT_EQ(b->centred, c.centred) << c.type;
    EXPECT_EQ(b->fontSize, 12);
  }
}

// A record is skipped rather than drawn when its left edge, colour or font size is no number, when
// its type is unknown, or when its rectangle is all zeros.
TEST(CalloutBox, BadRecordsAreSkippedAndSizesStayDrawable) {
  CalloutFrame fr;
  EXPECT_FALSE(calloutBox(callout("1", "abc"), fr));
  Records zero = callout("1", "0");
  zero.fRight = zero.fTop = zero.fBottom = "0";
  EXPECT_FALSE(calloutBox(zero, fr));
  EXPECT_FALSE(calloutBox(callout("x", "10"), fr));
  EXPECT_FALSE(calloutBox(callout("1", "10", "red"), fr));
  EXPECT_FALSE(calloutBox(callout("1", "10", "0", "big"), fr));
  // Half size: 8 points smaller per unit of shrinkage, then the user's adjustment; never below 1 point.
  fr.growth = -0.5f;
  fr.fontAdjustment = 2;
  // 12 - 8 * 0.5 = 8, plus the adjustment 2, gives 10.
  EXPECT_EQ(calloutBox(callout("1", "10", "0", "12"), fr)->fontSize, 10);
  fr.fontAdjustment = -5;
  // 3 - 4 - 5 = -6, which is raised to the 1-point floor.
  EXPECT_EQ(calloutBox(callout("1", "10", "0", "3"), fr)->fontSize, 1);
}

// Ties go to the even neighbour: 11.5 and 12.5 both become 12, 254.5 becomes 254 and 255.5 becomes
// 256. A colour of -1 expects 0xFFFFFFFF, its 32-bit two's-complement pattern.
TEST(CalloutBox, SizeAndColourRoundHalfToEven) {
  const struct {
    const char* colour;
    const char* size;
    std::uint32_t wantColour;
    double wantSize;
  } cases[] = {
      {"255", "11.5", 255, 12}, {"254.5", "12.5", 254, 12},     {"255.5", "9.7", 256, 10},
      {"9.7", "9.2", 10, 9},    {"-1", "10.5", 0xFFFFFFFF, 10},
  };
  const CalloutFrame fr;
  for (const auto& c : cases) {
    std::optional<CalloutBox> b = calloutBox(callout("1", "10", c.colour, c.size), fr);
    ASSERT_TRUE(b) << c.colour << " " << c.size;
    EXPECT_EQ(b->colour, c.wantColour) << c.colour;
    EXPECT_EQ(b->fontSize, c.wantSize) << c.size;
  }
  // A colour past a 32-bit value does not convert: the callout is skipped, as one that is no number.
  for (const char* colour : {"1e30", "4294967296", "-2147483649"})
    EXPECT_FALSE(calloutBox(callout("1", "10", colour), fr)) << colour;
}

// Fixture for whole report runs: a print file with a picture title, a caption, a lexicon entry and
// three callouts. The middle callout's type is no number, so it must not print.
class Illustration : public ListTest {
 protected:
  ListJob job() {
    ListJob j;
    j.add("METADATA", {"PRINTTYPE=IMAGE", "FONTNAME=Liberation Sans", "FRANCHISE=128"});
    j.add("IMAGEHEADER", {"TITLE=Front suspension<CR>Left side"});
    j.add("REPORTCAPTIONS", {"VIN=1ABCD23EFG4567890"});
    j.add("LEXICON", {"856=Licensed data"});
    j.add("IMAGERECTS",
          {"TYPE=1|DECODE=First callout|LEFT=100|RIGHT=400|TOP=100|BOTTOM=200|COLOR=255|FONTSIZE=12|",
           "TYPE=one|DECODE=Bad callout|LEFT=100|RIGHT=400|TOP=100|BOTTOM=200|COLOR=255|FONTSIZE=12|",
           "TYPE=4|DECODE=Last callout|LEFT=3000|RIGHT=3500|TOP=2500|BOTTOM=2700|COLOR=0|FONTSIZE=12|"});
    return j;
  }
  // ImageNoteText is shared state that a run reads and can clear. Emptying it here keeps a note
  // set by one test from reaching the next, and it is done before the base class releases its
  // services.
  void TearDown() override {
    ImageNoteText.clear();
    ListTest::TearDown();
  }
  // Prints a grey picture of w x h pixels at 15 twips a pixel under the given title.
  void runPicture(rptImage& r, const std::string& title, int w, int h) {
    ListJob j = job();
    // Section 1 is IMAGEHEADER because METADATA was added first. This swaps in the given title
    // before load appends the preference file path.
    j.sections[1].second = {"TITLE=" + title};
    load(j);
    // The run prints the picture the preview double holds; a test that sets none gets the load
    // error.
    windows_.preview_.image = QImage(w, h, QImage::Format_RGB32);
    windows_.preview_.image.fill(Qt::gray);
    r.setTwipsPerPixel(15, 15);
    runOk(r);
  }
  // Returns the last image item on the first page, or nullptr when there is none. at() throws on a
  // document with no pages, so callers check the page count first.
  static const platform::report::ImageItem* placedPicture(const platform::report::Document& doc) {
    const platform::report::ImageItem* img = nullptr;
    for (const platform::report::Item& it : doc.pages.at(0).items)
      if (auto* i = std::get_if<platform::report::ImageItem>(&it)) img = i;
    return img;
  }
};

// At 15 twips a pixel, 4000 pixels is 60000 twips, wider than the framed width. The picture must
// therefore shrink (negative growth) while keeping its 4:3 ratio and staying within the margins,
// give or take one twip.
TEST_F(Illustration, LargePictureFitsThePrintWidthWithItsCallouts) {
  rptImage r;
  runPicture(r, "Front suspension", 4000, 3000);
  const platform::report::Document& doc = r.document();
  ASSERT_EQ(doc.pages.size(), 1u);
  const platform::report::ImageItem* img = placedPicture(doc);
  ASSERT_TRUE(img);
  const double left = margin(pageSetup().Left());
  EXPECT_GE(img->box.left, left - 1);
  EXPECT_LE(img->box.left + img->box.width, left + framed(doc.pages[0]) + 1);
  EXPECT_NEAR(img->box.width / img->box.height, 4.0 / 3.0, 0.01);
  EXPECT_LT(r.GrowthRatio, 0);
  EXPECT_TRUE(findText(doc, "First callout"));
  EXPECT_TRUE(findText(doc, "Last callout"));
  EXPECT_FALSE(findText(doc, "Bad callout"));
  // The first callout starts at its rectangle's corner on the placed picture, three pixels to the right.
  const double fx = 15 * (1 + r.GrowthRatio);
  // Pixel offsets scale by fx, the twips one picture pixel takes once shrunk, but the 45-twip step
  // to the right stays unscaled.
  EXPECT_NEAR(findText(doc, "First callout")->box.left, img->box.left + 100 * fx + 45, 2);
  EXPECT_NEAR(findText(doc, "First callout")->box.top, img->box.top + 100 * fx, 2);
}

// A title that grows pushes the picture down; the callouts go down with it and keep their places on it.
TEST_F(Illustration, CalloutsFollowThePictureBelowATitleThatGrew) {
  // Twelve copies of a long phrase make a title that must wrap. The <CR> case instead breaks the
  // title into four lines by markup.
  std::string longTitle;
  for (int i = 0; i < 12; ++i) longTitle += "Front suspension, left side, lower control arm and bushes ";
  struct Case {
    const char* name;
    std::string title;
    bool grows;
  } cases[] = {{"one line", "Front suspension", false},
               {"wrapped", longTitle, true},
               {"broken", "Front suspension<CR>Left side<CR>Lower arm<CR>Bushes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rptImage r;
    runPicture(r, c.title, 400, 300);
    const platform::report::Document& doc = r.document();
    ASSERT_EQ(doc.pages.size(), 1u);
    const platform::report::ImageItem* img = placedPicture(doc);
    ASSERT_TRUE(img);
    // 400 x 300 pixels is 6000 x 4500 twips, which fits, so the picture keeps its natural size and
    // the offsets below are plain pixels times 15.
    ASSERT_EQ(r.GrowthRatio, 0);  // natural size: 15 twips a pixel on the page
    const double headerBottom = margin(pageSetup().Top()) + 1620;
    if (c.grows) {
      // A one-line title leaves the picture 30 twips below the header; a grown title must push it
      // more than 100 twips further down.
      EXPECT_GT(img->box.top, headerBottom + 30 + 100);
    } else {
      EXPECT_NEAR(img->box.top, headerBottom + 30, 1);
    }
    const platform::report::TextItem* first = findText(doc, "First callout");
    const platform::report::TextItem* last = findText(doc, "Last callout");
    ASSERT_TRUE(first);
    ASSERT_TRUE(last);
    // Offsets are measured from the placed picture, so they hold whatever the title did. The last
    // callout's 3000 pixels lie past the 400-pixel picture and are still placed by the same rule.
    EXPECT_NEAR(first->box.left - img->box.left, 100 * 15 + 45, 1);
    EXPECT_NEAR(first->box.top - img->box.top, 100 * 15, 1);
    EXPECT_NEAR(last->box.left - img->box.left, 3000 * 15 + 45, 1);
    EXPECT_NEAR(last->box.top - img->box.top, 2500 * 15, 1);
  }
}

// No picture is set in the preview double, so the test accepts either no pages or a failed run and
// requires only the logged message.
TEST_F(Illustration, WithoutAPictureNothingIsPrintedAndTheUserIsTold) {
  load(job());
  rptImage r;
  platform::report::RunResult res = r.run();
  EXPECT_TRUE(r.document().pages.empty() || !res.ok);
  bool told = false;
  for (const std::string& l : log_)
    told |= l.find("An Error Has Occured While Trying To Load Image.") != std::string::npos;
  EXPECT_TRUE(told);
}

// 400 note lines cannot fit on one page. The run must empty ImageNoteText, log the warning, and
// still print the callouts without any note line.
TEST_F(Illustration, NoteTooLongForThePageIsDroppedAndTheRunStartsAgain) {
  load(job());
  windows_.preview_.image = QImage(400, 300, QImage::Format_RGB32);
  std::string note;
  for (int i = 0; i < 400; ++i) note += "A long note line " + std::to_string(i) + "\n";
  ImageNoteText = note;
  rptImage r;
  r.setTwipsPerPixel(15, 15);
  runOk(r);
  EXPECT_TRUE(ImageNoteText.empty());
  bool told = false;
  for (const std::string& l : log_) told |= l.find("Note May Be Too Long For Page.") != std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_FALSE(findText(r.document(), "A long note line 0"));
  EXPECT_TRUE(findText(r.document(), "First callout"));
}

}  // namespace
}  // namespace talvik::testing
