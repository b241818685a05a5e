// The online service's requests: its address, the XML sent and the records of its answer.
#include "locator/lantix_request.h"

#include <algorithm>
#include <cctype>

#include "platform/system/code_page.h"
#include "platform/text/text.h"

namespace bremsa {

namespace {

constexpr char kRecordDelimiter = '\x01';
constexpr char kFieldDelimiter = '\x02';
const char* const kServicePath = "/Public/APIs/EPC/";

// Empty text gives no pieces; otherwise each delimiter adds one piece, empty ones included. "a",
// code 1, code 1, "b" gives "a", "", "b".
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(delimiter, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool isDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length test runs before stol, so a long digit string cannot make it throw; "0" and "65536"
// both fail.
bool isPort(const std::string& s) {
  return isDigits(s) && s.size() <= 5 && std::stol(s) >= 1 && std::stol(s) <= 65535;
}

}  // namespace

std::string xmlEscape(const std::string& text) {
  return platform::text::escapeMarkup(text, "&apos;");
}

bool isServiceHost(const std::string& host) {
  if (host.empty() || host.size() > 261) return false;
  std::string name = host;
  // A bracketed literal needs at least two characters inside, each a hexadecimal digit, ':' or
  // '.'. So "[::1]" passes and "[:]" fails, and after the bracket only ":port" may follow.
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos || close < 3) return false;
    const std::string inside = host.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return false;
    const std::string rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
  }
  // Outside brackets the first colon starts the port, so "a:1:2" fails because "1:2" is not all
  // digits.
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  // The name may hold only ASCII letters, digits, '-' and '.', which keeps '/', '?', '#' and '@'
  // out of the URL built from it.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string BuildServiceUrl(int kind, const std::string& scheme, const std::string& host) {
  const std::string base = scheme + "://" + host + kServicePath;
  switch (kind) {
    case 0:
      return base + "AuthUser.asp";
    case 1:
      return base + "MarvoyListener.asp";
    default:
      return {};
  }
}

// Only spaces count as blanks. With ',' as the delimiter and both flags set, " ,a,b, " becomes
// ",a,b," and then "a,b".
std::string TrimDelimiter(const std::string& text, char delimiter, bool trailing, bool leading) {
  const std::size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  std::string out = text.substr(b, text.find_last_not_of(' ') - b + 1);
  if (trailing && !out.empty() && out.back() == delimiter) out.pop_back();
  if (leading && !out.empty() && out.front() == delimiter) out.erase(0, 1);
  return out;
}

// Both outer record separators are trimmed before splitting, so a list that starts or ends with
// one gives no empty record at that end.
std::vector<std::string> splitRecords(const std::string& params) {
  return split(TrimDelimiter(params, kRecordDelimiter, true, true), kRecordDelimiter);
}

std::vector<PartRecord> parseParts(const std::string& params) {
  std::vector<PartRecord> parts;
  for (const std::string& record : splitRecords(params)) {
    // One trailing field separator is dropped, so "123" followed by code 2 is a one-field record
    // with description "" and quantity "0". A record of only spaces trims to empty and is skipped.
    const std::string trimmed = TrimDelimiter(record, kFieldDelimiter, true, false);
    if (trimmed.empty()) continue;
    const std::vector<std::string> fields = split(trimmed, kFieldDelimiter);
    switch (fields.size()) {
      case 1:
        parts.push_back({fields[0], "", "0"});
        break;
      case 2:
        parts.push_back({fields[0], fields[1], "0"});
        break;
      case 3:
        parts.push_back({fields[0], fields[1], fields[2]});
        break;
      default:
        break;  // more than three fields: not a part record
    }
  }
  return parts;
}

// Only 2 to 4, 6 to 12 and 14 pass through; 5, 13, 0 and any negative number become 99.
int16_t sentOemId(int16_t oemId) {
  switch (oemId) {
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 14:
      return oemId;
    default:
      return 99;
  }
}

std::string authUserRequest(const Requestor& who, const std::string& productId, const std::string& prodVer,
                            const std::string& userId, const std::string& password) {
  std::string r;
  r += "<Lantix Version='1.0' ><Requestor Source='EPC' Marvoy3PICompanyID='" + xmlEscape(who.companyId);
  r += "' Marvoy3PIProdID='" + xmlEscape(productId) + "' Marvoy3PIProdVer='" + xmlEscape(prodVer);
  r += "' /><Request Action='AuthUser' ReqBy='" + xmlEscape(who.reqBy);
  r += "'/><Login UserID='" + xmlEscape(userId) + "' Password='" + xmlEscape(password) + "' /></Lantix>";
  return r;
}

// Unlike authUserRequest, Login comes before Request here. OEMID is written as a plain number, so
// it needs no escaping.
std::string locatorRequest(const Requestor& who, const std::string& productId, const std::string& prodVer,
                           const std::string& userId, const std::string& password, int16_t oemId,
                           const std::vector<PartRecord>& parts) {
  std::string r;
  r += "<Lantix Version='1.0' ><Requestor Source='EPC' Marvoy3PICompanyID='" + xmlEscape(who.companyId);
  r += "' Marvoy3PIProdID='" + xmlEscape(productId) + "' Marvoy3PIProdVer='" + xmlEscape(prodVer);
  r += "'/><Login UserID='" + xmlEscape(userId) + "' Password='" + xmlEscape(password) + "'/>";
  r += "<Request Action='SourceParts' OEMID='" + std::to_string(oemId) + "' ReqBy='" + xmlEscape(who.reqBy);
  r += "' QuickLocate='False'><Parts>";
  for (const PartRecord& p : parts) {
    r += "<PartRec Num='" + xmlEscape(p.number) + "' Desc='" + xmlEscape(p.description) + "' QtyRqstd='" +
         xmlEscape(p.quantity) + "'/>";
  }
  r += "</Parts></Request></Lantix>";
  return r;
}

std::optional<std::string> FormUrlEncode(const std::string& text, bool spacesAsPlus,
                                         const std::string& codePage) {
  // The limit counts code points of the UTF-8 text before conversion, so a character that takes
  // two bytes counts once.
  if (platform::text::countCodePoints(text) > kMaxFormChars) return std::nullopt;
  std::string out;
  for (const char ch : platform::system::fromUtf8(text, codePage)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r' || c == '\n') {
      continue;
    } else if (c == ' ' && spacesAsPlus) {
      out.push_back('+');
    } else {
      // Every other byte, including bytes of 0x80 and up after conversion, becomes two hex digits:
      // '&' gives "%26", and a space with spacesAsPlus false gives "%20".
      out.push_back('%');
      platform::text::appendHex(out, std::string_view(&ch, 1), platform::text::HexLetters::Upper);
    }
  }
  return out;
}

}  // namespace bremsa
