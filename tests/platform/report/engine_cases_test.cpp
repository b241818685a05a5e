// Engine behaviours beyond the sample report: reports without data handlers, empty data, group options,
// section visibility, oversize bands, cancel, sub-report set-up by the host, canvas text.

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <functional>
#include <sstream>

#include "platform/report/internal/measure.h"
#include "platform/report/outputs.h"
#include "platform/report/report.h"

namespace {

using platform::report::SectionEvent;
using platform::report::TextItem;

// A report from inline layout text whose rows are given as a list of field maps.
class ListReport : public platform::report::Report {
 public:
  using Rows = std::vector<std::vector<std::pair<std::string, std::string>>>;
  ListReport(const std::string& layout, Rows rows, bool fetches = true)
      : Report(platform::report::LayoutDefinition::parse(layout, "List")),
        rows_(std::move(rows)),
        fetches_(fetches) {
    printer().setPaperDimensions(12240, 7200);
  }
  std::function<void()> onStart;
  std::function<void()> onInit;
  int typeSet = -1;

  bool setMember(std::string_view name, const platform::report::Value& v) override {
    if (name != "ReportType") return false;
    typeSet = static_cast<int>(v.toNumber());
    return true;
  }

 protected:
  void ActiveReport_ReportStart() override {
    if (onStart) onStart();
  }
  void ActiveReport_DataInitialize() override {
    if (onInit) onInit();
    if (rows_.empty() || !fetches_) return;
    for (const auto& [name, value] : rows_.front()) fields().add(name);
  }
  void ActiveReport_FetchData(bool& eof) override {
    if (!fetches_) {
      Report::ActiveReport_FetchData(eof);
      return;
    }
    eof = next_ >= rows_.size();
    if (eof) return;
    for (const auto& [name, value] : rows_[next_]) fields().set(name, value);
    ++next_;
  }
  void ResetState() override { next_ = 0; }

 private:
  Rows rows_;
  bool fetches_;
  std::size_t next_ = 0;
};

ListReport::Rows keyed(int groups, int per) {
  ListReport::Rows rows;
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < per; ++i) {
      rows.push_back({{"Key", "K" + std::to_string(g)}, {"Item", "R" + std::to_string(g * per + i + 1)}});
    }
  }
  return rows;
}

// Body height 7200 - 1440 - 600 - 400 = 4760.
std::string layout(const std::string& groupOptions, const std::string& detailExtra = "") {
  return R"({"margins": [720, 720, 720, 720], "sections": [
    {"name": "PageHeader", "kind": "pageHeader", "height": 600, "controls": [
      {"name": "lblHead", "kind": "label", "rect": [0, 0, 3000, 300], "text": "Head"}]},
    {"name": "GroupHeader1", "kind": "groupHeader", "height": 300, "groupKey": "Key")" +
         groupOptions + R"(, "controls": [
      {"name": "fldKey", "kind": "field", "rect": [0, 0, 3000, 300], "dataField": "Key"}]},
    {"name": "Detail", "kind": "detail", "height": 300, "controls": [
      {"name": "fldItem", "kind": "field", "rect": [500, 0, 3000, 300], "dataField": "Item"})" +
         detailExtra + R"(]},
    {"name": "PageFooter", "kind": "pageFooter", "height": 400, "controls": [
      {"name": "lblPage", "kind": "field", "rect": [0, 0, 1000, 300], "summary": "pageNumber"}]}]})";
}

std::vector<std::string> pageTexts(const platform::report::Document& doc, std::size_t page) {
  std::vector<std::string> out;
  for (const TextItem* t : doc.texts(page)) out.push_back(t->text);
  return out;
}

TEST(EngineCases, ReportWithoutFetchHandlerHasOneRow) {
  ListReport r(layout(""), {}, false);
  int details = 0;
  r.on("Detail", SectionEvent::Format, [&] {
    ++details;
    r.section("Detail").setHeight(1000);  // a section sized by code (as a picture report does)
  });
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  EXPECT_EQ(details, 1);
  EXPECT_EQ(res.pageCount, 1);
  EXPECT_FLOAT_EQ(r.section("Detail").height(), 300);  // stored height again after the run
}

