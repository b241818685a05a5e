/*
 * Tests the line store behind every print-file reader and the rules the section readers build on
 * it. Loading splits the text at each line end, trims spaces, enforces `DataSource::kMaxLines` and
 * converts the text from its code page to UTF-8. A failed load leaves the store empty. Further
 * checks cover moving the cursor and appending lines, splitting `KEY=value` pairs and the length
 * limit on them, and how each kind of section turns its lines into records. The code page is
 * chosen from the LANGUAGE setting, and the "-dp" switch names the print file on the command line.
 */
#include <gtest/gtest.h>

#include <vector>

#include "print/printfile/errors.h"
#include "print/printfile/print_file_context.h"
#include "print/printfile/print_text.h"
#include "tests/print/printfile/printfile_fixture.h"

namespace talvik {
namespace {

using testing::loadPrintText;

// Stored lines are numbered from 1 up to and including `lineCount()`.
std::vector<std::string> storedLines() {
  std::vector<std::string> v;
  for (int n = 1; n <= dataSource().lineCount(); ++n) v.emplace_back(dataSource().line(n));
  return v;
}

// CR, LF and CR LF each end one line, so LF then CR ends two and leaves an empty line between. A
// final line without an end is kept, and only an extra blank line adds an empty entry. Spaces are
// trimmed from both ends of each line but tabs stay, so "\tTabbed\t " keeps both tabs.
TEST(PrintFileLines, EveryLineEndEndsALineAndTheLastLineIsKept) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"L1\r\nL2\r\nL3\r\n", {"L1", "L2", "L3"}},
      {"L1\r\nL2\r\nL3", {"L1", "L2", "L3"}},
      {"L1\r\nL2\r\nL3\r\n\r\n", {"L1", "L2", "L3", ""}},
      {"L1\nL2\rL3", {"L1", "L2", "L3"}},
      {"L1\n\rL2", {"L1", "", "L2"}},
      {"  KEY = Value  \r\n", {"KEY = Value"}},
      {"\tTabbed\t ", {"\tTabbed\t"}},
      {"", {}},
      // Line ends found sixteen bytes at a time: at the last byte of a step, the first of the next, a CR LF
      // split across two steps.
      {"0123456789abcde\n0123456789abcdef\r\nx", {"0123456789abcde", "0123456789abcdef", "x"}},
      {std::string(31, 'a') + "\r" + std::string(40, 'b') + "\n\n",
       {std::string(31, 'a'), std::string(40, 'b'), ""}},
      {std::string(15, 'c') + "\r\n" + std::string(17, 'd'), {std::string(15, 'c'), std::string(17, 'd')}},
  };
  for (const auto& c : cases) {
    loadPrintText(c.text);
    EXPECT_EQ(storedLines(), c.want) << c.text;
  }
}

// Exactly `kMaxLines` lines fit. One more throws `OverflowError` and leaves the store empty rather
// than cut short.
TEST(PrintFileLines, LineStoreLimit) {
  std::string ok;
  for (int i = 0; i < DataSource::kMaxLines; ++i) ok += "x\r\n";
  loadPrintText(ok);
  EXPECT_EQ(dataSource().lineCount(), DataSource::kMaxLines);
  EXPECT_THROW(loadPrintText(ok + "one too many"), OverflowError);
  EXPECT_EQ(dataSource().lineCount(), 0);
}

