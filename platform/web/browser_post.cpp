// Posting a form through the user's browser: a one-shot page that posts it, opened with the desktop opener.
#include "platform/web/browser_post.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "platform/system/code_page.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"
#include "platform/web/one_shot_page.h"
#include "platform/web/opener.h"

namespace platform::web {

namespace {

std::string sha256Base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Code page names go into an attribute and a header: letters, digits and "-_.:" only.
bool isPlainName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return true;
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  return platform::text::escapeMarkup(text, "&#39;");
}

FormPage buildFormPage(const FormPost& post) {
  if (!isWebLink(post.action)) throw std::runtime_error("the form action is not a web link");
  if (!isPlainName(post.codePage)) throw std::runtime_error("the code page name is not usable");
  const std::string script = "document.getElementById('f').submit();";
  const std::string charset = htmlEscape(post.codePage);
  std::string page;
  page += "<!DOCTYPE html>\n<html><head><meta charset=\"" + charset + "\">";
  page += "<meta name=\"referrer\" content=\"no-referrer\"><title>Parts locator</title></head>\n<body>\n";
  page += "<form id=\"f\" method=\"post\" action=\"" + htmlEscape(post.action) + "\" accept-charset=\"" +
          charset + "\">\n";
  page += "<input type=\"hidden\" name=\"" + htmlEscape(post.fieldName) + "\" value=\"" +
          htmlEscape(post.fieldValue) + "\">\n";
  page += "<noscript><button type=\"submit\">Continue</button></noscript>\n</form>\n";
  page += "<script>" + script + "</script>\n</body></html>\n";

  FormPage out;
  out.html = platform::system::fromUtf8(page, post.codePage);
  out.contentSecurityPolicy = "default-src 'none'; script-src 'sha256-" + sha256Base64(script) +
                              "'; form-action " + post.action + "; base-uri 'none'; frame-ancestors 'none'";
  return out;
}

BrowserPoster::BrowserPoster(Log log) : log_(std::move(log)) {}
BrowserPoster::~BrowserPoster() = default;

BrowserPoster::Status BrowserPoster::post(const FormPost& post, const std::string& opener,
                                          std::chrono::milliseconds pageWait, std::string* why,
                                          const std::string& caller) {
  PageContent content;
  try {
    FormPage page = buildFormPage(post);
    content.body = std::move(page.html);
    content.contentType = "text/html; charset=" + post.codePage;
    content.headers = {{"Cache-Control", "no-store"},
                       {"Referrer-Policy", "no-referrer"},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Content-Security-Policy", page.contentSecurityPolicy}};
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return Status::Failed;
  }
  return open(std::move(content), opener, pageWait, why, caller);
}

BrowserPoster::Status BrowserPoster::redirect(const std::string& link, const std::string& opener,
                                              std::chrono::milliseconds pageWait, std::string* why,
                                              const std::string& caller) {
  // The check also keeps line breaks out of the Location header.
  if (!isWebLink(link)) {
    if (why) *why = "only http and https links are opened";
    return Status::Failed;
  }
  PageContent content;
  content.status = "303 See Other";
  content.headers = {{"Location", link},
                     {"Cache-Control", "no-store"},
                     {"Referrer-Policy", "no-referrer"},
                     {"X-Content-Type-Options", "nosniff"}};
  return open(std::move(content), opener, pageWait, why, caller);
}

BrowserPoster::Status BrowserPoster::open(PageContent content, const std::string& opener,
                                          std::chrono::milliseconds pageWait, std::string* why,
                                          const std::string& caller) {
  // Stopped outside the lock: stopping waits for the page's thread to close its sockets.
  std::unique_ptr<OneShotPage> expired;
  {
    std::lock_guard lock(mu_);
    prune();
    if (pages_.size() + opening_ >= kMaxPendingPages) {
      expired = takePageToExpire(caller);
      if (!expired) {
        if (why) {
          *why = std::to_string(kMaxPendingPages) +
                 " pages are waiting to be fetched already, the most that may wait at once";
        }
        return Status::Failed;
      }
    }
    ++opening_;
  }
  if (expired) {
    expired.reset();
    if (log_) {
      log_(std::to_string(kMaxPendingPages) +
           " pages were waiting to be fetched; the oldest one not fetched was given up to make room");
    }
  }
  // The reserved place is given back on every way out, a failure to start the page's thread included.
  platform::system::ScopeGuard giveBackPlace([this] {
    std::lock_guard lock(mu_);
    --opening_;
  });
  std::unique_ptr<OneShotPage> page = OneShotPage::serve(std::move(content), pageWait, why);
  Status status = page ? Status::Posted : Status::Failed;
  if (page) {
    switch (openWebLink(opener, page->url(), why)) {
      case OpenStatus::Started:
        break;
      case OpenStatus::Missing:
        status = Status::NoBrowser;
        break;
      case OpenStatus::Failed:
        status = Status::OpenerFailed;
        break;
      case OpenStatus::NotWebLink:
        status = Status::Failed;
        break;
    }
  }
  std::lock_guard lock(mu_);
  giveBackPlace.dismiss();
  --opening_;
  if (status == Status::Posted) {
    lastUrl_ = page->url();
    pages_.push_back({std::move(page), caller, std::chrono::steady_clock::now()});
  }
  return status;
}

void BrowserPoster::prune() {
  std::erase_if(pages_, [](const Pending& p) { return p.page->state() != OneShotPage::State::Waiting; });
}

std::unique_ptr<OneShotPage> BrowserPoster::takePageToExpire(const std::string& caller) {
  // The pages are kept oldest first. The caller's own oldest page, else the oldest of the caller holding
  // the most.
  std::map<std::string, std::size_t> held;
  for (const Pending& p : pages_) ++held[p.caller];
  std::string from = caller;
  if (held.count(caller) == 0) {
    std::size_t most = 0;
    for (const auto& [name, n] : held) {
      if (n > most) {
        most = n;
        from = name;
      }
    }
  }
  const auto oldest =
      std::find_if(pages_.begin(), pages_.end(), [&](const Pending& p) { return p.caller == from; });
  if (oldest == pages_.end()) return nullptr;  // the places are held by calls still opening their pages
  if (from == caller && held[caller] >= kMaxPendingPages &&
      std::chrono::steady_clock::now() - oldest->since < kFloodAge) {
    return nullptr;
  }
  // A page a browser is fetching is left to be served; the next oldest goes. Each is told to stop while
  // it is idle, so a browser connecting in between finds it gone rather than cut off half way.
  for (auto it = oldest; it != pages_.end(); ++it) {
    if (it->caller != from || !it->page->stopIfIdle()) continue;
    std::unique_ptr<OneShotPage> page = std::move(it->page);
    pages_.erase(it);
    return page;
  }
  return nullptr;  // every page of that caller is being fetched: a place is free again in a moment
}

std::size_t BrowserPoster::pendingPages() {
  std::lock_guard lock(mu_);
  prune();
  return pages_.size();
}

std::size_t BrowserPoster::pagesBeingFetched() {
  std::lock_guard lock(mu_);
  prune();
  return static_cast<std::size_t>(
      std::count_if(pages_.begin(), pages_.end(), [](const Pending& p) { return p.page->fetching(); }));
}

std::string BrowserPoster::lastPageUrl() {
  std::lock_guard lock(mu_);
  return lastUrl_;
}

}  // namespace platform::web