TEST(EngineCases, EmptyDataPrintsOnlyThePageFrame) {
  ListReport empty(layout(""), {});
  int headers = 0;
  empty.on("GroupHeader1", SectionEvent::Format, [&] { ++headers; });
  platform::report::RunResult res = empty.run();
  ASSERT_TRUE(res.ok);
  EXPECT_EQ(res.pageCount, 1);
  EXPECT_EQ(headers, 0);
  EXPECT_EQ(pageTexts(empty.document(), 0), (std::vector<std::string>{"Head", "1"}));
}

TEST(EngineCases, RepeatedGroupHeaderOpensEveryPageOfItsGroup) {
  ListReport r(layout(R"(, "repeat": true)"), keyed(1, 30));
  ASSERT_TRUE(r.run().ok);
  ASSERT_EQ(r.document().pages.size(), 3u);
  std::vector<std::string> p2 = pageTexts(r.document(), 1);
  ASSERT_GE(p2.size(), 3u);
  EXPECT_EQ(p2[0], "Head");
  EXPECT_EQ(p2[1], "K0");  // repeated under the page header
  EXPECT_EQ(p2[2], "R15");
}

// Two levels: a keyed outer group and a keyless inner header that opens once per outer band.
TEST(EngineCases, KeylessInnerGroupPrintsOncePerOuterGroup) {
  const std::string two = R"({"sections": [
    {"name": "GroupHeader1", "kind": "groupHeader", "height": 200, "groupKey": "Key", "controls": [
      {"name": "h1", "kind": "field", "rect": [0, 0, 2000, 200], "dataField": "Key"}]},
    {"name": "GroupHeader2", "kind": "groupHeader", "height": 200, "controls": [
      {"name": "h2", "kind": "label", "rect": [0, 0, 2000, 200], "text": "inner"}]},
    {"name": "Detail", "kind": "detail", "height": 200, "controls": [
      {"name": "d", "kind": "field", "rect": [0, 0, 2000, 200], "dataField": "Item"}]},
    {"name": "GroupFooter2", "kind": "groupFooter", "height": 200, "controls": [
      {"name": "f2", "kind": "label", "rect": [0, 0, 2000, 200], "text": "end inner"}]},
    {"name": "GroupFooter1", "kind": "groupFooter", "height": 200, "controls": [
      {"name": "f1", "kind": "field", "rect": [0, 0, 2000, 200], "dataField": "Key"}]}]})";
  ListReport r(two, keyed(2, 2));
  ASSERT_TRUE(r.run().ok);
  EXPECT_EQ(pageTexts(r.document(), 0),
            (std::vector<std::string>{"K0", "inner", "R1", "R2", "end inner", "K0", "K1", "inner", "R3", "R4",
                                      "end inner", "K1"}));
}

TEST(EngineCases, NewPageBeforeStartsEachGroupOnItsOwnPage) {
  ListReport r(layout(R"(, "newPage": "before")"), keyed(3, 2));
  ASSERT_TRUE(r.run().ok);
  ASSERT_EQ(r.document().pages.size(), 3u);
  EXPECT_EQ(pageTexts(r.document(), 2), (std::vector<std::string>{"Head", "K2", "R5", "R6", "3"}));
}

TEST(EngineCases, SectionHiddenInFormatIsNotPrinted) {
  ListReport r(layout(""), keyed(2, 1));
  int before = 0;
  r.on("GroupHeader1", SectionEvent::Format,
       [&] { r.section("GroupHeader1").setVisible(r.fields().value("Key").toString() != "K1"); });
  r.on("GroupHeader1", SectionEvent::BeforePrint, [&] { ++before; });
  ASSERT_TRUE(r.run().ok);
  EXPECT_EQ(pageTexts(r.document(), 0), (std::vector<std::string>{"Head", "K0", "R1", "R2", "1"}));
  EXPECT_EQ(before, 1);
}

// The note column of the detail below, in page coordinates.
constexpr float kNoteLeft = 720 + 4000;
const std::string kNoteField = R"(, {"name": "fldNote", "kind": "field", "rect": [4000, 0, 3000, 300],
      "dataField": "Note", "canGrow": true})";

std::size_t lineCount(const TextItem& t) {
  return static_cast<std::size_t>(std::count(t.text.begin(), t.text.end(), '\n')) + 1;
}

