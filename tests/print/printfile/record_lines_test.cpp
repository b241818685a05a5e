// Record-line sections are read back from the stored lines when a record is visited. These tests hold the
// reader to the plain algorithm (AddNew, Replace per pair, Update or CancelNew) on the same lines.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "print/printfile/errors.h"
#include "print/printfile/print_text.h"
#include "tests/print/printfile/printfile_fixture.h"

namespace talvik {
namespace {

using Lines = std::vector<std::string>;

// Puts <NAME>, the lines and </NAME> into the line store: through the loaded text (lines trimmed, no line
// feeds possible) or line by line as stored texts (kept as given).
void storeSection(const std::string& name, const Lines& lines, bool asText) {
  if (asText) {
    std::string text = "<" + name + ">\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    testing::loadPrintText(text + "</" + name + ">\r\n");
    return;
  }
  testing::loadPrintText("");
  DataSource& ds = dataSource();
  auto add = [&](const std::string& l) {
    ds.AddNew();
    ds.fDataLine = l;
    ds.Update();
  };
  add("<" + name + ">");
  for (const auto& l : lines) add(l);
  add("</" + name + ">");
}

// The reader's algorithm spelled out: each "|" closes a pair given to Replace.
void referenceLoad(Records& rs, const std::string& name, const Lines& lines, bool trim) {
  const bool rule = name == "ORDERRECORDS" || name == "VINPRICELIST";
  for (const auto& raw : lines) {
    std::string line(trim ? trimBlanks(raw) : std::string_view(raw));
    if (line.empty()) continue;
    rs.AddNew();
    std::string collector;
    for (char c : line) {
      if (c != '|') {
        collector.push_back(c);
        continue;
      }
      rs.Replace(clsFileProcessor::PairKey(collector), clsFileProcessor::PairValue(collector));
      collector.clear();
    }
    if (!rule || !trimBlanks(rs.fDescription).empty() || !trimBlanks(rs.fFinisCode).empty()) {
      rs.Update();
    } else {
      rs.CancelNew();
    }
  }
  if (rs.RecordCount() > 0) rs.MoveFirst();
}

std::vector<std::string> fieldsOf(const Records& rs) {
  std::vector<std::string> v;
  for (int i = 0; i < Records::kFieldCount; ++i) v.push_back(rs.field(i));
  return v;
}

// The fields now, then every record walked twice (MoveNext to the end, MoveFirst again), then a copy.
std::vector<std::vector<std::string>> observe(Records& rs) {
  std::vector<std::vector<std::string>> seen{fieldsOf(rs), {std::to_string(rs.RecordCount())}};
  for (int pass = 0; pass < 2; ++pass) {
    for (rs.MoveFirst(); !rs.eof(); rs.MoveNext()) seen.push_back(fieldsOf(rs));
    seen.push_back(fieldsOf(rs));
  }
  Records copy = rs;
  copy.MoveFirst();
  seen.push_back(fieldsOf(copy));
  return seen;
}

// A set that already holds a record, a pending add and fields of its own, as a caller may pass it.
Records preparedSet() {
  Records rs;
  rs.AddNew();
  rs.fQty = "9";
  rs.fCat = "old";
  rs.Update();
  rs.AddNew();
  rs.fDescription = "kept";
  rs.fNote = "from the caller";
  return rs;
}

void expectSameAsReference(const std::string& name, const Lines& lines, bool asText, bool prepared) {
  SCOPED_TRACE(name + (asText ? " as text" : " as stored lines") + (prepared ? ", prepared set" : ""));
  storeSection(name, lines, asText);
  Records want = prepared ? preparedSet() : Records();
  referenceLoad(want, name, lines, asText);
  Records got = prepared ? preparedSet() : Records();
  fileProcessor().LoadMultipleDetails(got, name);
  EXPECT_EQ(observe(got), observe(want));
}

TEST(RecordLines, SameAsReplacingPairByPair) {
  struct Case {
    std::string section;
    Lines lines;
  } cases[] = {
      {"ORDERRECORDS",
       {"DESCRIPTION=A|FINISCODE=1|QTY=2|", "DESCRIPTION=|FINISCODE=|", "", "DESCRIPTION=B|extra"}},
      {"ORDERRECORDS",
       {"  description  =  x y  |qty=1|", "Description = |FinisCode= 7 |", "FINISCODE=|QTY=3|"}},
      {"ORDERRECORDS", {"DESCRIPTIONX=1|QTY=1|", "DESCRIPTION|QTY=2|", "descriptio=z|", "\tDESCRIPTION=t|"}},
      {"ORDERRECORDS",
       {"DESCRIPTION=a=b=c|DESCRIPTION=second|QTY=1|QTY=2|", "||=|==|x|", "DESCRIPTION=   |"}},
      {"VINPRICELIST", {"QTY=1|PRICE=2|", "PRICE=3|", "NOTE=n|"}},  // no record at all
      {"VINPRICELIST", {"FINISCODE=F|PRICE=1|", "FINISCODE=|PRICE=2|", "FINISCODE=G|"}},
      {"GROUPRECORDS", {"GROUP=G1|DESCRIPTION=D<PIPE>x<CRLF>y|", "no bars at all", "SECTION=s|Group=G2|"}},
      {"ERRORS", {"ERROR=a|", "ERROR=b|FIELD1=1|", "FIELD1=2|ERROR=c|", "ERROR=d|FIELD1=3|"}},
      {"ORDERRECORDS", {"QTY=1|DESCRIPTION=longer than sixteen bytes of text|FINISCODE=0123456789abcdef|"}},
  };
  for (const auto& c : cases) {
    for (bool asText : {true, false}) {
      for (bool prepared : {false, true}) expectSameAsReference(c.section, c.lines, asText, prepared);
    }
  }
}

TEST(RecordLines, LineFeedsInStoredLines) {
  // Only stored texts hold line feeds: one in a key is dropped, one in a value stays.
  const Lines lines = {"DESC\nRIPTION=a\nb|QTY=1|", "DESCRIPTION=|FINIS\nCODE=|", "QTY=\n|DESCRIPTION=c|",
                       "FINISCODE=f|DESCRIPTION\n=|", "D\nESCRIPTION=|"};
  for (const char* name : {"ORDERRECORDS", "ERRORS"}) {
    for (bool prepared : {false, true}) expectSameAsReference(name, lines, false, prepared);
  }
}

TEST(RecordLines, RandomLinesSameAsReplacingPairByPair) {
  // Keys of the rule, other fields, names of no field; values empty, blank or long enough to cross the
  // sixteen-byte steps of the separator search; alternating key orders, as a catalogue writes them.
  const std::vector<std::string> keys = {
      "DESCRIPTION", "description", " Description ", "FINISCODE", "FinisCode", "QTY",        "Qty",
      "NOTE",        "PRICES",      "SECTION",       "",          "DESC",      "FINISCODEX", "BS_UPCDesc"};
  const std::vector<std::string> values = {
      "", " ", "1", "NUT", "  padded  ", "a=b", "0123456789abcdefghij", "12.50&0.00&&9", "<PIPE><CRLF>"};
  std::mt19937 gen(20417);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(gen)];
  };
  for (const char* name : {"ORDERRECORDS", "VINPRICELIST", "SUPERRECORDS"}) {
    Lines lines;
    for (int n = 0; n < 200; ++n) {
      std::string line;
      const int pairs = std::uniform_int_distribution<int>(0, 7)(gen);
      for (int k = 0; k < pairs; ++k) {
        const int form = std::uniform_int_distribution<int>(0, 19)(gen);
        if (form == 0) {
          line += pick(values) + "|";  // no "="
        } else {
          line += pick(keys) + (form == 1 ? " = " : "=") + pick(values) + "|";
        }
      }
      if (n % 7 == 3) line += "QTY=lost";
      lines.push_back(line);
    }
    for (bool asText : {true, false}) expectSameAsReference(name, lines, asText, false);
  }
}

