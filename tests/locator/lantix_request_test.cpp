/*
 * Exercises how a Lantix parts request is built. A parameter string is split into part records.
 * Those records and the login values become the XML of an AuthUser or SourceParts request, with
 * every attribute escaped. The text is then form-encoded in a code page and sent to a service URL
 * whose host must pass a check. Each test pins one step with table cases or a full expected
 * output.
 */
#include "locator/lantix_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bremsa {
namespace {

// Renders each record as [number|description|quantity], so an empty result means no records; a
// field the input lacked shows as empty text, or as the "0" the parser fills in for a quantity.
std::string describe(const std::vector<PartRecord>& parts) {
  std::string out;
  for (const auto& p : parts) out += "[" + p.number + "|" + p.description + "|" + p.quantity + "]";
  return out;
}

// Records split at \x01 and fields at \x02. Blank or empty records are dropped, and so is a record
// with four fields. Only the blanks at the two ends of the whole string are trimmed, which is why
// the last case keeps "A1 " and " d ".
TEST(LantixRequest, ParamsParseTable) {
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {"", ""},
      {"    ", ""},
      {"\x01", ""},
      {"\x01\x01", ""},
      {"A1", "[A1||0]"},
      {"  A1  ", "[A1||0]"},
      {"A1\x01X2\x02Oil filter\x02"
       "3",
       "[A1||0][X2|Oil filter|3]"},
      {"\x01"
       "A1\x01",
       "[A1||0]"},  // one leading and one trailing record mark
      {"\x01\x01"
       "A1",
       "[A1||0]"},  // the empty record left by a second mark is skipped
      {"A1\x02\x01"
       "B2\x02",
       "[A1||0][B2||0]"},         // one trailing field mark of a record goes
      {"A1\x02\x02", "[A1||0]"},  // the second trailing mark leaves an empty field
      {"A1\x02"
       "Desc",
       "[A1|Desc|0]"},
      {"A1\x02\x02"
       "5",
       "[A1||5]"},
      {"A1\x02"
       "a\x02"
       "b\x02"
       "c",
       ""},  // four fields: not a part record
      {"A1\x01 \x01"
       "B2",
       "[A1||0][B2||0]"},                      // a blank record is skipped
      {" A1 \x02 d \x02 2 ", "[A1 | d | 2]"},  // fields keep their blanks
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(parseParts(c.params)), c.want) << testing::PrintToString(c.params);
}

// Blanks go first, then at most one delimiter from each side that is asked for, so ",,a,," loses
// one comma per side and keeps ",a,".
TEST(LantixRequest, TrimDelimiterRemovesBlanksThenOneMarkEachSide) {
  EXPECT_EQ(TrimDelimiter("  ,a,  ", ',', true, true), "a");
  EXPECT_EQ(TrimDelimiter(",,a,,", ',', true, true), ",a,");
  EXPECT_EQ(TrimDelimiter(",a,", ',', true, false), ",a");
  EXPECT_EQ(TrimDelimiter(",a,", ',', false, true), "a,");
  EXPECT_EQ(TrimDelimiter(",", ',', true, true), "");
  EXPECT_EQ(TrimDelimiter("   ", ',', true, true), "");
}

TEST(LantixRequest, OemIdTable) {
  // The listed ids pass through unchanged; any other value, negative and extreme ones included, is
  // sent as 99.
  for (int16_t known : {2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 14}) EXPECT_EQ(sentOemId(known), known);
  for (int16_t other : {-1, 0, 1, 5, 13, 15, 99, 100, 32767, -32768})
    EXPECT_EQ(sentOemId(other), 99) << other;
}

TEST(LantixRequest, AuthUserRequestVector) {
  EXPECT_EQ(authUserRequest({"207-8KT-M35", "Veltrane"}, "EPC5", "5.2", "dealer1", "s3cret"),
            "<Lantix Version='1.0' ><Requestor Source='EPC' Marvoy3PICompanyID='207-8KT-M35' "
            "Marvoy3PIProdID='EPC5' Marvoy3PIProdVer='5.2' /><Request Action='AuthUser' ReqBy='Veltrane'/>"
            "<Login UserID='dealer1' Password='s3cret' /></Lantix>");
  // Every value, the settings' ones included, is escaped for a single-quoted attribute.
  EXPECT_EQ(authUserRequest({"207-8KT-M35", "V&'s"}, "<P>", "\"1\"", "o'brien", "a&b<c>"),
            "<Lantix Version='1.0' ><Requestor Source='EPC' Marvoy3PICompanyID='207-8KT-M35' "
            "Marvoy3PIProdID='&lt;P&gt;' Marvoy3PIProdVer='&quot;1&quot;' /><Request Action='AuthUser' "
            "ReqBy='V&amp;&apos;s'/><Login UserID='o&apos;brien' Password='a&amp;b&lt;c&gt;' /></Lantix>");
}