// A detail whose growing text is taller than a whole page body continues on the following pages: every line
// printed once, nothing in the footer's space, the footer on every page, the next detail after it.
TEST(EngineCases, BandTallerThanThePageContinuesOnTheFollowingPages) {
  struct Case {
    int words;
    char separator;  // '\n': one word a line; ' ': one paragraph wrapped in the field's width
    platform::report::Twips paperHeight;
    int minPages, maxPages;
  } cases[] = {
      {400, '\n', 7200, 16, 20},   // about 23 lines a page
      {200, '\n', 11740, 5, 6},    // about 45 lines a page: the note on 4 to 5 pages after the header's
      {3000, ' ', 11740, 10, 14},  // a 3,000-word description
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    std::string note;
    std::vector<std::string> want;
    for (int i = 1; i <= c.words; ++i) {
      want.push_back("w" + std::to_string(i));
      if (i > 1) note += c.separator;
      note += want.back();
    }
    ListReport r(layout("", kNoteField), {{{"Key", "A"}, {"Item", "R1"}, {"Note", note}},
                                          {{"Key", "A"}, {"Item", "R2"}, {"Note", "end"}}});
    r.printer().setPaperDimensions(12240, c.paperHeight);
    int formats = 0, befores = 0, afters = 0;
    r.on("Detail", SectionEvent::Format, [&] { ++formats; });
    r.on("Detail", SectionEvent::BeforePrint, [&] { ++befores; });
    r.on("Detail", SectionEvent::AfterPrint, [&] { ++afters; });
    platform::report::RunResult res = r.run();
    ASSERT_TRUE(res.ok) << res.errorText;
    EXPECT_GE(res.pageCount, c.minPages);
    EXPECT_LE(res.pageCount, c.maxPages);
    EXPECT_EQ(formats, 2);
    EXPECT_EQ(befores, 2);
    EXPECT_EQ(afters, 2);
    const platform::report::Document& doc = r.document();
    EXPECT_EQ(pageTexts(doc, 0), (std::vector<std::string>{"Head", "A", "1"}));
    const float footerTop = c.paperHeight - 720 - 400;
    std::vector<std::string> printed;
    for (std::size_t p = 0; p < doc.pages.size(); ++p) {
      SCOPED_TRACE(p);
      std::vector<std::string> texts = pageTexts(doc, p);
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), std::to_string(p + 1));  // the page footer
      for (const TextItem* t : doc.texts(p)) {
        if (t->box.top >= footerTop) continue;
        EXPECT_LE(t->box.top + lineCount(*t) * t->lineHeight, footerTop + 0.5f) << t->text;
        EXPECT_LE(t->box.bottom(), footerTop + 0.5f) << t->text;
        if (t->box.left != kNoteLeft || t->text == "end") continue;
        std::istringstream words(t->text);
        for (std::string w; words >> w;) printed.push_back(w);
      }
    }
    EXPECT_EQ(printed, want);
    EXPECT_EQ(pageTexts(doc, 1)[1], "R1");
    std::vector<std::string> last = pageTexts(doc, doc.pages.size() - 1);
    ASSERT_GE(last.size(), 4u);
    EXPECT_EQ(last[last.size() - 3], "R2");  // after the note's last lines, on the same page
    EXPECT_EQ(last[last.size() - 2], "end");
  }
}

