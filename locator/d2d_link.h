#pragma once

// cD2DLink: the parts-locator link. `AuthUser` asks the locator service whether a dealer user may use it;
// `Locator` sends a parts list to the service's listener page through the user's browser. Both return a
// status and never throw; the class keeps no state between calls besides the pages still waiting for the
// browser.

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

// Status numbers of AuthUser and Locator.
inline constexpr int16_t kSuccess = -1;             // access granted / list sent to the browser
inline constexpr int16_t kAccessNotGranted = -100;  // the answer does not grant access
inline constexpr int16_t kEmptyAnswer = -200;       // the service answered nothing
inline constexpr int16_t kNoCredentials = -300;     // UserID or Pwd empty; nothing sent
inline constexpr int16_t kNoParts = -400;           // the parts list yields no part record
inline constexpr int16_t kRunTimeFailure = -500;  // no usable host, service unreachable or failing, too long
inline constexpr int16_t kNoBrowser = -600;       // the opener is missing or failed at once

// The version as the catalogue reads it: major, minor and revision joined as decimal digits, divided by 100,
// with the locale's decimal separator (1, 0, 14 gives "10.14").
std::string versionText(unsigned major, unsigned minor, unsigned revision);

// GetVersion and GetPath fail with this; the service turns it into a D-Bus error.
struct LinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// GetVersion and GetPath of every automation class: the program's version text, and the folder that holds
// the program (throws LinkError when it cannot be found).
std::string bremsaVersion();
std::string programFolder();

class cD2DLink {
 public:
  // `log` receives one-line notes for the service's log: never a password, request or answer body.
  cD2DLink(const BremsaSettings& settings, platform::web::BrowserPoster& browser,
           std::function<void(const std::string&)> log = {});

  int16_t AuthUser(const std::string& serverName, const std::string& userId, const std::string& pwd,
                   const std::string& productId, const std::string& prodVer);
  int16_t Locator(const std::string& serverName, const std::string& userId, const std::string& pwd,
                  int16_t oemId, const std::string& productId, const std::string& prodVer,
                  const std::string& params = "");
  std::string GetVersion() const;
  std::string GetPath() const;
  std::string IsSUCCEEDED() const { return "TEST SUCCEEDED"; }
  // Who makes the calls that follow (a bus name), for the bound on waiting browser pages.
  void setCaller(std::string caller) { caller_ = std::move(caller); }

 private:
  // The caller's host, else the settings' one; empty when neither is a usable host.
  std::string serviceHost(const std::string& serverName) const;
  void note(const std::string& text) const;

  const BremsaSettings& settings_;
  platform::web::BrowserPoster& browser_;
  std::function<void(const std::string&)> log_;
  std::string caller_;
};

}  // namespace bremsa
