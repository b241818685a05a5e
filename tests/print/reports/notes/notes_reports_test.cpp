// The catalogue notes report and the comments and fax form, run on print files in memory and checked in the
// pages they lay out.

#include "print/reports/notes/notes_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "tests/print/reports/vehicle/list_fixture.h"

namespace talvik::testing {
namespace {

// Lines of `t` equal to `s`.
std::size_t count(const std::string& t, const std::string& s) {
  // Walks t one line at a time, so s must fill a whole line to count. For t = "A\nAB\nA" and s =
  // "A", the first and last lines match and AB does not, giving 2.
  std::size_t n = 0, at = 0;
  while (at < t.size()) {
    std::size_t nl = t.find('\n', at);
    // A last line without a trailing newline still counts; it runs to the end of t.
    if (nl == std::string::npos) nl = t.size();
    if (t.compare(at, nl - at, s) == 0 && s.size() == nl - at) ++n;
    // Steps past the newline. After the last line, at reaches or passes t.size(), which ends the
    // loop.
    at = nl + 1;
  }
  return n;
}

// Matches anywhere in t, unlike count, so it also finds text inside longer lines.
bool contains(const std::string& t, const std::string& s) {
  return t.find(s) != std::string::npos;
}

// The lines listed appear in this order, each exactly once.
void expectOnceInOrder(const std::string& t, const std::vector<std::string>& texts) {
  std::size_t last = 0;
  for (const std::string& s : texts) {
    // Each line must occur exactly once as a whole line, so a duplicate fails here even when the
    // order holds.
    EXPECT_EQ(count(t, s), 1u) << s << "\n" << t;
    // Prefixing a newline lets the first line of t match the same "\n s \n" pattern as every later
    // line. The position found is then the offset of that line's start in t.
    std::size_t at = ("\n" + t).find("\n" + s + "\n");
    // A line that is not found gives npos, which passes this check; the count check above is the
    // one that reports it.
    EXPECT_GE(at, last) << s << " out of order\n" << t;
    // last moves only on a hit, so a missing line leaves the next one compared with the previous
    // hit.
    if (at != std::string::npos) last = at;
  }
}

std::string note(const std::string& cat, const std::string& ref, const std::string& text) {
  // The title is "T " plus the reference, so a test can find the title line ("T c1") apart from
  // the reference line ("c1").
  return "CAT=" + cat + "|NOTEREF=" + ref + "|NOTETITLE=T " + ref + "|NOTETEXT=" + text + "|";
}

class NotesReport : public ListTest {
 protected:
  // Each call loads the job, runs a fresh rptNotes and returns the text of all its pages as one
  // string for count and expectOnceInOrder.
  std::string run(ListJob job) {
    load(std::move(job));
    rptNotes r;
    runOk(r);
    return allText(r.document());
  }
};

TEST_F(NotesReport, BlocksListEveryNoteOfTheirCatalogueOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    std::vector<std::string> inOrder;  // each once, in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"A, B, A in CATNOTES: one band each, A's block lists both notes",
       {{"CATNOTES", {note("A", "c1", "x"), note("B", "c2", "x"), note("A", "c3", "x")}}},
       {"A", "c1", "c3", "B", "c2"},
       {}},
      {"A, B, A in SECTIONNOTES",
       {{"CATNOTES", {note("A", "c1", "x"), note("B", "c2", "x")}},
        {"SECTIONNOTES", {note("A", "s1", "x"), note("B", "s2", "x"), note("A", "s3", "x")}}},
       {"A", "c1", "s1", "s3", "B", "c2", "s2"},
       {}},
      {"a catalogue only in PARTNOTES prints nothing",
       {{"CATNOTES", {note("A", "c1", "x")}}, {"PARTNOTES", {note("Z", "p9", "never")}}},
       {"A", "c1"},
       {"p9", "Z"}},
      {"a blank first NOTEREF and NOTETEXT only names the catalogue, whatever else its line carries",
       {{"CATNOTES", {note("A", "", ""), note("B", "c2", "x")}},
        {"SECTIONNOTES", {note("A", " ", " "), note("A", "s2", "x")}}},
       {"A", "Section Notes:", "s2", "B", "Catalogue Notes:", "c2"},
       {"T "}},
      {"a titled note without reference or text prints with an empty reference",
       {{"CATNOTES",
         {note("A", "c1", "x"),
          "CAT=A|NOTEREF=|NOTETITLE=Recall notice|NOTETEXT=|NOTEUSER=jsmith|NOTEDATE=01/02/2024|"}}},
       {"A", "Catalogue Notes:", "c1", "T c1", "jsmith", "01/02/2024", "Recall notice"},
       {}},
      {"names in other case belong together; the band shows the first spelling",
       {{"CATNOTES", {note("Alpha", "c1", "x"), note("ALPHA", "c2", "x")}},
        {"CALLOUTNOTES", {note("alpha", "k1", "x")}}},
       {"Alpha", "c1", "c2", "Callout Notes:", "k1"},
       {"ALPHA", "alpha"}},
      {"a note with a reference but no text, and one with text but no reference",
       {{"CATNOTES", {note("A", "c1", "")}}, {"VINNOTES", {note("A", "", "vin text")}}},
       {"c1", "vin text"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListJob job;
    // Sections are added in table order, e.g. CATNOTES and then SECTIONNOTES in the second case.
    for (const auto& [name, lines] : c.sections) job.add(name, lines);
    std::string t = run(job);
    // The order checks grouping. In the first case, A, c1, c3, B, c2 means both of A's notes print
    // under a single A band before B's band, even though B came between them in the input.
    expectOnceInOrder(t, c.inOrder);
    // Absent texts must not appear as whole lines. For example, "T " being absent shows that the
    // blank-reference notes printed no title line.
    for (const std::string& s : c.absent) EXPECT_EQ(count(t, s), 0u) << s << "\n" << t;
  }
}

TEST_F(NotesReport, EscapesInNotesExpanded) {
  ListJob job;
  // The escapes sit both in the catalogue name and in the note text, but only the note text is
  // expanded.
  job.add("CATNOTES", {note("A<PIPE>B", "c1", "one<CRLF>two <PIPE> three")});
  std::string t = run(job);
  expectOnceInOrder(t, {"one", "two | three"});  // two lines
  EXPECT_EQ(count(t, "A<PIPE>B"), 1u) << t;      // the band shows the name as written
  // <CRLF> turned into a line break, which is why "one" and "two | three" are separate lines.
  EXPECT_FALSE(contains(t, "<CRLF>")) << t;
}

TEST_F(NotesReport, EmptyBlocksPrintNoHeading) {
  ListJob job;
  // B and the lowercase b in SECTIONNOTES are one catalogue, so B's band carries both blocks.
  job.add("CATNOTES", {note("A", "c1", "x"), note("B", "c2", "x")});
  job.add("SECTIONNOTES", {note("b", "s1", "x")});
  std::string t = run(job);
  // The two bands, A and B, each have CATNOTES and so give two headings. No block has
  // CALLOUTNOTES, so that heading never prints.
  EXPECT_EQ(count(t, "Catalogue Notes:"), 2u) << t;
  EXPECT_EQ(count(t, "Section Notes:"), 1u) << t;
  // Searching for "\nB\n" finds band B as a whole line, which places the Section Notes heading
  // under B rather than under A.
  EXPECT_GT(t.find("Section Notes:"), t.find("\nB\n")) << t;
  EXPECT_EQ(count(t, "Callout Notes:"), 0u) << t;
}

TEST_F(NotesReport, SecondRunPrintsTheSamePages) {
  ListJob job;
  job.add("CATNOTES", {note("A", "c1", "x")});
  // The Notes key sets the heading and key 634 the footer, as the counts below check.
  job.add("REPORTCAPTIONS", {"Notes=Heading here", "634=Footer here"});
  load(job);
  rptNotes r;
  runOk(r);
  std::string first = allText(r.document());
  // The same report object runs a second time. The document must match the first run, so nothing
  // from that run piles up: the heading and the footer stay single.
  runOk(r);
  EXPECT_EQ(allText(r.document()), first);
  EXPECT_EQ(count(first, "Heading here"), 1u) << first;
  EXPECT_EQ(count(first, "Footer here"), 1u) << first;
}

TEST_F(NotesReport, JapaneseHeadingsAreRegular) {
  // Without METADATA LANGUAGE=JP every heading and note line checked is bold; with it, none is.
  for (bool japanese : {false, true}) {
    ListJob job;
    job.add("CATNOTES", {note("A", "c1", "x")});
    if (japanese) job.add("METADATA", {"LANGUAGE=JP"});
    load(job);
    rptNotes r;
    runOk(r);
    const platform::report::Document& doc = r.document();
    for (const char* s : {"Notes:", "A", "Catalogue Notes:", "c1", "T c1"}) {
      const platform::report::TextItem* item = findText(doc, s);
      ASSERT_NE(item, nullptr) << s;
      // The item's font index looks up the document's font table; at() throws if the index is out
      // of range.
      EXPECT_EQ(doc.fonts.at(item->font).bold, !japanese) << s;
    }
  }
}

TEST_F(NotesReport, LandscapeWidensRowsAndKeepsTheSeparatorInTheMiddle) {
  for (int orientation : {1, 2}) {
    // The title check below expects the wider page for orientation 2.
    pageSetup().setOrientation(static_cast<std::int16_t>(orientation));
    ListJob job;
    job.add("CATNOTES", {note("A", "c1", "x")});
    load(job);
    rptNotes r;
    runOk(r);
    const platform::report::Page& page = r.document().pages.at(0);
    // w is the print width between the margins, and line ends are measured from the left margin.
    const double w = page.width - margin(pageSetup().Left()) - margin(pageSetup().Right());
    const double left = margin(pageSetup().Left());
    std::vector<std::pair<double, double>> lines;
    for (const platform::report::Item& item : page.items) {
      if (const auto* l = std::get_if<platform::report::LineItem>(&item))
        lines.emplace_back(l->x1 - left, l->x2 - left);
    }
    SCOPED_TRACE(orientation);
    // Page header rules and the band rule across the page; the separator under the note over its middle.
    EXPECT_GE(
        std::count_if(lines.begin(), lines.end(),
                      [&](const auto& l) { return std::abs(l.first) < 2 && std::abs(l.second - w) < 16; }),
        3);
    // Exactly one line spans the middle three fifths of the width, within 30 twips at each end.
    // For w = 11310, that is from 2322 to 9108.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& l) {
                              // The block stands 60 twips in, where its control is.
                              return std::abs(l.first - 60 - w / 5) < 30 &&
                                     std::abs(l.second - 60 - w * 4 / 5) < 30;
                            }),
              1);
    // The band heading keeps its designed width; the note title widens with the page.
    const platform::report::TextItem* cat = findText(r.document(), "A");
    const platform::report::TextItem* title = findText(r.document(), "T c1");
    ASSERT_TRUE(cat && title);
    // The band heading keeps 10905 on any page. The title scales 7365 by w / 11310: it is 7365 at
    // w = 11310 and grows in proportion on a wider page.
    EXPECT_NEAR(cat->box.width, 10905, 1);
    EXPECT_NEAR(title->box.width, 7365 * w / 11310, 30);
    EXPECT_GT(title->box.width, orientation == 2 ? 9500 : 6500);
  }
}