// A word wider than its growing box (an e-mail address, a hyphenated name, a run of CJK) is broken inside the
// word: every character prints, each line fits the box, the box holds every line, and a word after a blank
// starts on a line of its own.
TEST(EngineCases, WordsWiderThanTheBoxBreakInsideAndPrintWhole) {
  const std::string kNihongo = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three CJK characters
  const struct {
    std::string note, firstLine;
  } cases[] = {
      {"accounts.payable.harbour-marine-engineering@shipyard.example", ""},
      {"Name: Smithson-Whitfield-Montgomery-Fairweather-Blackwood-Ashcroft", "Name:"},
      {kNihongo + std::string(40, 'W') + kNihongo + kNihongo, ""},
  };
  auto unblanked = [](std::string s) {
    std::erase_if(s, [](char ch) { return ch == ' ' || ch == '\n'; });
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    ListReport r(layout("", kNoteField), {{{"Key", "A"}, {"Item", "R1"}, {"Note", c.note}},
                                          {{"Key", "A"}, {"Item", "R2"}, {"Note", "end"}}});
    ASSERT_TRUE(r.run().ok);
    const TextItem *note = nullptr, *next = nullptr;
    for (const TextItem* t : r.document().texts(0)) {
      if (t->box.left == kNoteLeft && t->text != "end") note = t;
      if (t->text == "R2") next = t;
    }
    ASSERT_TRUE(note && next);
    EXPECT_EQ(unblanked(note->text), unblanked(c.note)) << note->text;
    EXPECT_GE(lineCount(*note), 2u) << note->text;
    EXPECT_LE(lineCount(*note) * note->lineHeight, note->box.height + 0.5f);
    EXPECT_GE(next->box.top, note->box.top + lineCount(*note) * note->lineHeight);
    const platform::report::internal::FontMeasure measure(r.document().fonts.at(note->font));
    std::istringstream lines(note->text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(measure.width(line), 3000.0f) << line;
    if (!c.firstLine.empty()) {
      EXPECT_EQ(note->text.substr(0, note->text.find('\n')), c.firstLine);
    }
  }
}

// A price column of 1125 twips in 8 points: a number that does not fit prints whole in a smaller face (down
// to 6 points) or as "****", never cut or wrapped, and its row keeps its height; other texts wrap as before.
// The rule is for amounts alone: a field with a money format or marked as an amount; in a plain field the
// same digits are a code, printed at 8 points and wrapped, the row growing.
TEST(EngineCases, NumbersWiderThanTheirFieldShrinkOrShowStars) {
  const struct {
    const char* kind;
    std::string options;
    bool amount;
  } fields[] = {{"money format", R"("format": "#,##0.00")", true},
                {"marked amount", R"("amount": true)", true},
                {"percent format", R"("format": "0.00%")", false},
                {"plain text", R"("text": "")", false}};
  const struct {
    std::string amount, shown;
    bool smaller;
  } cases[] = {
      {"12.5", "12.50", false},
      {"123456789.99", "123,456,789.99", false},
      {"1,234,567,890.12", "1,234,567,890.12", true},
      {"-12345678901.5", "-12,345,678,901.50", true},
      {"922337203685477.58", "****", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRS\nTUVWXYZ", false},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.kind);
    const std::string amount = R"(, {"name": "fldAmount", "kind": "field", "rect": [4000, 0, 1125, 300],
        "dataField": "Amount", "align": "right", "canGrow": true, )" +
                               f.options + "}";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.amount);
      ListReport r(layout("", amount), {{{"Key", "A"}, {"Item", "R1"}, {"Amount", c.amount}},
                                        {{"Key", "A"}, {"Item", "R2"}, {"Amount", "1"}}});
      ASSERT_TRUE(r.run().ok);
      const platform::report::Document& doc = r.document();
      const TextItem *shown = nullptr, *first = nullptr, *second = nullptr;
      for (const TextItem* t : doc.texts(0)) {
        if (t->box.left == kNoteLeft && !shown) shown = t;
        if (t->text == "R1") first = t;
        if (t->text == "R2") second = t;
      }
      ASSERT_TRUE(shown && first && second);
      const platform::report::Font& font = doc.fontOf(*shown);
      const platform::report::internal::FontMeasure measure(font);
      std::string joined = shown->text;
      joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
      if (!f.amount || c.amount.front() == 'A') {
        // Text: whole at the design size, wrapped where too wide, the row as tall as its lines.
        EXPECT_EQ(font.size, 8);
        EXPECT_NE(shown->text, "****");
        if (f.options.find("format") == std::string::npos) {
          EXPECT_EQ(joined, c.amount);
        }
        const bool wraps = measure.width(joined) > 1125.0f;
        EXPECT_EQ(shown->text.find('\n') != std::string::npos, wraps) << shown->text;
        if (wraps) {
          EXPECT_GT(second->box.top - first->box.top, 300);
        }
        continue;
      }
      // Without a format the amount prints as it stands, fitted the same way.
      const bool formatted = f.options.find("format") != std::string::npos;
      const std::string want = formatted || c.shown == "****" ? c.shown : c.amount;
      const bool smaller =
          formatted
              ? c.smaller
              : want != "****" &&
                    platform::report::internal::FontMeasure(platform::report::Font{}).width(want) > 1125.0f;
      EXPECT_EQ(shown->text, want);
      EXPECT_EQ(font.size < 8, smaller) << font.size;
      EXPECT_GE(font.size, 6);
      EXPECT_LE(measure.width(shown->text), 1125.0f) << font.size;
      EXPECT_FLOAT_EQ(second->box.top - first->box.top, 300);  // the row did not grow
    }
  }
}

