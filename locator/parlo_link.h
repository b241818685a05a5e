#pragma once

// cParlo: the encrypted search link into the Parlo parts exchange. `ParloLocator` builds
//   <ServerName>?N=<user>&P=<password>&D=<date token>&A=search&S=<part>,<part>...
// with the password encrypted (AES-128-CBC with the settings' key and IV, PKCS#7, base64) and as many part
// numbers as fit in 999 characters; the user name, password and part numbers are percent-escaped bytes of
// the code-page setting. The object keeps the last link, the parts that did not fit and the last error text;
// nothing of the password outlives a call.
//
// Date token (D): our own freshness token, which must be set to what the Parlo service accepts. The date
// number is the count of days from the date_epoch setting to the current local date, plus date_offset,
// written in decimal with at least 4 digits (at most 6: a larger number is a failure); one check digit comes
// first: the Luhn check digit of the date number's digits as written. 2000-01-01 + 0 on 2026-12-14 gives
// 9844, whose Luhn check digit is 2: D=29844.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "locator/bremsa_settings.h"

namespace platform::web {
class BrowserPoster;
}

namespace bremsa {

// Status numbers of ParloLocator.
inline constexpr int16_t kParloAllSent = -1;         // every part number is in the link
inline constexpr int16_t kParloPartsNotSent = -100;  // some did not fit: see GetPartsNotSent
inline constexpr int16_t kParloFailure = -600;       // see GetErrorDesc
// The longest link.
inline constexpr std::size_t kParloLinkLimit = 999;

// Results of OpenParloURL, as the shell's open verb numbers them.
inline constexpr int32_t kOpenStarted = 42;    // the opener runs (any value above 32 is success)
inline constexpr int32_t kOpenerNotFound = 2;  // the opener program cannot be started
inline constexpr int32_t kOpenRefused = 31;  // not a web link (the empty link included), or the opener failed

// A local date.
struct ParloDate {
  int year;
  unsigned month;
  unsigned day;
};

// The cipher refused its input, key or IV; the text is "CryptoSys error N has occurred".
struct CipherError : std::runtime_error {
  explicit CipherError(int number);
};

namespace basCryptoSys {
// The text's bytes in `codePage` (from UTF-8) as upper-case hexadecimal text; "" for "".
std::string HexFromText(const std::string& text, const std::string& codePage);
// The bytes of hexadecimal text; "" when it is not hexadecimal.
std::string BytesFromHex(const std::string& hex);
}  // namespace basCryptoSys

namespace basPadding {
// PKCS#7 over hexadecimal text: a whole block is added when the text already fills whole blocks.
std::string PadHexBlock(const std::string& hex, unsigned blockSize);
}  // namespace basPadding

namespace basRadix64 {
// Base64 (RFC 4648); OpenSSL's encoder does the quanta and the alphabet.
std::string EncodeBase64(const std::string& bytes);
}  // namespace basRadix64

class cParlo {
 public:
  // `browser` serves the page through which OpenParloURL opens the link; `log` receives one-line notes
  // (never a secret or the link); `today` gives the local date (tests fix it).
  cParlo(const BremsaSettings& settings, platform::web::BrowserPoster& browser,
         std::function<void(const std::string&)> log = {}, std::function<ParloDate()> today = {});

  int16_t ParloLocator(const std::string& serverName, const std::string& userId, const std::string& pwd,
                       const std::string& partsList);
  const std::string& GetParloURL() const { return link_; }
  const std::string& GetPartsNotSent() const { return partsNotSent_; }
  const std::string& GetErrorDesc() const { return errorDesc_; }
  std::string GetVersion() const;
  std::string GetPath() const;
  // Opens the last link in the user's browser: kOpenStarted, kOpenerNotFound or kOpenRefused. The link
  // carries the encrypted password, so the opener setting's program is started with the address of a
  // one-shot local page that redirects to the link (platform/web/browser_post.h), never with the link.
  int32_t OpenParloURL() const;
  // Who makes the calls (a bus name), for the bound on waiting browser pages.
  void setCaller(std::string caller) { caller_ = std::move(caller); }

  // The parts of ParloLocator.
  std::string EncryptPassword(const std::string& pwd) const;  // throws CipherError
  std::string PrepareKey() const;
  std::string PrepareIV() const;
  std::string EscapeUrlText(const std::string& text) const;
  static bool NeedsEscape(unsigned char code);
  std::string MakeDateToken() const;  // throws std::runtime_error when the number is out of range

 private:
  void note(const std::string& text) const;

  const BremsaSettings& settings_;
  platform::web::BrowserPoster& browser_;
  std::function<void(const std::string&)> log_;
  std::function<ParloDate()> today_;
  std::string caller_;
  std::string link_;
  std::string partsNotSent_;
  std::string errorDesc_;
};

// The date token for `date` under the settings' epoch and offset; throws std::runtime_error when the date
// number falls outside 0 to 999999.
std::string parloDateToken(const BremsaSettings& settings, const ParloDate& date);

}  // namespace bremsa
