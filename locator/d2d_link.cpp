// The parts-locator link: the dealer's authorisation and the parts list posted to the browser.
#include "locator/d2d_link.h"

#include <charconv>
#include <clocale>
#include <exception>

#include "locator/lantix_request.h"
#include "platform/system/folders.h"
#include "platform/web/browser_post.h"
#include "platform/web/http_post.h"

#ifndef BREMSA_VERSION_MAJOR
#define BREMSA_VERSION_MAJOR 1
#define BREMSA_VERSION_MINOR 0
#define BREMSA_VERSION_REVISION 0
#endif

namespace bremsa {

namespace {

// The field of the listener's form that carries the request.
const char* const kFormField = "strLantix_XML";

std::string withoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

}  // namespace

// The joined digits are read as one decimal number and divided by 100. For 1, 0, 0 the digits are
// "100", giving 1.0, which the shortest to_chars form writes as "1" with no point to replace. For
// 1, 2, 14 they are "1214", giving "12.14". Only the first "." is swapped for the locale's
// separator, so a locale that uses a comma gives "12,14".
std::string versionText(unsigned major, unsigned minor, unsigned revision) {
  const std::string digits = std::to_string(major) + std::to_string(minor) + std::to_string(revision);
  const double value = std::stod(digits) / 100.0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // When to_chars fails, the text is empty rather than holding part of a number.
  std::string text(buf, ec == std::errc() ? end : buf);
  const lconv* lc = std::localeconv();
  const std::string point = lc && lc->decimal_point && *lc->decimal_point ? lc->decimal_point : ".";
  if (const auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, point);
  return text;
}

cD2DLink::cD2DLink(const BremsaSettings& settings, platform::web::BrowserPoster& browser,
                   std::function<void(const std::string&)> log)
    : settings_(settings), browser_(browser), log_(std::move(log)) {}

void cD2DLink::note(const std::string& text) const {
  if (log_) log_(text);
}

// A non-empty serverName wins even when it is not a usable host; the settings' host is then not
// tried.
std::string cD2DLink::serviceHost(const std::string& serverName) const {
  const std::string& host = serverName.empty() ? settings_.host : serverName;
  if (host.empty()) {
    note("no locator host: the call names none and the settings set no host");
    return {};
  }
  if (!isServiceHost(host)) {
    note("the locator host is not a host name with an optional port");
    return {};
  }
  return host;
}

int16_t cD2DLink::AuthUser(const std::string& serverName, const std::string& userId, const std::string& pwd,
                           const std::string& productId, const std::string& prodVer) {
  try {
    // The credential check comes before the host is looked at. An empty UserID or Pwd therefore
    // gives kNoCredentials even when no host is configured, and nothing reaches the network.
    if (userId.empty() || pwd.empty()) return kNoCredentials;
    const std::string host = serviceHost(serverName);
    if (host.empty()) return kRunTimeFailure;
    const std::string body =
        authUserRequest({settings_.companyId, settings_.reqBy}, productId, prodVer, userId, pwd);
    platform::web::HttpPostOptions options;
    options.connectTimeout = settings_.connectTimeout;
    options.totalTimeout = settings_.totalTimeout;
    options.caFile = settings_.caFile;
    // Kind 0 selects the authorisation page. The host has passed isServiceHost, so it cannot add a
    // path or query to the URL.
    const auto answer = platform::web::postText(BuildServiceUrl(0, settings_.scheme, host), body, options);
    if (!answer.completed) {
      note("authorisation request to " + host + " failed: " + answer.error);
      return kRunTimeFailure;
    }
    // An error page is a failure of the service, never an answer about the user.
    if (answer.status < 200 || answer.status > 299) {
      note("authorisation request to " + host + " answered with HTTP status " +
           std::to_string(answer.status));
      return kRunTimeFailure;
    }
    // The answer is judged as text: a UTF-16 answer (by its mark or its charset) is decoded first.
    const std::string text = platform::web::answerText(answer);
    if (text.empty()) return kEmptyAnswer;
    // The attribute text anywhere in the answer grants access; a non-empty answer without it gives
    // kAccessNotGranted.
    return text.find("Access=\"Granted\"") != std::string::npos ? kSuccess : kAccessNotGranted;
  } catch (const std::exception& e) {
    note(std::string("authorisation failed: ") + e.what());
    return kRunTimeFailure;
  }
}

int16_t cD2DLink::Locator(const std::string& serverName, const std::string& userId, const std::string& pwd,
                          int16_t oemId, const std::string& productId, const std::string& prodVer,
                          const std::string& params) {
  try {
    // Parsing comes first, so an empty or blank parts list returns kNoParts before any host check.
    const std::vector<PartRecord> parts = parseParts(params);
    if (parts.empty()) return kNoParts;
    const std::string host = serviceHost(serverName);
    if (host.empty()) return kRunTimeFailure;
    const std::string request = locatorRequest({settings_.companyId, settings_.reqBy}, productId, prodVer,
                                               userId, pwd, sentOemId(oemId), parts);
    // The browser encodes the form itself; the encoder's length rule still decides what may be sent.
    if (!FormUrlEncode(request, true, settings_.codePage)) {
      note("the parts list is too long to send");
      return kRunTimeFailure;
    }
    platform::web::FormPost post{BuildServiceUrl(1, settings_.scheme, host), kFormField,
                                 withoutLineBreaks(request), settings_.codePage};
    std::string why;
    // caller_ lets the poster bound the waiting pages per bus name, so setCaller has to come
    // before this call for the page to be counted against the right caller.
    switch (browser_.post(post, settings_.opener, settings_.pageWait, &why, caller_)) {
      case platform::web::BrowserPoster::Status::Posted:
        return kSuccess;
      // Both a missing opener and one that failed at once give kNoBrowser here.
      case platform::web::BrowserPoster::Status::NoBrowser:
      case platform::web::BrowserPoster::Status::OpenerFailed:
        note("no browser: " + why);
        return kNoBrowser;
      case platform::web::BrowserPoster::Status::Failed:
        note("the parts list could not be posted: " + why);
        return kRunTimeFailure;
    }
    // Reached only for a status value outside the listed ones.
    return kRunTimeFailure;
  } catch (const std::exception& e) {
    note(std::string("parts list failed: ") + e.what());
    return kRunTimeFailure;
  }
}

std::string bremsaVersion() {
  return versionText(BREMSA_VERSION_MAJOR, BREMSA_VERSION_MINOR, BREMSA_VERSION_REVISION);
}

// "/usr/bin/bremsa" gives "/usr/bin", and "/bremsa" gives "/". An empty path, or one with no
// slash, throws LinkError.
std::string programFolder() {
  const std::string program = platform::system::programPath();
  const auto slash = program.rfind('/');
  if (program.empty() || slash == std::string::npos) throw LinkError("the program's folder cannot be found");
  return slash == 0 ? "/" : program.substr(0, slash);
}

std::string cD2DLink::GetVersion() const {
  return bremsaVersion();
}

std::string cD2DLink::GetPath() const {
  return programFolder();
}

}  // namespace bremsa
