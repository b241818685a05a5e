#pragma once

// `clsFileProcessor`: the one shared reader of the loaded print file. Section readers (`Open...`) return a
// new `Records` set owned by the caller; settings are read-only properties looking one key up in one section.
// Everything reads the line store; nothing reads the file on disk.

#include <QImage>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/decipher/decipher.h"
#include "print/printfile/data_source.h"
#include "print/printfile/records.h"

namespace talvik {

// The shared line store (never released) and the shared reader (created on first use, released by UnloadAll).
DataSource& dataSource();
class clsFileProcessor;
clsFileProcessor& fileProcessor();

// The job's picture, or why there is none (a sentence naming the file: missing, not a picture, too large).
struct JobPicture {
  QImage image;
  std::string error;
};
bool fileProcessorExists();
void releaseFileProcessor();

class clsFileProcessor {
 public:
  // Generic readers.
  // The value of a command-line switch (the argument after it); `strParameter` is upper-cased in place.
  std::string GetPrintFile(std::string& strParameter) const;
  // The same over one command-line text: the value runs from after the blank that ends the switch to the next
  // blank, or, when it starts with a quote, to the closing quote (so a path may hold blanks).
  static std::string GetPrintFile(std::string_view commandLine, std::string& strParameter);
  std::string GetSectionValue(std::string_view section, std::string_view key) const;
  Records ReadKeyValueSection(std::string_view section) const;
  Records& LoadMultipleDetails(Records& rs, std::string_view strCategory) const;
  Records OpenComments() const;
  Records OpenTessil() const;
  static std::string PairKey(std::string_view line);
  static std::string PairValue(std::string_view line);

  // Key/value sections.
  Records OpenAVSCodes() const { return ReadKeyValueSection("AVSCODES"); }
  Records OpenVINDecode() const { return ReadKeyValueSection("VINDECODE"); }
  Records OpenVCIS() const { return ReadKeyValueSection("VCIS"); }
  Records OpenLexicon() const { return ReadKeyValueSection("LEXICON"); }
  Records OpenReportCaptions() const { return ReadKeyValueSection("REPORTCAPTIONS"); }
  Records OpenImageHeader() const { return ReadKeyValueSection("IMAGEHEADER"); }
  Records OpenDealer() const { return ReadKeyValueSection("DEALER"); }
  Records OpenVehicle() const { return ReadKeyValueSection("VEHICLE"); }
  Records OpenCustomer() const { return ReadKeyValueSection("CUSTOMER"); }
  Records OpenVID() const { return ReadKeyValueSection("VIDBOX"); }
  Records OpenSystemInfo() const { return ReadKeyValueSection("SYSTEMINFO"); }
  Records OpenCandI() const { return ReadKeyValueSection("REPORTCAPTIONS"); }
  Records OpenPriceControl() const { return ReadKeyValueSection("PRICECONTROL"); }
  Records OpenLabourHeading() const { return ReadKeyValueSection("LABOURHEADING"); }
  Records OpenFluidHead() const { return ReadKeyValueSection("FLUIDHEAD"); }
  Records OpenCommsHead() const { return ReadKeyValueSection("COMMSHEAD"); }
  Records OpenPricing() const { return ReadKeyValueSection("PRICING"); }
  Records OpenUserListHead() const { return ReadKeyValueSection("USERHEAD"); }

  // Record-line sections.
  Records OpenOrderRecords() const { return records("ORDERRECORDS"); }
  Records OpenGroupRecords() const { return records("GROUPRECORDS"); }
  Records OpenSuperRecords() const { return records("SUPERRECORDS"); }
  Records OpenBroadcastRecords() const { return records("BROADCAST"); }
  Records OpenAddlInfo() const { return records("ADDLINFO"); }
  Records OpenSearchResults() const { return records("RESULTRECORDS"); }
  Records OpenVIDrecords() const { return records("VIDRECORDS"); }
  Records OpenSpecCodes() const { return records("SPECCODES"); }
  Records OpenAccessoryCodes() const { return records("ACCESSORIES"); }
  Records OpenCATNOTES() const { return records("CATNOTES"); }
  Records OpenSECTIONNOTES() const { return records("SECTIONNOTES"); }
  Records OpenCALLOUTNOTES() const { return records("CALLOUTNOTES"); }
  Records OpenPARTNOTES() const { return records("PARTNOTES"); }
  Records OpenVINNOTES() const { return records("VINNOTES"); }
  Records OpenPrintTypes() const { return records("PRINTTYPES"); }
  Records OpenVINpricelist() const { return records("VINPRICELIST"); }
  Records OpenVehicleDetails() const { return records("VEHICLEDETAILS"); }
  Records OpenErrors() const { return records("ERRORS"); }
  Records OpenRectFile() const { return records("IMAGERECTS"); }
  Records OpenUserList() const { return records("USERLIST"); }
  Records OpenLabourRecords() const { return records("LABOURRECORDS"); }
  Records OpenFluidRecords() const { return records("FLUIDRECORDS"); }
  Records OpenCommsRecords() const { return records("COMMSRECORDS"); }
  Records OpenRPORecords() const { return records("RPOCODES"); }
  Records OpenPriceControlRecords() const { return records("PRICECONTROLRECORDS"); }