TEST(RecordLines, OverlongPairLeavesTheSetAsReplaceDid) {
  const std::string longValue(40000, 'e');
  const Lines lines = {"DESCRIPTION=A|QTY=1|", "QTY=2|NOTE=n|DESCRIPTION=" + longValue + "|CAT=c|", "QTY=3|"};
  for (const char* name : {"ORDERRECORDS", "ERRORS"}) {
    SCOPED_TRACE(name);
    storeSection(name, lines, true);
    Records want = preparedSet();
    EXPECT_THROW(referenceLoad(want, name, lines, true), OverflowError);
    Records got = preparedSet();
    EXPECT_THROW(fileProcessor().LoadMultipleDetails(got, name), OverflowError);
    EXPECT_EQ(fieldsOf(got), fieldsOf(want));
    EXPECT_EQ(got.RecordCount(), want.RecordCount());
    got.Update();
    want.Update();
    EXPECT_EQ(observe(got), observe(want)) << "the pending add is the failing line's";
  }
}

TEST(RecordLines, FullSetRaisesAtTheLineThatWouldAddOneMore) {
  const Lines lines = {"DESCRIPTION=A|QTY=1|", "QTY=2|", "DESCRIPTION=B|"};
  storeSection("ORDERRECORDS", lines, true);
  auto nearlyFull = [] {
    Records rs;
    for (std::int32_t n = 1; n < Records::kMaxRecords; ++n) {
      rs.AddNew();
      rs.Update();
    }
    return rs;
  };
  Records want = nearlyFull();
  EXPECT_THROW(referenceLoad(want, "ORDERRECORDS", lines, true), OverflowError);
  Records got = nearlyFull();
  EXPECT_THROW(fileProcessor().LoadMultipleDetails(got, "ORDERRECORDS"), OverflowError);
  EXPECT_EQ(got.RecordCount(), Records::kMaxRecords);
  EXPECT_EQ(fieldsOf(got), fieldsOf(want)) << "the fields of the lines read before the failing one";
  got.MoveFirst();
  for (std::int32_t n = 1; n < Records::kMaxRecords; ++n) got.MoveNext();
  EXPECT_EQ(got.fDescription, "A");
  EXPECT_EQ(got.fQty, "1");
}

TEST(RecordLines, SetOutlivesTheLineStoreItWasReadFrom) {
  storeSection("ORDERRECORDS", {"DESCRIPTION=A|QTY=1|", "DESCRIPTION=B|"}, true);
  Records rs = fileProcessor().OpenOrderRecords();
  DataSource& ds = dataSource();
  ds.AddNew();  // a stored line added later copies the text the set holds
  ds.fDataLine = "DESCRIPTION=C|";
  ds.Update();
  storeSection("ORDERRECORDS", {"DESCRIPTION=other|"}, true);
  rs.MoveNext();
  EXPECT_EQ(rs.fDescription, "B");
  EXPECT_EQ(rs.fQty, "1");
  rs.MoveFirst();
  EXPECT_EQ(rs.fDescription, "A");
}

}  // namespace
}  // namespace talvik