// A rule down the whole detail band (a table's column border) runs down the whole of a row that grows.
TEST(EngineCases, FullHeightRuleLengthensWithAGrownRow) {
  const std::string ruled = kNoteField + R"(, {"name": "Rule", "kind": "line", "line": [3900, 0, 3900, 300]},
      {"name": "Short", "kind": "line", "line": [3950, 0, 3950, 200]})";
  ListReport r(layout("", ruled), {{{"Key", "A"}, {"Item", "R1"}, {"Note", "one\ntwo\nthree\nfour"}},
                                   {{"Key", "A"}, {"Item", "R2"}, {"Note", "end"}}});
  ASSERT_TRUE(r.run().ok);
  const platform::report::Document& doc = r.document();
  const TextItem *first = nullptr, *second = nullptr;
  for (const TextItem* t : doc.texts(0)) {
    if (t->text == "R1") first = t;
    if (t->text == "R2") second = t;
  }
  ASSERT_TRUE(first && second);
  const platform::report::Twips rowHeight = second->box.top - first->box.top;
  ASSERT_GT(rowHeight, 300);
  std::vector<std::pair<platform::report::Twips, platform::report::Twips>> rules, shorts;
  for (const platform::report::Item& item : doc.pages[0].items) {
    const auto* line = std::get_if<platform::report::LineItem>(&item);
    if (line && line->x1 == 720 + 3900) rules.emplace_back(line->y1, line->y2);
    if (line && line->x1 == 720 + 3950) shorts.emplace_back(line->y1, line->y2);
  }
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_FLOAT_EQ(rules[0].first, first->box.top);
  EXPECT_FLOAT_EQ(rules[0].second, first->box.top + rowHeight);
  EXPECT_FLOAT_EQ(rules[1].second - rules[1].first, 300);
  ASSERT_EQ(shorts.size(), 2u);
  EXPECT_FLOAT_EQ(shorts[0].second - shorts[0].first, 200);  // a rule of part of the row keeps its length
}

// A page header whose title can grow, with a label below it; a detail of one field.
const std::string kTitleFrame = R"({"margins": [720, 720, 720, 720], "sections": [
    {"name": "PageHeader", "kind": "pageHeader", "height": 800, "controls": [
      {"name": "lblTitle", "kind": "field", "rect": [0, 100, 4000, 300], "canGrow": true},
      {"name": "lblBelow", "kind": "label", "rect": [0, 450, 2000, 250], "text": "Below"}]},
    {"name": "Detail", "kind": "detail", "height": 3000, "controls": [
      {"name": "fldItem", "kind": "field", "rect": [0, 0, 2000, 250], "dataField": "Item"}]},
    {"name": "PageFooter", "kind": "pageFooter", "height": 400}]})";