TEST(NotesIndexTest, FindsEveryNoteOfACatalogueAtOnce) {
  Records rs;
  std::string text;
  // Odd i gives "Odd", so Odd holds r1, r3 and r5 and even holds r0, r2 and r4.
  for (int i = 0; i < 6; ++i) text += note(i % 2 ? "Odd" : "even", "r" + std::to_string(i), "t") + "\n";
  auto shared = std::make_shared<const std::string>(text);
  std::vector<std::string_view> lines;
  std::string_view v(*shared);
  // Only lines ended by '\n' are taken, and every line built above has one.
  for (std::size_t at = 0, nl; (nl = v.find('\n', at)) != std::string_view::npos; at = nl + 1)
    lines.push_back(v.substr(at, nl - at));
  // The views point into *shared, which is passed along with them.
  rs.ReadRecordLines(shared, lines, false);
  NotesIndex index(rs);
  // Catalogues come in first-appearance order with their own spelling: "even" leads because r0 is
  // first.
  EXPECT_EQ(index.catalogues(), (std::vector<std::string>{"even", "Odd"}));
  std::vector<std::string> refs;
  // The lookup ignores case, so "ODD" finds Odd's notes in record order.
  for (const NoteRow* n : index.notesOf("ODD")) refs.push_back(n->noteRef);
  EXPECT_EQ(refs, (std::vector<std::string>{"r1", "r3", "r5"}));
  EXPECT_TRUE(index.notesOf("none").empty());
}