TEST(PrintFileLines, AByteAboveAsciiAnywhereMeansTheTextIsConverted) {
  // The check is made while the line ends are found, sixteen bytes at a time: a windows-1252 "é" before a
  // line end, just after one in the same step, in the last short line and after the line limit.
  const std::string e = "\xE9", want = "\xC3\xA9";
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"0123456789ab" + e + "\r\nx", {"0123456789ab" + want, "x"}},
      {"0123456789a\r\n" + e + "bcdefghijklmnop", {"0123456789a", want + "bcdefghijklmnop"}},
      {std::string(40, 'a') + "\r\n" + e, {std::string(40, 'a'), want}},
  };
  // Each case puts the non-ASCII byte at a different place in the text, and in each the whole text
  // is converted, not only that line.
  for (const auto& c : cases) {
    loadPrintText(c.text);
    EXPECT_EQ(storedLines(), c.want);
  }
  std::string many;
  for (int i = 0; i <= DataSource::kMaxLines; ++i) many += "x\r\n";
  // Past the limit the overflow wins over conversion, and the store is again left empty.
  EXPECT_THROW(loadPrintText(many + e), OverflowError);
  EXPECT_EQ(dataSource().lineCount(), 0);
}

TEST(PrintFileText, TooManyLinesRefusedBeforeConversion) {
  // Non-ASCII text in a code page nobody could convert from: the line count alone refuses it.
  std::string many;
  for (int i = 0; i <= DataSource::kMaxLines; ++i) many += "\xE9\r\n";
  // Because the line count is checked first, the unusable code page is never reached and the error
  // is the overflow.
  EXPECT_THROW(storePrintFileText(many, "NO-SUCH-CODE-PAGE", false), OverflowError);
  EXPECT_EQ(dataSource().lineCount(), 0);
}

TEST(DataSourceOps, FindMoveAndAdd) {
  loadPrintText("<A>\r\nx\r\n<A>\r\n");
  DataSource& ds = dataSource();
  ds.FindDataLine("<A>");
  EXPECT_EQ(ds.cursor(), 1);
  EXPECT_FALSE(ds.eof());
  ds.MoveNext();
  EXPECT_EQ(ds.fDataLine, "x");
  ds.MoveNext();
  ds.MoveNext();
  EXPECT_TRUE(ds.eof());
  EXPECT_EQ(ds.fDataLine, "<A>");
  ds.FindDataLine("nothing");
  EXPECT_TRUE(ds.eof());
  EXPECT_EQ(ds.cursor(), 4);
  ds.FindDataLine("");
  EXPECT_EQ(ds.cursor(), 4);

  ds.AddNew();
  ds.fDataLine = "<B>";
  ds.Update();
  EXPECT_EQ(ds.findLine("<B>"), 4);
  ds.Update();  // no pending add: nothing
  EXPECT_EQ(ds.lineCount(), 4);
}

// The split is at the first "=", and both sides are trimmed. Without an "=" both parts are empty.
// A line feed is dropped from the key but kept in the value.
TEST(PairSplitting, KeysAndValues) {
  EXPECT_EQ(clsFileProcessor::PairKey("KEY=X=Y"), "KEY");
  EXPECT_EQ(clsFileProcessor::PairValue("KEY=X=Y"), "X=Y");
  EXPECT_EQ(clsFileProcessor::PairKey(" KEY = Value "), "KEY");
  EXPECT_EQ(clsFileProcessor::PairValue(" KEY = Value "), "Value");
  EXPECT_EQ(clsFileProcessor::PairKey("no equals"), "");
  EXPECT_EQ(clsFileProcessor::PairValue("no equals"), "");
  EXPECT_EQ(clsFileProcessor::PairKey("K\nE=v\nw"), "KE");
  EXPECT_EQ(clsFileProcessor::PairValue("K\nE=v\nw"), "v\nw");
  // "K=" plus 32766 characters is 32768 in all and throws. One character fewer, 32767, passes.
  std::string longText = "K=" + std::string(32766, 'v');
  EXPECT_THROW(clsFileProcessor::PairKey(longText), OverflowError);
  EXPECT_NO_THROW(clsFileProcessor::PairKey(longText.substr(1)));
  // Characters, not bytes, are counted.
  std::string wide = "K=";
  // 20000 two-byte characters are 40000 bytes but only 20002 characters, which is under the limit.
  for (int i = 0; i < 20000; ++i) wide += "é";
  EXPECT_NO_THROW(clsFileProcessor::PairValue(wide));
}

