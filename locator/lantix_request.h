#pragma once

// The texts of the parts-locator link: service URLs, the XML requests ("Lantix") for authorisation and for
// a parts list, the parts-list parser and the form encoding. Every value placed in an attribute is
// XML-escaped, whether it comes from the caller or from the settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bremsa {

// One record of the caller's parts list.
struct PartRecord {
  std::string number;
  std::string description;
  std::string quantity;  // "0" unless the record gives one
};

// The identity the requests carry besides the caller's values.
struct Requestor {
  std::string companyId;  // Marvoy3PICompanyID
  std::string reqBy;      // ReqBy
};

// An attribute value in single quotes: & < > ' " as entities.
std::string xmlEscape(const std::string& text);

// True for "name", "name:port", "a.b.c.d[:port]" or "[v6][:port]": nothing that could change the URL's path.
bool isServiceHost(const std::string& host);

// Kind 0: the authorisation URL; kind 1: the listener page; any other kind: "".
// `scheme` is "https" or "http"; `host` must already be a service host.
std::string BuildServiceUrl(int kind, const std::string& scheme, const std::string& host);

// Blanks around the text removed, then one trailing and/or one leading `delimiter`.
std::string TrimDelimiter(const std::string& text, char delimiter, bool trailing, bool leading);

// The caller's records (code 1 between records, code 2 between fields): the raw records after the outer trim.
std::vector<std::string> splitRecords(const std::string& params);
// The records that make a PartRec: one, two or three fields; blank records and records of more than three
// fields give nothing.
std::vector<PartRecord> parseParts(const std::string& params);

// OEMID as sent: the known makes as given, anything else 99.
int16_t sentOemId(int16_t oemId);

std::string authUserRequest(const Requestor& who, const std::string& productId, const std::string& prodVer,
                            const std::string& userId, const std::string& password);
std::string locatorRequest(const Requestor& who, const std::string& productId, const std::string& prodVer,
                           const std::string& userId, const std::string& password, int16_t oemId,
                           const std::vector<PartRecord>& parts);

// The longest text FormUrlEncode takes, in characters (its position counter is 16-bit).
inline constexpr std::size_t kMaxFormChars = 32766;

// Form encoding of a UTF-8 text in `codePage`: ASCII letters and digits kept, CR and LF dropped, a space as
// "+" (or "%20"), every other byte of the code page's form as "%" and two upper-case hexadecimal digits.
// Nothing when the text holds more than kMaxFormChars characters.
std::optional<std::string> FormUrlEncode(const std::string& text, bool spacesAsPlus,
                                         const std::string& codePage);

}  // namespace bremsa