  // Settings. PrintType is kept once read; setting it replaces the kept value (empty: read again).
  std::string PrintType();
  void setPrintType(const std::string& value) { printType_ = value; }
  std::string TypeOfOrder() const { return upperCasedValue("METADATA", "TYPEOFORDER"); }
  // Paths keep their case: the file system is case-sensitive.
  std::string PDFFile() const { return GetSectionValue("METADATA", "PDFFILE"); }
  std::string OrderFile() const { return GetSectionValue("METADATA", "ORDERFILE"); }
  bool DMS() const { return trueAnyCase("METADATA", "DMS"); }
  std::string FranchiseCode() const { return GetSectionValue("METADATA", "FRANCHISECODE"); }
  std::string Franchise() const { return orDefault("METADATA", "FRANCHISE", "-99999"); }
  std::string EmailHistory() const { return orDefault("METADATA", "EMAILHISTORY", "-99999"); }
  std::string MarketRegion() const { return orDefault("METADATA", "MARKETREGION", "-99999"); }
  bool Euro() const { return trueExact("METADATA", "EURO"); }
  bool ShowGroup() const { return trueExact("METADATA", "SHOWGROUP"); }
  bool HidePricing() const { return trueExact("METADATA", "HIDEPRICING"); }
  bool Japanese() const { return GetSectionValue("METADATA", "LANGUAGE") == "JP"; }
  std::int16_t PrintPreview() const {
    return toInt16OrZeroValue(upperCasedValue("METADATA", "PRINTPREVIEW"));
  }
  std::string WaitMessage() const { return upperCasedValue("METADATA", "WAITMESSAGE"); }
  bool DisplayLocation() const { return trueAnyCase("METADATA", "DISPLAYLOCATION"); }
  bool DontWrapDescription() const { return trueAnyCase("METADATA", "DONTWRAP"); }
  bool DisplayCAT() const { return trueAnyCase("METADATA", "DISPLAYCAT"); }
  bool DisplayPageSetup() const { return trueAnyCase("METADATA", "DISPLAYPAGESETUP"); }
  std::string PrinterError() const { return GetSectionValue("METADATA", "PRINTERERROR"); }
  std::string FontName() const { return GetSectionValue("METADATA", "FONTNAME"); }
  std::string PrintPrefFile() const { return GetSectionValue("METADATA", "PRINTPREF"); }
  std::string DealerCode() const { return GetSectionValue("REPORTCAPTIONS", "DEALERCODE"); }
  std::string DealerPhone() const { return GetSectionValue("REPORTCAPTIONS", "DEALERPHONE"); }
  std::string DealerFax() const { return GetSectionValue("REPORTCAPTIONS", "DEALERFAX"); }
  bool WithVersionDetails() const { return !GetSectionValue("REPORTCAPTIONS", "APPVERSION").empty(); }
  std::string ToEmail() const { return GetSectionValue("REPORTCAPTIONS", "ToEmail"); }
  std::string EmailAddress() const { return GetSectionValue("REPORTCAPTIONS", "EmailAddress"); }
  std::string EmailServer() const { return GetSectionValue("REPORTCAPTIONS", "EmailServer"); }
  std::string EmailServerPort() const { return orDefault("REPORTCAPTIONS", "EmailServerPort", "0"); }
  std::string EmailUserName() const { return GetSectionValue("REPORTCAPTIONS", "EmailUserName"); }
  std::string EmailPassword() const { return GetSectionValue("REPORTCAPTIONS", "EmailPassword"); }
  std::string VIN() const { return GetSectionValue("REPORTCAPTIONS", "VIN"); }
  std::string REGO() const { return GetSectionValue("REPORTCAPTIONS", "REGO"); }
  std::string BUILDDATE() const { return GetSectionValue("REPORTCAPTIONS", "BUILDDATE"); }
  std::string DefaultHeader() const { return GetSectionValue("REPORTCAPTIONS", "DEFAULTHEADER"); }
  bool EuroIsLocationOkay() const { return trueExact("PRICING", "EUROISLOCATIONOKAY"); }
  std::int16_t PriceLevel() const { return toInt16OrZeroValue(GetSectionValue("PRICING", "LEVELPRICE")); }
  std::string FormName() const { return GetSectionValue("LEXICON", "504"); }
  std::string Licensor() const { return GetSectionValue("LEXICON", "856"); }

  // Files. ImageFile is the picture file's path as the print file names it; its deciphered bytes come from
  // ImageData, in memory (the picture is never written out in the clear), and ImagePicture decodes them.
  std::string ImageFile() const { return GetSectionValue("METADATA", "IMAGEFILE"); }
  platform::decipher::Result ImageData() const;
  JobPicture ImagePicture() const;
  // Deletes the picture file only when it deciphers and decodes as a picture; anything else is left in
  // place, said once on stderr, and marks the job failed (PrintFileContext::imageLeftInPlace).
  void DeleteImageFile() const;
  // Deletes the print file only when it deciphered (a file that did not is left for the user to look at).
  void DeletePrintFile() const;

 private:
  Records records(std::string_view section) const {
    Records rs;
    LoadMultipleDetails(rs, section);
    return rs;
  }
  std::string upperCasedValue(std::string_view section, std::string_view key) const;
  std::string orDefault(std::string_view section, std::string_view key, std::string_view dflt) const;
  bool trueExact(std::string_view section, std::string_view key) const;
  bool trueAnyCase(std::string_view section, std::string_view key) const;
  static std::int16_t toInt16OrZeroValue(const std::string& v);

  std::string printType_;
};

}  // namespace talvik
