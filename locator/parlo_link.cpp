// The search link: the AES-encrypted password, check digit and date, opened with the desktop opener.
#include "locator/parlo_link.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <vector>

#include "locator/d2d_link.h"
#include "platform/crypto/aes_hex.h"
#include "platform/system/code_page.h"
#include "platform/text/text.h"
#include "platform/web/browser_post.h"

namespace bremsa {

namespace {

using platform::crypto::WipeOnExit;

// Only spaces are trimmed; tabs and other blanks stay.
std::string trimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Hexadecimal text made exactly 32 digits: cut, or filled with "0".
std::string exactly32(std::string hex) {
  // The longer text may hold key material, so it is wiped before its 32-digit prefix is returned.
  // A short text is zero-filled: "ABC" becomes "ABC" followed by 29 zeros.
  if (hex.size() > 32) {
    std::string cut = hex.substr(0, 32);
    platform::crypto::wipe(hex);
    return cut;
  }
  hex.append(32 - hex.size(), '0');
  return hex;
}

// Luhn: from the rightmost digit, every second digit doubled (9 taken off above 9); the check digit makes the
// sum a multiple of 10.
char luhnCheckDigit(const std::string& digits) {
  int sum = 0;
  bool twice = true;
  // twice starts true, so the rightmost digit is doubled. For 9844, reading from the right: 4
  // doubled is 8, then 4, then 8 doubled is 16 - 9 = 7, then 9. The sum is 28, and the check digit
  // is (10 - 8) % 10 = 2. The outer % 10 turns a sum ending in 0 into check digit 0.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
    int d = *it - '0';
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

ParloDate localToday() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

}  // namespace

CipherError::CipherError(int number)
    : std::runtime_error("CryptoSys error " + std::to_string(number) + " has occurred") {}

namespace basCryptoSys {

std::string HexFromText(const std::string& text, const std::string& codePage) {
  if (text.empty()) return {};
  std::string bytes = platform::system::fromUtf8(text, codePage);
  WipeOnExit wipeBytes(bytes);
  return platform::crypto::hexFromBytes(bytes);
}

std::string BytesFromHex(const std::string& hex) {
  std::string bytes;
  if (!platform::crypto::bytesFromHex(hex, &bytes)) return {};
  return bytes;
}

}  // namespace basCryptoSys

namespace basPadding {

// n counts whole bytes of the hex text. A 5-byte text with block 16 gains 11 bytes of 0B. A
// 16-byte text, or an empty one, gains a full block of 16 bytes of 10.
std::string PadHexBlock(const std::string& hex, unsigned blockSize) {
  const std::size_t n = hex.size() / 2;
  const std::size_t added = blockSize - n % blockSize;
  std::string out;
  out.reserve(hex.size() + added * 2);
  out = hex;
  // Each added byte holds the count of bytes added (its low eight bits).
  const char pad = static_cast<char>(added);
  for (std::size_t i = 0; i < added; ++i)
    platform::text::appendHex(out, std::string_view(&pad, 1), platform::text::HexLetters::Upper);
  return out;
}

}  // namespace basPadding

namespace basRadix64 {

std::string EncodeBase64(const std::string& bytes) {
  return platform::crypto::base64Encode(bytes);
}

}  // namespace basRadix64

std::string parloDateToken(const BremsaSettings& settings, const ParloDate& date) {
  using namespace std::chrono;
  const sys_days epoch{year(settings.dateEpochYear) / month(settings.dateEpochMonth) /
                       day(settings.dateEpochDay)};
  const year_month_day ymd{year(date.year), month(date.month), day(date.day)};
  if (!ymd.ok()) throw std::runtime_error("the local date is not valid");
  // With epoch 2000-01-01, offset 0 and date 2000-01-08, the number is 7. It is written "0007",
  // and the Luhn digit of "0007" is 5 (7 doubled is 14 - 9 = 5), giving "50007".
  const long long number = (sys_days(ymd) - epoch).count() + settings.dateOffset;
  if (number < 0 || number > 999999) {
    throw std::runtime_error("the date token is out of range: check the date_epoch and date_offset settings");
  }
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return luhnCheckDigit(digits) + digits;
}

cParlo::cParlo(const BremsaSettings& settings, platform::web::BrowserPoster& browser,
               std::function<void(const std::string&)> log, std::function<ParloDate()> today)
    : settings_(settings),
      browser_(browser),
      log_(std::move(log)),
      today_(today ? std::move(today) : localToday) {}

void cParlo::note(const std::string& text) const {
  if (log_) log_(text);
}

std::string cParlo::GetVersion() const {
  return bremsaVersion();
}

std::string cParlo::GetPath() const {
  return programFolder();
}

// The key is the code-page bytes of aes_key_text as hex, made exactly 32 digits, which is 16
// bytes. A 20-character ASCII key keeps its first 16 characters. The IV setting, by contrast, is
// taken as hex text directly.
std::string cParlo::PrepareKey() const {
  return exactly32(basCryptoSys::HexFromText(settings_.aesKeyText, settings_.codePage));
}

std::string cParlo::PrepareIV() const {
  return exactly32(settings_.aesIv);
}

std::string cParlo::EncryptPassword(const std::string& pwd) const {
  std::string key = PrepareKey();
  std::string iv = PrepareIV();
  std::string hex = basCryptoSys::HexFromText(pwd, settings_.codePage);
  std::string padded = basPadding::PadHexBlock(hex, 16);
  std::string output;
  // Each intermediate holding the key, IV or password is wiped when the function leaves, including
  // when CipherError is thrown.
  WipeOnExit w1(key), w2(iv), w3(hex), w4(padded), w5(output);
  const int rc = platform::crypto::aes128EncryptHex(padded, key, iv, "CBC", &output);
  if (rc != platform::crypto::kCipherOk) throw CipherError(rc);
  // The cipher's hex output becomes bytes and then base64. Base64's '+', '/' and '=' are
  // percent-escaped afterwards by EscapeUrlText.
  return basRadix64::EncodeBase64(basCryptoSys::BytesFromHex(output));
}

// Kept as they are: ASCII letters, digits and ! ' ( ) * - . _. Every other byte is escaped, comma
// included, so a comma inside a part never splits the S list.
bool cParlo::NeedsEscape(unsigned char c) {
  return c <= 32 || (c >= 34 && c <= 38) || c == 43 || c == 44 || c == 47 || (c >= 58 && c <= 64) ||
         (c >= 91 && c <= 94) || c == 96 || c >= 123;
}

std::string cParlo::EscapeUrlText(const std::string& text) const {
  std::string bytes = platform::system::fromUtf8(text, settings_.codePage);
  WipeOnExit wipeBytes(bytes);
  std::string out;
  for (const char c : bytes) {
    if (!NeedsEscape(static_cast<unsigned char>(c))) {
      out += c;
      continue;
    }
    // Always two digits, so that the character after the escape is never read as part of it.
    out += '%';
    platform::text::appendHex(out, std::string_view(&c, 1), platform::text::HexLetters::Upper);
  }
  return out;
}

std::string cParlo::MakeDateToken() const {
  return parloDateToken(settings_, today_());
}

int16_t cParlo::ParloLocator(const std::string& serverName, const std::string& userId, const std::string& pwd,
                             const std::string& partsList) {
  // All three results are cleared first, so the getters report only this call.
  errorDesc_.clear();
  partsNotSent_.clear();
  link_.clear();
  try {
    // The password is encrypted before the link is started, so a cipher failure ends the call with
    // no link.
    std::string password = EscapeUrlText(EncryptPassword(pwd));
    // serverName goes into the link as given, without escaping.
    std::string link = serverName + "?N=" + EscapeUrlText(userId) + "&P=" + password +
                       "&D=" + MakeDateToken() + "&A=search&S=";
    std::vector<std::string> parts;
    // An empty list gives no parts, and the link ends in "&S=". "a,,b" gives three pieces, and the
    // empty one is skipped below.
    if (!partsList.empty()) {
      std::size_t from = 0;
      for (;;) {
        const auto comma = partsList.find(',', from);
        parts.push_back(
            partsList.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    // The part counter of the catalogue's interface is 16-bit.
    if (parts.size() > static_cast<std::size_t>(std::numeric_limits<int16_t>::max())) {
      throw std::runtime_error("Overflow");
    }
    std::string notSent;
    for (const std::string& given : parts) {
      const std::string part = trimBlanks(given);
      if (part.empty()) continue;
      const std::string escaped = EscapeUrlText(part);
      // The test leaves out the comma that follows the part; only the final comma is removed, so
      // the finished link stays within 999 characters. A part that does not fit is held back while
      // a later, shorter part may still be added.
      if (link.size() + escaped.size() > kParloLinkLimit) {
        notSent += part + ",";
      } else {
        link += escaped + ",";
      }
    }
    if (!link.empty() && link.back() == ',') link.pop_back();
    link_ = std::move(link);
    // Any non-empty notSent holds at least one character and a comma, so a size of 2 or more means
    // some part was left out.
    if (notSent.size() >= 2) {
      notSent.pop_back();
      partsNotSent_ = std::move(notSent);
      return kParloPartsNotSent;
    }
    return kParloAllSent;
  } catch (const std::exception& e) {
    // A failure leaves no link and no parts-not-sent, only the error text.
    link_.clear();
    partsNotSent_.clear();
    errorDesc_ = e.what();
    note("the Parlo link failed: " + errorDesc_);
    return kParloFailure;
  }
}

int32_t cParlo::OpenParloURL() const {
  std::string why;
  switch (browser_.redirect(link_, settings_.opener, settings_.pageWait, &why, caller_)) {
    case platform::web::BrowserPoster::Status::Posted:
      return kOpenStarted;
    case platform::web::BrowserPoster::Status::NoBrowser:
      note("the Parlo link was not opened: " + why);
      return kOpenerNotFound;
    case platform::web::BrowserPoster::Status::OpenerFailed:
    // An opener that failed counts as a refusal here, whereas cD2DLink::Locator reports it as no
    // browser.
    case platform::web::BrowserPoster::Status::Failed:
      note("the Parlo link was not opened: " + why);
      return kOpenRefused;
  }
  return kOpenRefused;
}

}  // namespace bremsa
