/*
 * Tests the `clsFileProcessor` accessors over a print text installed by `loadPrintText`; each case
 * reloads the text and then asks `fileProcessor()` again. Most cases are table-driven: a file
 * text, a lambda calling one getter through `std::function`, and the expected result. The tables
 * cover how values are shaped (trimmed, upper-cased, defaulted) and which section each setting is
 * read from. They also check that every `Open...` reader returns the records of its own section.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/print/printfile/printfile_fixture.h"

namespace talvik {
namespace {

using testing::loadPrintText;

// Wraps lines in a METADATA section. Each line passed in must end in its own CR LF.
std::string meta(const std::string& lines) {
  return "<METADATA>\r\n" + lines + "</METADATA>\r\n";
}
// Same as `meta`, but for the REPORTCAPTIONS section.
std::string captions(const std::string& lines) {
  return "<REPORTCAPTIONS>\r\n" + lines + "</REPORTCAPTIONS>\r\n";
}

// The rows show the shaping. TYPEOFORDER and WAITMESSAGE come back upper-cased, and PDFFILE and
// DEFAULTHEADER are trimmed. A missing or empty FRANCHISE, MARKETREGION or EMAILHISTORY gives
// "-99999", and a missing port gives "0". DEALERCODE is read only from the captions, so in
// METADATA it yields "". The form name and licensor come from LEXICON entries keyed by number.
TEST(Settings, TextSettingsAndTheirShaping) {
  using Get = std::function<std::string(clsFileProcessor&)>;
  struct Case {
    std::string file;
    Get get;
    std::string want;
  } cases[] = {
      {meta("TYPEOFORDER=pslip\r\n"), [](auto& f) { return f.TypeOfOrder(); }, "PSLIP"},
      {meta("PDFFILE= /tmp/Out/Order.pdf \r\n"), [](auto& f) { return f.PDFFile(); }, "/tmp/Out/Order.pdf"},
      {meta("ORDERFILE=/tmp/Orders/A.ord\r\n"), [](auto& f) { return f.OrderFile(); }, "/tmp/Orders/A.ord"},
      {meta("FRANCHISECODE=zpw\r\n"), [](auto& f) { return f.FranchiseCode(); }, "zpw"},
      {meta("FRANCHISE=\r\n"), [](auto& f) { return f.Franchise(); }, "-99999"},
      {meta(""), [](auto& f) { return f.Franchise(); }, "-99999"},
      {meta("FRANCHISE=32\r\n"), [](auto& f) { return f.Franchise(); }, "32"},
      {meta("MARKETREGION=1\r\n"), [](auto& f) { return f.MarketRegion(); }, "1"},
      {meta(""), [](auto& f) { return f.MarketRegion(); }, "-99999"},
      {meta(""), [](auto& f) { return f.EmailHistory(); }, "-99999"},
      {meta("EMAILHISTORY=/h/hist.ini\r\n"), [](auto& f) { return f.EmailHistory(); }, "/h/hist.ini"},
      {meta("WAITMESSAGE=Please wait\r\n"), [](auto& f) { return f.WaitMessage(); }, "PLEASE WAIT"},
      {meta("PRINTERERROR=No printer\r\n"), [](auto& f) { return f.PrinterError(); }, "No printer"},
      {meta("FONTNAME=MS Gothic\r\n"), [](auto& f) { return f.FontName(); }, "MS Gothic"},
      {meta("PRINTPREF=/p/PRINTPRF.DAT\r\n"), [](auto& f) { return f.PrintPrefFile(); }, "/p/PRINTPRF.DAT"},
      {meta("IMAGEFILE=/p/Pic.bmp\r\n"), [](auto& f) { return f.ImageFile(); }, "/p/Pic.bmp"},
      {captions("vin=AB12\r\n"), [](auto& f) { return f.VIN(); }, "AB12"},
      {captions("emailserver=host\r\n"), [](auto& f) { return f.EmailServer(); }, "host"},
      {captions(""), [](auto& f) { return f.EmailServerPort(); }, "0"},
      {captions("EmailServerPort=25\r\n"), [](auto& f) { return f.EmailServerPort(); }, "25"},
      {captions("TOEMAIL=a@b\r\nEMAILADDRESS=c@d\r\nEMAILUSERNAME=u\r\nEMAILPASSWORD=p\r\n"),
       [](auto& f) { return f.ToEmail() + f.EmailAddress() + f.EmailUserName() + f.EmailPassword(); },
       "a@bc@dup"},
      {captions("REGO=R\r\nBUILDDATE=B\r\nDEFAULTHEADER= H \r\n"),
       [](auto& f) { return f.REGO() + f.BUILDDATE() + f.DefaultHeader(); }, "RBH"},
      {captions("DEALERCODE=1\r\nDEALERPHONE=2\r\nDEALERFAX=3\r\n"),
       [](auto& f) { return f.DealerCode() + f.DealerPhone() + f.DealerFax(); }, "123"},
      {meta("DEALERCODE=misplaced\r\n"), [](auto& f) { return f.DealerCode(); }, ""},
      {"<LEXICON>\r\n504=Print Preview\r\n856=Licensed\r\n</LEXICON>\r\n",
       [](auto& f) { return f.FormName() + "/" + f.Licensor(); }, "Print Preview/Licensed"},
  };
  // Loading first matters: the processor is fetched after each load, so it reads that case's text.
  for (const auto& c : cases) {
    loadPrintText(c.file);
    EXPECT_EQ(c.get(fileProcessor()), c.want) << c.file;
  }
}

// EURO, HIDEPRICING, LANGUAGE=JP and EUROISLOCATIONOKAY count only in capitals. DMS,
// DISPLAYLOCATION, DONTWRAP, DISPLAYPAGESETUP and a padded SHOWGROUP are true in any case. A value
// other than true, such as "yes", is false. Version details need a non-blank APPVERSION.
TEST(Settings, SwitchesExactOrAnyCase) {
  using Get = std::function<bool(clsFileProcessor&)>;
  struct Case {
    std::string file;
    Get get;
    bool want;
  } cases[] = {
      {meta("EURO=TRUE\r\n"), [](auto& f) { return f.Euro(); }, true},
      {meta("EURO=true\r\n"), [](auto& f) { return f.Euro(); }, false},
      {meta("SHOWGROUP=  TRUE  \r\n"), [](auto& f) { return f.ShowGroup(); }, true},
      {meta("HIDEPRICING=True\r\n"), [](auto& f) { return f.HidePricing(); }, false},
      {meta("DMS=true\r\n"), [](auto& f) { return f.DMS(); }, true},
      {meta("DISPLAYLOCATION=tRuE\r\n"), [](auto& f) { return f.DisplayLocation(); }, true},
      {meta("DONTWRAP=TRUE\r\n"), [](auto& f) { return f.DontWrapDescription(); }, true},
      {meta("DISPLAYCAT=yes\r\n"), [](auto& f) { return f.DisplayCAT(); }, false},
      {meta("DISPLAYPAGESETUP=true\r\n"), [](auto& f) { return f.DisplayPageSetup(); }, true},
      {meta("LANGUAGE=JP\r\n"), [](auto& f) { return f.Japanese(); }, true},
      {meta("LANGUAGE=jp\r\n"), [](auto& f) { return f.Japanese(); }, false},
      {captions("APPVERSION=   \r\n"), [](auto& f) { return f.WithVersionDetails(); }, false},
      {captions("APPVERSION=5.1\r\n"), [](auto& f) { return f.WithVersionDetails(); }, true},
      {"<PRICING>\r\nEUROISLOCATIONOKAY=TRUE\r\n</PRICING>\r\n",
       [](auto& f) { return f.EuroIsLocationOkay(); }, true},
      {"<PRICING>\r\nEUROISLOCATIONOKAY=True\r\n</PRICING>\r\n",
       [](auto& f) { return f.EuroIsLocationOkay(); }, false},
  };
  for (const auto& c : cases) {
    loadPrintText(c.file);
    EXPECT_EQ(c.get(fileProcessor()), c.want) << c.file;
  }
}

// PRINTPREVIEW is read as a 16-bit number that never throws. Text, an empty or missing value, and
// 40000 (above the 16-bit range) all give 0. Fractions round halves to even, so 1.5 and 2.5 both
// give 2.
TEST(Settings, SixteenBitNumbersNeverFail) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"PRINTPREVIEW=2\r\n", 2},
               {"PRINTPREVIEW=abc\r\n", 0},
               {"PRINTPREVIEW=40000\r\n", 0},
               {"PRINTPREVIEW=\r\n", 0},
               {"", 0},
               {"PRINTPREVIEW=1.5\r\n", 2},
               {"PRINTPREVIEW=2.5\r\n", 2}};
  for (const auto& c : cases) {
    loadPrintText(meta(c.value));
    EXPECT_EQ(fileProcessor().PrintPreview(), c.want) << c.value;
  }
  // The price level comes from LEVELPRICE in the PRICING section, not from METADATA.
  loadPrintText("<PRICING>\r\nLEVELPRICE=3\r\n</PRICING>\r\n");
  EXPECT_EQ(fileProcessor().PriceLevel(), 3);
}

// The print type keeps the file's spelling. `setPrintType` overrides it, and setting "" brings
// back the file's value. After `releaseFileProcessor`, the next `fileProcessor()` call builds a
// new one from the stored text, so the override is gone and "order" is read again.
TEST(Settings, PrintTypeIsKeptAndSettable) {
  loadPrintText(meta(""));
  clsFileProcessor& fp = fileProcessor();
  EXPECT_EQ(fp.PrintType(), "");
  loadPrintText(meta("PRINTTYPE=order\r\n"));
  clsFileProcessor& fp2 = fileProcessor();
  EXPECT_EQ(fp2.PrintType(), "order") << "case is kept";
  fp2.setPrintType("GROUP");
  EXPECT_EQ(fp2.PrintType(), "GROUP");
  fp2.setPrintType("");
  EXPECT_EQ(fp2.PrintType(), "order");
  releaseFileProcessor();
  EXPECT_FALSE(fileProcessorExists());
  EXPECT_EQ(fileProcessor().PrintType(), "order");
}

// Both readers return the REPORTCAPTIONS pairs, with the same tags and values in the same order.
TEST(Settings, CaptionSetsAreEqual) {
  loadPrintText(captions("A=1\r\nB=2\r\n"));
  Records a = fileProcessor().OpenReportCaptions(), b = fileProcessor().OpenCandI();
  ASSERT_EQ(a.RecordCount(), b.RecordCount());
  for (; !a.eof(); a.MoveNext(), b.MoveNext()) {
    EXPECT_EQ(a.fTag, b.fTag);
    EXPECT_EQ(a.fValue, b.fValue);
  }
}

// The first table holds sections of plain `KEY=value` lines: a single `K=v` line must give one
// record whose value is "v".
TEST(Readers, EverySectionReaderReadsItsSection) {
  using Open = std::function<Records(clsFileProcessor&)>;
  struct Case {
    const char* section;
    Open open;
  } kv[] = {
      {"AVSCODES", [](auto& f) { return f.OpenAVSCodes(); }},
      {"VINDECODE", [](auto& f) { return f.OpenVINDecode(); }},
      {"VCIS", [](auto& f) { return f.OpenVCIS(); }},
      {"LEXICON", [](auto& f) { return f.OpenLexicon(); }},
      {"REPORTCAPTIONS", [](auto& f) { return f.OpenReportCaptions(); }},
      {"IMAGEHEADER", [](auto& f) { return f.OpenImageHeader(); }},
      {"DEALER", [](auto& f) { return f.OpenDealer(); }},
      {"VEHICLE", [](auto& f) { return f.OpenVehicle(); }},
      {"CUSTOMER", [](auto& f) { return f.OpenCustomer(); }},
      {"VIDBOX", [](auto& f) { return f.OpenVID(); }},
      {"PRICECONTROL", [](auto& f) { return f.OpenPriceControl(); }},
      {"LABOURHEADING", [](auto& f) { return f.OpenLabourHeading(); }},
      {"FLUIDHEAD", [](auto& f) { return f.OpenFluidHead(); }},
      {"COMMSHEAD", [](auto& f) { return f.OpenCommsHead(); }},
      {"USERHEAD", [](auto& f) { return f.OpenUserListHead(); }},
  };
  for (const auto& c : kv) {
    // The section's opening and closing tags are built from its name in capitals.
    loadPrintText(std::string("<") + c.section + ">\r\nK=v\r\n</" + c.section + ">\r\n");
    Records rs = c.open(fileProcessor());
    ASSERT_EQ(rs.RecordCount(), 1) << c.section;
    EXPECT_EQ(rs.fValue, "v") << c.section;
  }
  // The second table holds record sections, where one line holds several `KEY=value` fields, each
  // ended by "|".
  Case rec[] = {
      {"ORDERRECORDS", [](auto& f) { return f.OpenOrderRecords(); }},
      {"GROUPRECORDS", [](auto& f) { return f.OpenGroupRecords(); }},
      {"SUPERRECORDS", [](auto& f) { return f.OpenSuperRecords(); }},
      {"BROADCAST", [](auto& f) { return f.OpenBroadcastRecords(); }},
      {"ADDLINFO", [](auto& f) { return f.OpenAddlInfo(); }},
      {"RESULTRECORDS", [](auto& f) { return f.OpenSearchResults(); }},
      {"VIDRECORDS", [](auto& f) { return f.OpenVIDrecords(); }},
      {"SPECCODES", [](auto& f) { return f.OpenSpecCodes(); }},
      {"ACCESSORIES", [](auto& f) { return f.OpenAccessoryCodes(); }},
      {"CATNOTES", [](auto& f) { return f.OpenCATNOTES(); }},
      {"SECTIONNOTES", [](auto& f) { return f.OpenSECTIONNOTES(); }},
      {"CALLOUTNOTES", [](auto& f) { return f.OpenCALLOUTNOTES(); }},
      {"PARTNOTES", [](auto& f) { return f.OpenPARTNOTES(); }},
      {"VINNOTES", [](auto& f) { return f.OpenVINNOTES(); }},
      {"PRINTTYPES", [](auto& f) { return f.OpenPrintTypes(); }},
      {"VINPRICELIST", [](auto& f) { return f.OpenVINpricelist(); }},
      {"VEHICLEDETAILS", [](auto& f) { return f.OpenVehicleDetails(); }},
      {"ERRORS", [](auto& f) { return f.OpenErrors(); }},
      {"IMAGERECTS", [](auto& f) { return f.OpenRectFile(); }},
      {"USERLIST", [](auto& f) { return f.OpenUserList(); }},
      {"LABOURRECORDS", [](auto& f) { return f.OpenLabourRecords(); }},
      {"FLUIDRECORDS", [](auto& f) { return f.OpenFluidRecords(); }},
      {"COMMSRECORDS", [](auto& f) { return f.OpenCommsRecords(); }},
      {"RPOCODES", [](auto& f) { return f.OpenRPORecords(); }},
      {"PRICECONTROLRECORDS", [](auto& f) { return f.OpenPriceControlRecords(); }},
  };
  for (const auto& c : rec) {
    // A description and a code on one line must give a single record carrying the code.
    loadPrintText(std::string("<") + c.section + ">\r\nDESCRIPTION=d|CODE=c|\r\n</" + c.section + ">\r\n");
    Records rs = c.open(fileProcessor());
    ASSERT_EQ(rs.RecordCount(), 1) << c.section;
    EXPECT_EQ(rs.fCode, "c") << c.section;
  }
}

}  // namespace
}  // namespace talvik