// Only a capitalised opening tag starts a section, so the lower-case first section is passed over
// and FONTNAME comes from the next one. The lookup's section and key names match in any case, and
// the first matching key wins over "fontname=Second". Values are trimmed.
TEST(Sections, TagsValuesAndFirstMatchWins) {
  loadPrintText(
      "<metadata>\r\nFONTNAME=Wrong\r\n</metadata>\r\n"
      "<METADATA>\r\nFONTNAME=Arial\r\nfontname=Second\r\nLANGUAGE = EN \r\n</metadata>\r\n"
      "<METADATA>\r\nPRINTTYPE=ORDER\r\n</METADATA>\r\n"
      "<NOCLOSE>\r\nA=1\r\n<OTHER>\r\nB=2\r\n");
  clsFileProcessor& fp = fileProcessor();
  EXPECT_EQ(fp.GetSectionValue("METADATA", "FONTNAME"), "Arial");
  EXPECT_EQ(fp.GetSectionValue("metadata", "fontName"), "Arial");
  EXPECT_EQ(fp.GetSectionValue("METADATA", "LANGUAGE"), "EN");
  EXPECT_EQ(fp.GetSectionValue("METADATA", "PRINTTYPE"), "") << "a second section is never read";
  EXPECT_EQ(fp.GetSectionValue("NOCLOSE", "B"), "2") << "an unclosed section runs to the end";
  EXPECT_EQ(fp.GetSectionValue("MISSING", "A"), "");
}

// The PRICING reader leaves out LEVELPRICE and EUROISLOCATIONOKAY, keeping two records. In
// SYSTEMINFO the Memory value is replaced by `TotalMemoryText()`. The DEALER reader keeps blank
// lines and lines without "=" as empty records, and keeps repeated keys.
TEST(Sections, KeyValueSetsWithSpecialRules) {
  loadPrintText(
      "<PRICING>\r\nLEVELPRICE=2\r\nPRICELEVEL1=Retail\r\nprice2=Trade\r\nEUROISLOCATIONOKAY=TRUE\r\n</"
      "PRICING>\r\n"
      "<SYSTEMINFO>\r\nMemory=64\r\nCPU=x\r\n</SYSTEMINFO>\r\n"
      "<DEALER>\r\nNAME=Shop\r\n\r\nno equals\r\nNAME=Again\r\n</DEALER>\r\n");
  clsFileProcessor& fp = fileProcessor();
  Records pricing = fp.OpenPricing();
  ASSERT_EQ(pricing.RecordCount(), 2);
  EXPECT_EQ(pricing.fTag, "PRICELEVEL1");
  EXPECT_EQ(pricing.fValue, "Retail");
  pricing.MoveNext();
  EXPECT_EQ(pricing.fTag, "price2");

  Records sys = fp.OpenSystemInfo();
  EXPECT_EQ(sys.fTag, "Memory");
  EXPECT_EQ(sys.fValue, TotalMemoryText());
  sys.MoveNext();
  EXPECT_EQ(sys.fValue, "x");

  Records dealer = fp.OpenDealer();
  ASSERT_EQ(dealer.RecordCount(), 4);
  std::vector<std::pair<std::string, std::string>> got;
  for (dealer.MoveFirst(); !dealer.eof(); dealer.MoveNext()) got.emplace_back(dealer.fTag, dealer.fValue);
  std::vector<std::pair<std::string, std::string>> want = {
      {"NAME", "Shop"}, {"", ""}, {"", ""}, {"NAME", "Again"}};
  EXPECT_EQ(got, want);

  // A missing section gives an empty set that is already at eof.
  Records none = fp.OpenVCIS();
  EXPECT_EQ(none.RecordCount(), 0);
  EXPECT_TRUE(none.eof());
}