TEST(LantixRequest, LocatorRequestVector) {
  const auto parts = parseParts(
      "A1\x01X2\x02O'ring\x02"
      "3");
  // sentOemId(5) gives 99, hence OEMID='99'. The number-only record goes out with Desc='' and
  // QtyRqstd='0', and the apostrophe in O'ring becomes &apos;.
  EXPECT_EQ(locatorRequest({"207-8KT-M35", "Veltrane"}, "EPC5", "5.2", "dealer1", "pw", sentOemId(5), parts),
            "<Lantix Version='1.0' ><Requestor Source='EPC' Marvoy3PICompanyID='207-8KT-M35' "
            "Marvoy3PIProdID='EPC5' Marvoy3PIProdVer='5.2'/><Login UserID='dealer1' Password='pw'/>"
            "<Request Action='SourceParts' OEMID='99' ReqBy='Veltrane' QuickLocate='False'><Parts>"
            "<PartRec Num='A1' Desc='' QtyRqstd='0'/><PartRec Num='X2' Desc='O&apos;ring' QtyRqstd='3'/>"
            "</Parts></Request></Lantix>");
}

TEST(LantixRequest, HundredPartsAreSentAsGiven) {
  std::string params;
  for (int i = 0; i < 100; ++i) params += "P" + std::to_string(i) + "\x01";
  const auto parts = parseParts(params);
  ASSERT_EQ(parts.size(), 100u);
  const std::string request = locatorRequest({"207-8KT-M35", "Veltrane"}, "p", "v", "u", "w", 2, parts);
  // All 100 records reach the request, the last one included, and no MarvoyTest text is added for
  // them.
  EXPECT_EQ(request.find("MarvoyTest"), std::string::npos);
  EXPECT_NE(request.find("<PartRec Num='P99' Desc='' QtyRqstd='0'/></Parts>"), std::string::npos);
}

TEST(LantixRequest, ServiceUrlsAndHosts) {
  EXPECT_EQ(BuildServiceUrl(0, "https", "parts.example.test"),
            "https://parts.example.test/Public/APIs/EPC/AuthUser.asp");
  EXPECT_EQ(BuildServiceUrl(1, "http", "10.0.0.1:8080"),
            "http://10.0.0.1:8080/Public/APIs/EPC/MarvoyListener.asp");
  EXPECT_EQ(BuildServiceUrl(2, "https", "x"), "");
  EXPECT_EQ(BuildServiceUrl(-1, "https", "x"), "");

  for (const char* good :
       {"parts.example.test", "host", "host-1.example:443", "127.0.0.1:65535", "[::1]", "[::1]:8443"})
    EXPECT_TRUE(isServiceHost(good)) << good;
  // Refused: user info, a path, query, fragment or backslash, a port outside 1 to 65535 or not all
  // digits, blanks or line breaks, a leading dot or dash, and brackets that are unbalanced or
  // empty.
  for (const char* bad :
       {"", "user@host", "host/path", "host?q", "host#f", "host:0", "host:65536", "host:", "host:8080x",
        "ho st", "host\r\nX: y", ".host", "-host", "[::1", "[::1]x", "[]", "host\\path"})
    EXPECT_FALSE(isServiceHost(bad)) << testing::PrintToString(std::string(bad));
}

TEST(LantixRequest, FormUrlEncode) {
  // With true, a blank becomes '+' and the trailing CR LF vanishes; letters and digits stay, and
  // every other character is a %XX escape of its code-page byte.
  EXPECT_EQ(FormUrlEncode("Ab9 <x a='1'/>=\r\n", true, "windows-1252"), "Ab9+%3Cx+a%3D%271%27%2F%3E%3D");
  EXPECT_EQ(FormUrlEncode("a b", false, "windows-1252"), "a%20b");
  EXPECT_EQ(FormUrlEncode("caf\xC3\xA9 \xE2\x82\xAC", true, "windows-1252"), "caf%E9+%80");
  EXPECT_EQ(FormUrlEncode("\xE6\x97\xA5", true, "windows-1252"), "%3F")
      << "what the code page lacks is \"?\"";
  EXPECT_EQ(FormUrlEncode("\xE6\x97\xA5", true, "CP932"), "%93%FA");
  // The length rule counts characters: 32,766 pass, 32,767 fail.
  EXPECT_TRUE(FormUrlEncode(std::string(32766, 'a'), true, "windows-1252"));
  EXPECT_FALSE(FormUrlEncode(std::string(32767, 'a'), true, "windows-1252"));
  // Each é is two UTF-8 bytes, so 32,766 of them make 65,532 bytes and still pass, because the
  // limit counts characters.
  std::string wide;
  for (int i = 0; i < 32766; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(FormUrlEncode(wide, true, "windows-1252"));
  EXPECT_FALSE(FormUrlEncode(wide + "\xC3\xA9", true, "windows-1252"));
}

}  // namespace
}  // namespace bremsa
