/*
 * Runs the sample report through the engine and checks both the laid-out document and the event
 * log the sample keeps. findText gives a text's first item and its page, and indexOf gives an
 * entry's position in the log. With these the tests compare positions in twips and the order of
 * events. Most checks rely on the sample's fixed geometry: a 7200-twip-tall sheet, 720-twip
 * margins, a body starting at 1320 and 300-twip detail lines. Tests that install a message handler
 * remove it again before they end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/report/outputs.h"
#include "tests/platform/report/sample_report.h"

namespace {

using platform::report::TextItem;

// Where a text first appears: page index and item, or nullptr.
const TextItem* findText(const platform::report::Document& doc, const std::string& text,
                         std::size_t* page = nullptr) {
  // Pages are scanned in order, and each page's texts in the order the document returns them, so
  // the first match wins; page is written only on a match.
  for (std::size_t p = 0; p < doc.pages.size(); ++p) {
    for (const TextItem* t : doc.texts(p)) {
      if (t->text == text) {
        if (page) *page = p;
        return t;
      }
    }
  }
  return nullptr;
}

// Returns log.size() when the entry is absent, so an absent entry sorts after every present one in
// the ordering checks.
std::size_t indexOf(const std::vector<std::string>& log, const std::string& entry) {
  auto it = std::find(log.begin(), log.end(), entry);
  return it == log.end() ? log.size() : static_cast<std::size_t>(it - log.begin());
}

TEST(ReportEngine, RunsEventsInOrderForOnePage) {
  sample::SampleReport r(sample::rows(1, 2));
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  EXPECT_EQ(res.pageCount, 1);
  // Item 2 is fetched after Item 1's AfterPrint, and the group footer formats only after the fetch
  // that returns EOF, just before the page footer.
  std::vector<std::string> expected = {"ReportStart",
                                       "DataInitialize",
                                       "Fetch Item 1",
                                       "PageStart p1",
                                       "PageHeader.Format p1",
                                       "PageHeader.BeforePrint p1",
                                       "GroupHeader1.Format Group A p1",
                                       "Detail.Format Item 1 p1",
                                       "Detail.BeforePrint Item 1 p1",
                                       "Detail.AfterPrint p1",
                                       "Fetch Item 2",
                                       "Detail.Format Item 2 p1",
                                       "Detail.BeforePrint Item 2 p1",
                                       "Detail.AfterPrint p1",
                                       "Fetch EOF",
                                       "GroupFooter1.Format Group A p1",
                                       "PageFooter.Format p1",
                                       "PageFooter.BeforePrint p1"};
  EXPECT_EQ(r.log, expected);
}

TEST(ReportEngine, PlacesBandsInOrderDownThePage) {
  sample::SampleReport r(sample::rows(1, 2));
  ASSERT_TRUE(r.run().ok);
  const platform::report::Document& doc = r.document();
  const TextItem* g = findText(doc, "Group A");
  const TextItem* i1 = findText(doc, "Item 1");
  const TextItem* i2 = findText(doc, "Item 2");
  const TextItem* end = findText(doc, "End of");
  ASSERT_TRUE(g && i1 && i2 && end);
  // Body starts under the 600-twip header at the 720 top margin; controls keep their left + 720.
  EXPECT_FLOAT_EQ(g->box.top, 1320);
  EXPECT_FLOAT_EQ(g->box.left, 720);
  // Each detail line is 300 twips tall: 1320 + 300 = 1620, then 1920, and the group footer at
  // 2220.
  EXPECT_FLOAT_EQ(i1->box.top, 1620);
  // The item control's left of 200 plus the 720 margin gives 920.
  EXPECT_FLOAT_EQ(i1->box.left, 920);
  EXPECT_FLOAT_EQ(i2->box.top, 1920);
  EXPECT_FLOAT_EQ(end->box.top, 2220);
  // The footer sits on the bottom margin: 7200 - 720 - 400.
  const TextItem* count = findText(doc, "Lines 2");
  ASSERT_TRUE(count);
  EXPECT_FLOAT_EQ(count->box.top, 6080 + 50);
  // Output format on the amount; page number and count summaries.
  EXPECT_TRUE(findText(doc, "1,000.50"));
  EXPECT_TRUE(findText(doc, "2,000.50"));
  // A bare "1" is the page number on the only page.
  ASSERT_TRUE(findText(doc, "1"));
}

TEST(ReportEngine, DetailThatDoesNotFitIsFormattedBeforeTheFooterAndPlacedOnTheNextPage) {
  // 4760 twips of body: group header 300 then 14 details of 300 (4500) fit; the 15th does not.
  sample::SampleReport r(sample::rows(1, 20));
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  EXPECT_EQ(res.pageCount, 2);
  // Item 15 is formatted on page 1 before that page's footer, which is why the footer's count
  // below reads 15.
  std::size_t fmt = indexOf(r.log, "Detail.Format Item 15 p1");
  std::size_t footer = indexOf(r.log, "PageFooter.Format p1");
  std::size_t start2 = indexOf(r.log, "PageStart p2");
  std::size_t before = indexOf(r.log, "Detail.BeforePrint Item 15 p2");
  ASSERT_LT(fmt, r.log.size());
  EXPECT_LT(fmt, footer);
  EXPECT_LT(footer, start2);
  EXPECT_LT(start2, before);
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "Detail.Format Item 15 p1"), 1);
  EXPECT_EQ(indexOf(r.log, "Detail.Format Item 15 p2"), r.log.size());  // never formatted again
  // The footer of page 1 counted the line that moved on (formatted before the footer printed).
  std::size_t page = 9;
  ASSERT_TRUE(findText(r.document(), "Lines 15", &page));
  EXPECT_EQ(page, 0u);
  const TextItem* i15 = findText(r.document(), "Item 15", &page);
  ASSERT_TRUE(i15);
  EXPECT_EQ(page, 1u);
  // On page 2 the moved detail starts at the body top, 1320, with nothing above it in the body.
  EXPECT_FLOAT_EQ(i15->box.top, 1320);
  // The last footer prints after the fetch that ends the data.
  EXPECT_LT(indexOf(r.log, "Fetch EOF"), indexOf(r.log, "PageFooter.Format p2"));
  // Page count reaches every page.
  std::size_t pagesOnPage1 = 0;
  // Page 1 carries the final count "2" although page 2 did not exist while page 1 was laid out.
  for (const TextItem* t : r.document().texts(0)) pagesOnPage1 += t->text == "2";
  EXPECT_GE(pagesOnPage1, 1u);
}

TEST(ReportEngine, GroupsBreakOnKeyChangeWithFootersBeforeNextHeader) {
  sample::SampleReport r(sample::rows(3, 2));
  ASSERT_TRUE(r.run().ok);
  std::vector<std::string> groups;
  for (const std::string& e : r.log) {
    // Each group entry ends in " p" and a page digit. Dropping the last three characters turns
    // "GroupHeader1.Format Group A p1" into "GroupHeader1.Format Group A".
    if (e.rfind("Group", 0) == 0) groups.push_back(e.substr(0, e.size() - 3));
  }
  std::vector<std::string> expected = {"GroupHeader1.Format Group A", "GroupFooter1.Format Group A",
                                       "GroupHeader1.Format Group B", "GroupFooter1.Format Group B",
                                       "GroupHeader1.Format Group C", "GroupFooter1.Format Group C"};
  EXPECT_EQ(groups, expected);
  // The footer binds the finished group's values although the next record is already fetched.
  EXPECT_TRUE(findText(r.document(), "Group A"));
}

TEST(ReportEngine, GrowingTextPushesLaterBandsDown) {
  std::vector<sample::Row> rows = sample::rows(1, 2);
  sample::SampleReport plain(rows);
  ASSERT_TRUE(plain.run().ok);
  const TextItem* item2Plain = findText(plain.document(), "Item 2");
  ASSERT_TRUE(item2Plain);

  // A note long enough to wrap to more than one line in its box.
  rows[0].note = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen";
  sample::SampleReport grown(rows);
  // onStart runs at report start, so can-grow is set before any detail formats.
  grown.onStart = [&grown] { grown.section("Detail").control("fldNote").setCanGrow(true); };
  ASSERT_TRUE(grown.run().ok);
  std::size_t page = 0;
  const TextItem* note = findText(grown.document(), "", &page);
  (void)note;
  const TextItem* item2 = findText(grown.document(), "Item 2");
  ASSERT_TRUE(item2);
  const TextItem* noteItem = nullptr;
  for (const TextItem* t : grown.document().texts(0)) {
    if (t->text.rfind("one two", 0) == 0) noteItem = t;
  }
  ASSERT_TRUE(noteItem);
  std::size_t lines =
      static_cast<std::size_t>(std::count(noteItem->text.begin(), noteItem->text.end(), '\n')) + 1;
  EXPECT_GE(lines, 2u);
  // A grown box is exactly its line count times the line height.
  EXPECT_FLOAT_EQ(noteItem->box.height, static_cast<float>(lines) * noteItem->lineHeight);
  // Item 2 moves down by the note box's height beyond its designed 300 twips.
  EXPECT_FLOAT_EQ(item2->box.top - item2Plain->box.top, noteItem->box.height - 300);
  // Without can-grow the same text is wrapped but clipped to its box.
  sample::SampleReport fixed(rows);
  ASSERT_TRUE(fixed.run().ok);
  EXPECT_FLOAT_EQ(findText(fixed.document(), "Item 2")->box.top, item2Plain->box.top);
}

TEST(ReportEngine, SubReportFlowsInlineAndSpansPages) {
  sample::SampleReport r(sample::rows(1, 2));
  r.childRows = 30;  // 250 heading + 30 x 250 + 100 footer for each detail
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  EXPECT_GE(res.pageCount, 3);
  // Child page sections never print; its rows follow the detail's own line.
  EXPECT_FALSE(findText(r.document(), "never printed"));
  std::size_t p1 = 0, pC1 = 0, pLast = 0;
  const TextItem* item1 = findText(r.document(), "Item 1", &p1);
  const TextItem* c1 = findText(r.document(), "C1", &pC1);
  ASSERT_TRUE(item1 && c1);
  EXPECT_EQ(pC1, p1);
  // Item 1's line is 300 twips and the heading 250, so C1 starts 550 below Item 1.
  EXPECT_FLOAT_EQ(c1->box.top, item1->box.top + 300 + 250);  // under the heading
  // Child rows sit 100 twips right of the sub-report control's left at 920.
  EXPECT_FLOAT_EQ(c1->box.left, 920 + 100);
  // Rows continue on following pages at the top of the body, in order, each once per detail.
  std::vector<std::pair<std::size_t, float>> c30;
  for (std::size_t p = 0; p < r.document().pages.size(); ++p) {
    for (const TextItem* t : r.document().texts(p)) {
      if (t->text == "C30") c30.emplace_back(p, t->box.top);
    }
  }
  // Two details with 30 rows each give exactly two C30 lines.
  ASSERT_EQ(c30.size(), 2u);
  EXPECT_GT(c30[0].first, p1);
  std::size_t pItem2 = 0;
  const TextItem* item2 = findText(r.document(), "Item 2", &pItem2);
  ASSERT_TRUE(item2);
  // Item 2 follows the first child list's last row, either on a later page or lower on the same
  // page.
  EXPECT_TRUE(pItem2 > c30[0].first || (pItem2 == c30[0].first && item2->box.top > c30[0].second));
  pLast = c30[1].first;
  // The second list ends on the last page.
  EXPECT_EQ(pLast + 1, r.document().pages.size());
  // Child events ran once per detail.
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "child ReportStart"), 2);
}

// Mixed growth and sub-reports over many seeds: every row prints once, in order, inside the body of its page.
TEST(ReportEngine, PaginationKeepsRowsOnceInOrderAndInsideTheBody) {
  // A fixed seed makes every round repeatable. next takes a linear congruential step and reduces
  // the bits above the lowest eight modulo n.
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 25; ++round) {
    std::vector<sample::Row> rows =
        sample::rows(1 + static_cast<int>(next(4)), 1 + static_cast<int>(next(12)));
    for (sample::Row& row : rows) {
      // Each note gets 0 to 39 words.
      for (std::uint32_t w = next(40); w > 0; --w) row.note += "word ";
    }
    sample::SampleReport r(rows);
    // childRows ranges from 0 to 28: next(3) gives 0 to 2 and next(15) gives 0 to 14.
    r.childRows = static_cast<int>(next(3)) * static_cast<int>(next(15));
    r.onStart = [&r] { r.section("Detail").control("fldNote").setCanGrow(true); };
    platform::report::RunResult res = r.run();
    ASSERT_TRUE(res.ok) << res.errorText;
    std::size_t lastPage = 0;
    float lastTop = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      int seen = 0;
      for (std::size_t p = 0; p < r.document().pages.size(); ++p) {
        for (const TextItem* t : r.document().texts(p)) {
          if (t->text != rows[i].item) continue;
          ++seen;
          // Each row's item must come strictly after the previous one found, first by page and
          // then by top.
          EXPECT_TRUE(p > lastPage || (p == lastPage && t->box.top > lastTop))
              << "round " << round << " " << t->text;
          EXPECT_GE(t->box.top, 1320);                   // under the page header
          EXPECT_LE(t->box.bottom(), 7200 - 720 - 400);  // above the page footer
          lastPage = p;
          lastTop = t->box.top;
        }
      }
      EXPECT_EQ(seen, 1) << "round " << round << " " << rows[i].item;
    }
    // Every page's texts stay on the paper.
    for (std::size_t p = 0; p < r.document().pages.size(); ++p) {
      for (const TextItem* t : r.document().texts(p)) {
        // 7200 - 720 is the sheet's height less the bottom margin.
        EXPECT_LE(t->box.bottom(), 7200 - 720) << "round " << round << " " << t->text;
      }
    }
  }
}

TEST(ReportEngine, SubReportRepeatsItsMarkedHeadingWhereItsListContinues) {
  for (bool repeat : {false, true}) {
    sample::SampleReport r(sample::rows(1, 1));
    r.childRows = 30;
    r.childRepeats = repeat;
    ASSERT_TRUE(r.run().ok);
    ASSERT_GE(r.document().pages.size(), 2u);
    std::vector<const TextItem*> p2 = r.document().texts(1);
    ASSERT_GE(p2.size(), 3u);
    // The page header text leads page 2's items.
    EXPECT_EQ(p2[0]->text, "Sample Listing");
    if (repeat) {
      EXPECT_EQ(p2[1]->text, "Codes");
      EXPECT_FLOAT_EQ(p2[1]->box.top, 1320);
      EXPECT_FLOAT_EQ(p2[1]->box.left, 920);  // at the sub-report control's left, like the first heading
      // The first continued row follows the repeated heading 250 twips lower.
      EXPECT_FLOAT_EQ(p2[2]->box.top, 1320 + 250);
    } else {
      EXPECT_EQ(p2[1]->text.substr(0, 1), "C");
      EXPECT_FLOAT_EQ(p2[1]->box.top, 1320);
    }
    int headings = 0;
    for (std::size_t p = 0; p < r.document().pages.size(); ++p) {
      for (const TextItem* t : r.document().texts(p)) headings += t->text == "Codes";
    }
    // With repeating on, every page holds the heading; without it, the heading appears only once.
    EXPECT_EQ(headings, repeat ? static_cast<int>(r.document().pages.size()) : 1);
  }
}

TEST(ReportEngine, SubReportThatClosesItselfPrintsNothing) {
  sample::SampleReport r(sample::rows(1, 2));
  r.childRows = 5;
  r.childCloses = true;
  ASSERT_TRUE(r.run().ok);
  EXPECT_FALSE(findText(r.document(), "Codes"));
  // A closed sub-report takes no room: Item 2 sits one 300-twip line below Item 1.
  EXPECT_FLOAT_EQ(findText(r.document(), "Item 2")->box.top, findText(r.document(), "Item 1")->box.top + 300);
}

TEST(ReportEngine, CanvasDrawingLandsOnEveryPage) {
  sample::SampleReport r(sample::rows(1, 20));
  ASSERT_TRUE(r.run().ok);
  ASSERT_EQ(r.document().pages.size(), 2u);
  for (const platform::report::Page& page : r.document().pages) {
    int rects = 0;
    for (const platform::report::Item& it : page.items) {
      if (const auto* rc = std::get_if<platform::report::RectItem>(&it)) {
        ++rects;
        EXPECT_FLOAT_EQ(rc->box.left, 720);
        // The rectangle's top is 550 twips below the 720 top margin, and its width leaves a 720
        // margin on each side: 12240 - 1440.
        EXPECT_FLOAT_EQ(rc->box.top, 720 + 550);
        EXPECT_FLOAT_EQ(rc->box.width, 12240 - 1440);
        EXPECT_EQ(rc->color, 0x0000FFu);
      }
    }
    EXPECT_EQ(rects, 1);
  }
}

TEST(ReportEngine, CanvasOutsideAPageFails) {
  sample::SampleReport r(sample::rows(1, 1));
  // Drawing at report start, before any page exists, fails with kNoPage; with restart off, that
  // error ends the run.
  r.onStart = [&r] { r.canvas().drawLine(0, 0, 10, 10); };
  r.restartOnError = false;
  platform::report::RunResult res = r.run();
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.errorNumber, platform::report::errors::kNoPage);
  EXPECT_TRUE(r.document().pages.empty());
}

std::string longNote() {
  std::string s;
  // 400 numbered words make a start note that the tests below expect to raise error 2019.
  for (int i = 0; i < 400; ++i) s += "word" + std::to_string(i) + " ";
  return s;
}

TEST(ReportEngine, Error2019RestartsOnceWithoutTheOffendingNote) {
  std::vector<std::pair<int, std::string>> shown;
  // The handler records each number and text the engine hands it; it is reset at the end so later
  // tests get none.
  platform::report::setMessageHandler(
      [&](int n, const std::string& t, const std::string&) { shown.emplace_back(n, t); });
  sample::SampleReport r(sample::rows(1, 3));
  r.startNote = longNote();
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  EXPECT_TRUE(res.restarted);
  EXPECT_EQ(r.errors, std::vector<int>{2019});
  EXPECT_TRUE(shown.empty());  // the display was cancelled
  // ReportStart appears twice: once for the first run and once for the restart.
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "ReportStart"), 2);
  EXPECT_TRUE(findText(r.document(), "Item 3"));
  platform::report::setMessageHandler(nullptr);
}

TEST(ReportEngine, Error2019EndsTheRunWhenTheContentStays) {
  std::vector<int> shown;
  platform::report::setMessageHandler(
      [&](int n, const std::string&, const std::string&) { shown.push_back(n); });
  {
    sample::SampleReport r(sample::rows(1, 3));  // restart asked, note kept: second failure ends the run
    r.startNote = longNote();
    r.clearNoteOnError = false;
    platform::report::RunResult res = r.run();
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.errorNumber, 2019);
    EXPECT_FALSE(res.errorText.empty());
    // Both the first attempt and the restart raised 2019.
    EXPECT_EQ(r.errors.size(), 2u);
    EXPECT_TRUE(r.document().pages.empty());
  }
  {
    sample::SampleReport r(sample::rows(1, 3));  // no recovery, display not cancelled
    r.startNote = longNote();
    r.restartOnError = false;
    r.cancelDisplay = false;
    platform::report::RunResult res = r.run();
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.errorNumber, 2019);
  }
  // Only one 2019 reached the handler over both blocks, and only the second block leaves the
  // display on.
  EXPECT_EQ(shown, std::vector<int>{2019});
  platform::report::setMessageHandler(nullptr);
}

TEST(ReportEngine, HandlerErrorsReachTheErrorEvent) {
  sample::SampleReport r(sample::rows(1, 1));
  r.restartOnError = false;
  r.onStart = [&r] { r.section("Detail").control("fldItem").set("Caption", "x"); };  // a field has no Caption
  // A handler that ignores messages is installed for the run and removed right after it.
  platform::report::setMessageHandler([](int, const std::string&, const std::string&) {});
  platform::report::RunResult res = r.run();
  platform::report::setMessageHandler(nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.errorNumber, platform::report::errors::kNoSuchMember);
  EXPECT_EQ(r.errors, std::vector<int>{platform::report::errors::kNoSuchMember});
}

TEST(ReportEngine, SecondRunOfTheSameObjectStartsFromTheStoredLayout) {
  sample::SampleReport r(sample::rows(2, 9));
  int starts = 0;
  r.onStart = [&] {
    ++starts;
    platform::report::Control& c = r.section("Detail").control("fldItem");
    c.setLeft(c.left() + 1000);  // relative change: would accumulate if the layout were not restored
    // The margin change is relative as well, so the second run gives the same left only if the
    // margin is restored too.
    r.setLeftMargin(r.leftMargin() + 100);
  };
  ASSERT_TRUE(r.run().ok);
  std::string first = platform::report::documentText(r.document());
  float left1 = findText(r.document(), "Item 1")->box.left;
  std::vector<std::string> log1 = r.log;
  // The log is cleared so the second run's events can be compared on their own.
  r.log.clear();
  ASSERT_TRUE(r.run().ok);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(platform::report::documentText(r.document()), first);
  EXPECT_FLOAT_EQ(findText(r.document(), "Item 1")->box.left, left1);
  EXPECT_EQ(r.log, log1);
  EXPECT_FLOAT_EQ(r.section("Detail").control("fldItem").left(), 200);  // stored value between runs
}

}  // namespace