// Fields a line does not name are carried from the previous line. A line with neither a
// description nor a finis code, and the blank line, make no record but still update what is
// carried, which is why B has an empty finis code and a quantity of 2. "extra", having no "=",
// sets nothing.
TEST(Sections, RecordLinesCarryFieldsAndSkipEmptyOrderLines) {
  loadPrintText(
      "<ORDERRECORDS>\r\nDESCRIPTION=A|FINISCODE=1|QTY=2|\r\nDESCRIPTION=|FINISCODE=|\r\n\r\n"
      "DESCRIPTION=B|extra\r\n</ORDERRECORDS>\r\n"
      "<GROUPRECORDS>\r\nGROUP=G1|DESCRIPTION=D<PIPE>x<CRLF>y|\r\nno bars at all\r\n</GROUPRECORDS>\r\n");
  clsFileProcessor& fp = fileProcessor();
  Records order = fp.OpenOrderRecords();
  ASSERT_EQ(order.RecordCount(), 2) << "a line with neither description nor finis code is no record";
  EXPECT_EQ(order.fDescription, "A");
  EXPECT_EQ(order.fFinisCode, "1");
  order.MoveNext();
  EXPECT_EQ(order.fDescription, "B");
  EXPECT_EQ(order.fFinisCode, "") << "carried from the skipped line";
  EXPECT_EQ(order.fQty, "2") << "carried from the first line";

  Records group = fp.OpenGroupRecords();
  ASSERT_EQ(group.RecordCount(), 2);
  EXPECT_EQ(group.fDescription, "D<PIPE>x<CRLF>y") << "escapes stay until a report expands them";
  group.MoveNext();
  EXPECT_EQ(group.fGroup, "G1") << "a line without pairs repeats the previous record";

  Records again = fp.OpenOrderRecords();
  again.fDescription = "changed";
  EXPECT_EQ(fp.OpenOrderRecords().fDescription, "A") << "each call gives an independent set";
}

// The lines are appended one by one so that the line feeds inside the record line survive, since
// loading the text would split at them.
TEST(Sections, LineFeedInARecordKeyIsDropped) {
  loadPrintText("");
  DataSource& ds = dataSource();
  for (const char* l : {"<ERRORS>", "ER\nROR=a\nb|", "</ERRORS>"}) {
    ds.AddNew();
    ds.fDataLine = l;
    ds.Update();
  }
  Records rs = fileProcessor().OpenErrors();
  ASSERT_EQ(rs.RecordCount(), 1);
  EXPECT_EQ(rs.fError, "a\nb");
}

// Each line of a plain section is one trimmed record, and blank lines are kept. The closing tag is
// accepted in any case. SCREENBUFFER is the section `OpenTessil` reads.
TEST(Sections, PlainLineSections) {
  loadPrintText(
      "<COMMENTS>\r\n  first\r\n\r\nthird\r\n</Comments>\r\n<SCREENBUFFER>\r\nscreen\r\n</SCREENBUFFER>\r\n");
  Records c = fileProcessor().OpenComments();
  ASSERT_EQ(c.RecordCount(), 3);
  EXPECT_EQ(c.fComments, "first");
  c.MoveNext();
  EXPECT_EQ(c.fComments, "");
  Records t = fileProcessor().OpenTessil();
  ASSERT_EQ(t.RecordCount(), 1);
  EXPECT_EQ(t.fBuffer, "screen");
}

// A pair of more than 40000 characters exceeds the pair limit, and the reader lets the
// `OverflowError` through.
TEST(Sections, OverlongPairRaisesToTheCaller) {
  loadPrintText("<ERRORS>\r\nERROR=" + std::string(40000, 'e') + "|\r\n</ERRORS>\r\n");
  EXPECT_THROW(fileProcessor().OpenErrors(), OverflowError);
}