// A title that grows in the page header stays grown for the bands of its page, so a picture sized below it
// can allow for it; the header starts from its stored geometry on each page, so the growth never adds up.
TEST(EngineCases, GrownHeaderGeometryStaysForTheBandsOfItsPage) {
  ListReport r(kTitleFrame, keyed(1, 3));
  r.onStart = [&] { r.control("lblTitle").setText("First line\nSecond line\nThird line"); };
  std::vector<float> atHeaderFormat, atDetailFormat;
  r.on("PageHeader", SectionEvent::Format, [&] { atHeaderFormat.push_back(r.control("lblTitle").height()); });
  r.on("Detail", SectionEvent::Format, [&] {
    atDetailFormat.push_back(r.control("lblTitle").height());
    // Sized after the title, as a picture report does.
    r.section("Detail").setHeight(2500 + r.control("lblBelow").top());
  });
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  ASSERT_EQ(res.pageCount, 3);
  ASSERT_EQ(atHeaderFormat.size(), 3u);
  ASSERT_EQ(atDetailFormat.size(), 3u);
  const TextItem* title = r.document().texts(0).at(0);
  const float grownBy = title->box.height - 300;
  ASSERT_GT(grownBy, 0);
  for (std::size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    EXPECT_FLOAT_EQ(atHeaderFormat[p], 300);
    EXPECT_FLOAT_EQ(atDetailFormat[p], 300 + grownBy);
    std::vector<const TextItem*> texts = r.document().texts(p);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_FLOAT_EQ(texts[0]->box.height, 300 + grownBy);
    EXPECT_FLOAT_EQ(texts[1]->box.top, 720 + 450 + grownBy);  // "Below", pushed down on every page alike
  }
  EXPECT_FLOAT_EQ(r.control("lblTitle").height(), 300);
  EXPECT_FLOAT_EQ(r.control("lblBelow").top(), 450);
}

// What the page header took on each page, as the bands and the footer of that page see it: its designed
// height when nothing grows, more when its title grew, and 0 before it is laid out.
TEST(EngineCases, PageHeaderHeightIsWhatTheHeaderTookOnThePage) {
  struct Case {
    const char* title;
    bool grows;
  } cases[] = {{"One line", false}, {"First line\nSecond line\nThird line\nFourth line", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ListReport r(kTitleFrame, keyed(1, 1));
    r.onStart = [&] { r.control("lblTitle").setText(c.title); };
    std::vector<float> atHeader, atDetail, atFooter;
    r.on("PageHeader", SectionEvent::Format, [&] { atHeader.push_back(r.pageHeaderHeight()); });
    r.on("Detail", SectionEvent::Format, [&] { atDetail.push_back(r.pageHeaderHeight()); });
    r.on("PageFooter", SectionEvent::Format, [&] { atFooter.push_back(r.pageHeaderHeight()); });
    platform::report::RunResult res = r.run();
    ASSERT_TRUE(res.ok) << res.errorText;
    ASSERT_EQ(atDetail.size(), 1u);
    ASSERT_EQ(atFooter.size(), 1u);
    EXPECT_EQ(atHeader, std::vector<float>{0});
    // The detail band starts right below the header as printed.
    const TextItem* item = nullptr;
    for (const TextItem* t : r.document().texts(0))
      if (t->text == "R1") item = t;
    ASSERT_TRUE(item);
    EXPECT_FLOAT_EQ(atDetail[0], item->box.top - 720);
    EXPECT_FLOAT_EQ(atFooter[0], atDetail[0]);
    if (c.grows) {
      EXPECT_GT(atDetail[0], 800);
    } else {
      EXPECT_FLOAT_EQ(atDetail[0], 800);
    }
    EXPECT_FLOAT_EQ(r.pageHeaderHeight(), 0);  // no run in progress
    EXPECT_FLOAT_EQ(r.section("PageHeader").height(), 800);
  }
}

TEST(EngineCases, MarginsWiderThanThePaperRaise2019) {
  ListReport r(layout(""), keyed(1, 1));
  r.onStart = [&] { r.setTopMargin(8000); };
  int shown = 0;
  platform::report::setMessageHandler([&](int, const std::string&, const std::string&) { ++shown; });
  platform::report::RunResult res = r.run();
  platform::report::setMessageHandler(nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.errorNumber, platform::report::errors::kPageTooSmall);
  EXPECT_EQ(shown, 1);
}

TEST(EngineCases, CancelEndsTheRunWithoutPagesOrMessage) {
  ListReport r(layout(""), keyed(1, 3));
  r.on("Detail", SectionEvent::Format, [&] { r.cancel(); });
  int shown = 0;
  platform::report::setMessageHandler([&](int, const std::string&, const std::string&) { ++shown; });
  platform::report::RunResult res = r.run();
  platform::report::setMessageHandler(nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.cancelled);
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(r.document().pages.empty());
}

TEST(EngineCases, HostSetsUpItsSubReportBeforeItRuns) {
  const std::string host = R"({"margins": [720, 720, 720, 720], "sections": [
    {"name": "GroupHeader1", "kind": "groupHeader", "height": 400, "controls": [
      {"name": "subList", "kind": "subreport", "rect": [100, 0, 8000, 75]},
      {"name": "lblAfter", "kind": "label", "rect": [0, 100, 2000, 250], "text": "After"}]},
    {"name": "Detail", "kind": "detail", "height": 0}]})";
  const std::string child = R"({"sections": [
    {"name": "Detail", "kind": "detail", "height": 250, "controls": [
      {"name": "fldKey", "kind": "field", "rect": [0, 0, 1000, 250], "dataField": "Key"},
      {"name": "fldItem", "kind": "field", "rect": [1000, 0, 1000, 250], "dataField": "Item"}]}]})";
  ListReport r(host, {}, false);
  std::shared_ptr<ListReport> sub;
  r.onStart = [&] {
    sub = std::make_shared<ListReport>(child, keyed(1, 2));
    r.control("subList").setSubReport(sub);
    platform::report::Report* attached = r.control("subList").subReport();
    EXPECT_TRUE(attached->setMember("ReportType", platform::report::Value(2)));
    attached->control("fldKey").setVisible(false);
  };
  ASSERT_TRUE(r.run().ok);
  EXPECT_EQ(sub->typeSet, 2);
  std::vector<std::string> texts = pageTexts(r.document(), 0);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"After", "R1", "R2"}));
  // The label under the 75-twip control moves down by the list's growth (500 - 75).
  for (const TextItem* t : r.document().texts(0)) {
    if (t->text == "After") {
      EXPECT_FLOAT_EQ(t->box.top, 720 + 100 + 425);
    } else if (t->text == "R2") {
      EXPECT_FLOAT_EQ(t->box.top, 720 + 250);
    }
  }
  EXPECT_FALSE(r.control("subList").subReport());  // released with the run
}

