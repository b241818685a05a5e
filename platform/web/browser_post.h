#pragma once

// The browser's "navigate with post data": a form post that the user's own browser makes. The form is an
// auto-submitting page (hidden field, noscript button) served once from 127.0.0.1 (one_shot_page.h) in the
// form's code page, opened by the desktop opener (opener.h). The page allows only its own script and the
// form's action, is never cached and sends no referrer.
//
// Links that carry a secret (an encrypted password) take the same road: the opener gets only the one-shot
// page's address, and the page answers its one fetch with a redirect to the link. Another local user can
// read an opener's arguments in the process list, but not the page, which is served to this user only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::web {

class OneShotPage;
struct PageContent;

struct FormPost {
  std::string action;      // the absolute http(s) URL the form posts to
  std::string fieldName;   // the hidden field
  std::string fieldValue;  // UTF-8; characters the code page lacks become "?"
  std::string codePage;    // iconv name; the page's charset and the form's accept-charset
};

struct FormPage {
  std::string html;                   // in the code page
  std::string contentSecurityPolicy;  // its script by hash, its form action, nothing else
};

// HTML text with &, <, >, " and ' as character references.
std::string htmlEscape(const std::string& text);
// Throws std::runtime_error when the code page is unknown or the action is not a web link.
FormPage buildFormPage(const FormPost& post);

class BrowserPoster {
 public:
  // Pages that may wait to be fetched at once; each holds a listening socket, an eventfd and a thread
  // until it is fetched or expires. When that many wait, the oldest unfetched page of the same caller (of
  // the caller with the most pages when this one has none) expires to make room, and the log says so: a
  // browser that never fetches locks no later call out. Only a caller that holds every place with pages
  // all younger than kFloodAge is refused (Failed, `why` naming the bound).
  static constexpr std::size_t kMaxPendingPages = 16;
  static constexpr std::chrono::milliseconds kFloodAge{1000};

  enum class Status {
    Posted,        // the page is served and the opener started
    NoBrowser,     // the opener program cannot be started
    OpenerFailed,  // the opener ended at once with a failure
    Failed,        // the page could not be made or served (a link that is not a web link, or
                   // kMaxPendingPages waiting already, included)
  };

  using Log = std::function<void(const std::string&)>;

  explicit BrowserPoster(Log log = {});
  ~BrowserPoster();
  BrowserPoster(const BrowserPoster&) = delete;
  BrowserPoster& operator=(const BrowserPoster&) = delete;

  // Serves the form page for at most `pageWait` and opens it with `opener`; does not wait for the fetch.
  // `caller` names who asked (a bus name; empty for one's own calls), for the bound above.
  Status post(const FormPost& post, const std::string& opener, std::chrono::milliseconds pageWait,
              std::string* why = nullptr, const std::string& caller = {});
  // Serves a redirect ("303 See Other" to `link`, an http or https link) for at most `pageWait` and opens
  // it with `opener`; `link` never reaches the opener's arguments or environment.
  Status redirect(const std::string& link, const std::string& opener, std::chrono::milliseconds pageWait,
                  std::string* why = nullptr, const std::string& caller = {});
  // Pages neither fetched nor expired yet (a service stays up while one is pending).
  std::size_t pendingPages();
  // Of those, the pages a browser is connected to and fetching at this moment (diagnostics).
  std::size_t pagesBeingFetched();
  // The address of the most recent page (tests and diagnostics; the address alone gives nothing to others).
  std::string lastPageUrl();

 private:
  Status open(PageContent content, const std::string& opener, std::chrono::milliseconds pageWait,
              std::string* why, const std::string& caller);

  // Drops the pages that were served or expired (their sockets and threads are gone already).
  void prune();
  // With every place taken: takes the page that expires to make room for `caller`'s, or null when the
  // caller floods (holds every place, all its pages younger than kFloodAge).
  std::unique_ptr<OneShotPage> takePageToExpire(const std::string& caller);

  struct Pending {
    std::unique_ptr<OneShotPage> page;
    std::string caller;
    std::chrono::steady_clock::time_point since;
  };

  Log log_;
  std::mutex mu_;
  std::vector<Pending> pages_;
  std::size_t opening_ = 0;  // calls between taking a slot and keeping their page
  std::string lastUrl_;
};

}  // namespace platform::web