// Without LANGUAGE=JP the file is read as windows-1252.
TEST(CodePages, WindowsTwelveFiftyTwoByDefaultAndCp932ForJapaneseJobs) {
  loadPrintText("<METADATA>\r\nFONTNAME=Caf\xe9\r\nEURO=\x80\r\n</METADATA>\r\n");
  EXPECT_EQ(fileProcessor().FontName(), "Café");
  EXPECT_EQ(fileProcessor().GetSectionValue("METADATA", "EURO"), "€");
  EXPECT_EQ(printFileContext().codePage, platform::system::kDefaultCodePage);

  // "日本" in Shift-JIS is 93 FA 96 7B; the trail byte 0x7C would be "|" read as ASCII.
  loadPrintText(
      "<METADATA>\r\nLANGUAGE=JP\r\n</"
      "METADATA>\r\n<ORDERRECORDS>\r\nDESCRIPTION=\x93\xfa\x96\x7b|CAT=\x83\x7c|\r\n"
      "</ORDERRECORDS>\r\n");
  // LANGUAGE=JP switches the whole file to the Japanese code page, so the multi-byte values stay
  // intact inside "|"-separated fields.
  EXPECT_EQ(printFileContext().codePage, platform::system::kJapaneseCodePage);
  Records rs = fileProcessor().OpenOrderRecords();
  EXPECT_EQ(rs.fDescription, "日本");
  EXPECT_EQ(rs.fCat, "ポ");

  // Lower-case "jp" keeps the default code page. The last byte is the file's final, unterminated
  // line.
  loadPrintText("<METADATA>\r\nLANGUAGE=jp\r\n</METADATA>\r\n\x81");
  EXPECT_EQ(printFileContext().codePage, platform::system::kDefaultCodePage);
  EXPECT_EQ(dataSource().line(dataSource().lineCount()), "\xEF\xBF\xBD") << "undefined bytes become U+FFFD";
}

// The switch is matched in any case, and the caller's switch string is upper-cased in place. The
// value is the token after exactly one space: a double space, no space or no value gives "". A
// double-quoted value is taken whole without its quotes, and quoted text before the switch is
// skipped.
TEST(CommandLine, DpSwitchValue) {
  struct Case {
    const char* commandLine;
    const char* want;
  } cases[] = {
      {"-dp Z:\\J1.TXT", "Z:\\J1.TXT"},
      {"/x -DP Z:\\J1.TXT /y", "Z:\\J1.TXT"},
      {"-dp", ""},
      {"-dp  Z:\\J1.TXT", ""},
      {"-dpZ:\\J1.TXT", ""},
      {"-dp \"/tmp/print jobs/j 1.txt\"", "/tmp/print jobs/j 1.txt"},
      {"/x \"a b\" -dp /tmp/j.txt", "/tmp/j.txt"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string sw = "-dp";
    EXPECT_EQ(clsFileProcessor::GetPrintFile(c.commandLine, sw), c.want) << c.commandLine;
    EXPECT_EQ(sw, "-DP");
  }
  // Given as separate arguments, the value is the next argument exactly as given, spaces and inner
  // quotes included. An argument joined to the switch does not count.
  struct ArgCase {
    std::vector<std::string> args;
    const char* want;
  } argCases[] = {
      {{"-dp", "/tmp/a b/job.txt"}, "/tmp/a b/job.txt"},
      {{"/x", "-DP", "/tmp/say \"hi\".txt", "/y"}, "/tmp/say \"hi\".txt"},
      {{"-dp"}, ""},
      {{"-dp", ""}, ""},
      {{"-dp/tmp/j.txt"}, ""},
  };
  for (const auto& c : argCases) {
    setProgramArguments(c.args);
    std::string sw = "-dp";
    EXPECT_EQ(fileProcessor().GetPrintFile(sw), c.want) << c.args.size();
  }
  // Clears the arguments so later tests do not see them.
  setProgramArguments({});
}

}  // namespace
}  // namespace talvik