TEST(EngineCases, CanvasTextUsesItsFontColourAndAlignment) {
  ListReport r(layout(""), keyed(1, 1));
  r.on("PageFooter", SectionEvent::BeforePrint, [&] {
    platform::report::Canvas& c = r.canvas();
    c.font().name = "Courier New";
    c.font().size = 9;
    c.setTextColor(0x00FF00);
    c.setTextAlignment(platform::report::Alignment::Center);
    c.drawText("callout text that wraps in a narrow box", 1000, 2000, 1500, 1000);
  });
  ASSERT_TRUE(r.run().ok);
  const TextItem* t = nullptr;
  for (const TextItem* it : r.document().texts(0)) {
    if (it->text.rfind("callout", 0) == 0) t = it;
  }
  ASSERT_TRUE(t);
  EXPECT_EQ(r.document().fontOf(*t).name, "Courier New");
  EXPECT_EQ(t->color, 0x00FF00u);
  EXPECT_EQ(t->alignment, platform::report::Alignment::Center);
  EXPECT_NE(t->text.find('\n'), std::string::npos);
  EXPECT_FLOAT_EQ(t->box.left, 1000);
}

TEST(EngineCases, PicturesShapesAndLinesReachTheDisplayList) {
  const std::string layoutText = R"({"margins": [720, 720, 720, 720], "sections": [
    {"name": "Detail", "kind": "detail", "height": 3000, "controls": [
      {"name": "boxNote", "kind": "shape", "rect": [0, 0, 5000, 1000], "backColor": 15790320, "foreColor": 255},
      {"name": "imgImage", "kind": "image", "rect": [0, 1100, 2000, 1000]},
      {"name": "Line1", "kind": "line", "line": [0, 2500, 5000, 2500], "lineWidth": 30}]}]})";
  ListReport r(layoutText, {}, false);
  auto picture = std::make_shared<QImage>(40, 20, QImage::Format_RGB32);
  picture->fill(Qt::blue);
  r.onStart = [&] {
    r.control("imgImage").setPicture(picture);
    r.control("imgImage").setWidth(4000);  // drawn scaled into its box
  };
  ASSERT_TRUE(r.run().ok);
  const platform::report::Page& page = r.document().pages.at(0);
  int rects = 0, images = 0, lines = 0;
  for (const platform::report::Item& it : page.items) {
    if (const auto* rc = std::get_if<platform::report::RectItem>(&it)) {
      ++rects;
      EXPECT_EQ(rc->fill, std::optional<platform::report::Colour>(15790320));
      EXPECT_EQ(rc->color, 255u);
      EXPECT_FLOAT_EQ(rc->box.top, 720);
    } else if (const auto* im = std::get_if<platform::report::ImageItem>(&it)) {
      ++images;
      EXPECT_EQ(im->picture, picture);
      EXPECT_FLOAT_EQ(im->box.width, 4000);
      EXPECT_FLOAT_EQ(im->box.top, 720 + 1100);
    } else if (const auto* ln = std::get_if<platform::report::LineItem>(&it)) {
      ++lines;
      EXPECT_FLOAT_EQ(ln->y1, 720 + 2500);
      EXPECT_FLOAT_EQ(ln->width, 30);
    }
  }
  EXPECT_EQ(rects + images + lines, 3);
  EXPECT_EQ(images, 1);
  // The picture is painted where the layout put it, scaled into the box.
  QImage img = platform::report::renderPage(r.document(), 0, 144);
  QColor c = img.pixelColor((720 + 2000) / 10, (720 + 1600) / 10);
  EXPECT_GT(c.blue(), 200);
  EXPECT_LT(c.red(), 60);
}