class CommentsForm : public ListTest {
 protected:
  std::string run(ListJob job) {
    load(std::move(job));
    rptComments r;
    runOk(r);
    return allText(r.document());
  }
};

TEST_F(CommentsForm, CommentLinesOnceAfterTheCaptionEvenWhenRunTwice) {
  ListJob job;
  job.add("REPORTCAPTIONS", {"Comments=Please call", "CommentCaption=Remarks"});
  // The blanks around the second line are trimmed, since the whole line must read "second line".
  job.add("COMMENTS", {"first line", "  second line  ", "third line"});
  load(job);
  rptComments r;
  runOk(r);
  // The second run on the same object must not print the comment lines again.
  runOk(r);
  std::string t = allText(r.document());
  // The caption value, then each line ended by a line break.
  expectOnceInOrder(t, {"Remarks", "Please callfirst line", "second line", "third line"});
  // With no records, commentsText returns just the caption it is given.
  EXPECT_EQ(commentsText("Cap", Records()), "Cap");
}

TEST_F(CommentsForm, VersionBlockOnlyWithAnApplicationVersion) {
  struct Case {
    std::vector<std::string> captions;
    bool version;
  } cases[] = {
      {{"685=Versions"}, false},
      {{"685=Versions", "APPVERSION=   "}, false},
      {{"685=Versions", "AppVersion=4.2.1", "AppVersionCaption=Application", "DataVersion=2026-11",
        "DataVersionCaption=Data"},
       true},
  };
  for (const Case& c : cases) {
    ListJob job;
    job.add("REPORTCAPTIONS", c.captions);
    // A second REPORTCAPTIONS section adds the captions every case shares.
    job.add("REPORTCAPTIONS", {"FrameDetails=Vehicle", "FrameErrors=Problems", "1068=Franchise here"});
    job.add("VEHICLEDETAILS", {"CAPTION=VIN|DETAIL=JT123|", "CAPTION=Model|DETAIL=Roadster|"});
    job.add("ERRORS", {"ERROR=Part 123 unknown|"});
    std::string t = run(job);
    EXPECT_EQ(count(t, "Versions"), c.version ? 1u : 0u) << t;
    if (c.version) expectOnceInOrder(t, {"Application", "Data", "4.2.1", "2026-11"});
    expectOnceInOrder(t, {"Vehicle", "VIN", "JT123", "Model", "Roadster", "Problems", "Part 123 unknown"});
    EXPECT_EQ(count(t, "Franchise here"), 2u) << t;  // heading and caption share the tag
  }
}

TEST_F(CommentsForm, BlocksAttachedWithoutTheirSections) {
  std::string t = run(ListJob{});
  EXPECT_EQ(count(t, "Field1"), 0u) << t;  // no rows: the blocks print nothing, not even their headings
  // With no data, the form still prints its fixed headings and captions in this order.
  expectOnceInOrder(t, {"Fax", "Veltrane", "Page No", "To:", "From:", "Franchise:", "Comments"});
  EXPECT_EQ(count(t, "1"), 1u) << t;  // the page number
}

}  // namespace
}  // namespace talvik::testing