// A section starts at the printable area's left edge: a rule or box that reaches that edge prints (a
// table's left border drawn at x 0 among them), one wholly in the margin left of it does not.
TEST(EngineCases, RulesAndBoxesReachingTheLeftEdgePrintThoseWhollyLeftOfItDoNot) {
  const std::string layoutText = R"({"margins": [720, 720, 720, 720], "sections": [
    {"name": "Detail", "kind": "detail", "height": 3000, "controls": [
      {"name": "LineAtEdge", "kind": "line", "line": [0, 0, 0, 465]},
      {"name": "LineEndingAtEdge", "kind": "line", "line": [-400, 600, 0, 600]},
      {"name": "LineAcross", "kind": "line", "line": [-400, 700, 4860, 700]},
      {"name": "LineInMargin", "kind": "line", "line": [-500, 800, -125, 800]},
      {"name": "BoxEndingAtEdge", "kind": "shape", "rect": [-300, 1000, 300, 500]},
      {"name": "FlatBoxInMargin", "kind": "shape", "rect": [-500, 1600, 375, 0]}]}]})";
  ListReport r(layoutText, {}, false);
  ASSERT_TRUE(r.run().ok);
  std::vector<float> lineTops, boxTops;
  for (const platform::report::Item& it : r.document().pages.at(0).items) {
    if (const auto* ln = std::get_if<platform::report::LineItem>(&it)) lineTops.push_back(ln->y1 - 720);
    if (const auto* rc = std::get_if<platform::report::RectItem>(&it)) boxTops.push_back(rc->box.top - 720);
  }
  EXPECT_EQ(lineTops, (std::vector<float>{0, 600, 700}));
  EXPECT_EQ(boxTops, (std::vector<float>{1000}));
}

class EndlessReport : public platform::report::Report {
 public:
  EndlessReport()
      : Report(platform::report::LayoutDefinition::parse(
            R"({"sections": [{"name": "Detail", "kind": "detail", "height": 20000}]})", "Endless")) {}

 protected:
  void ActiveReport_FetchData(bool& eof) override { eof = false; }
};

TEST(EngineCases, FetchThatNeverEndsStopsAtThePageLimit) {
  EndlessReport r;
  platform::report::setMessageHandler([](int, const std::string&, const std::string&) {});
  platform::report::RunResult res = r.run();
  platform::report::setMessageHandler(nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.errorNumber, platform::report::errors::kTooManyPages);
  EXPECT_TRUE(r.document().pages.empty());
}

TEST(EngineCases, ForeignExceptionsBecomeErrorsWithTheirText) {
  ListReport r(layout(""), keyed(1, 1));
  r.on("Detail", SectionEvent::Format, [] { throw std::runtime_error("conversion failed"); });
  platform::report::setMessageHandler([](int, const std::string&, const std::string&) {});
  platform::report::RunResult res = r.run();
  platform::report::setMessageHandler(nullptr);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.errorNumber, platform::report::errors::kHandlerFailed);
  EXPECT_EQ(res.errorText, "conversion failed");
}

}  // namespace
