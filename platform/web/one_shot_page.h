#pragma once

// A page served once from 127.0.0.1: how a parts list (a form post) or a link that must not appear on a
// command line reaches the user's browser without a file on disk. The server listens on a free port at a
// random 128-bit path, hands the page only to a client socket owned by this process's user (other local users
// can read the URL in process lists), and closes as soon as the page went out or when its lifetime ends
// unfetched.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::web {

struct PageContent {
  std::string body;                                          // the bytes as served
  std::string contentType;                                   // "text/html; charset=..."; none when empty
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
  std::string status = "200 OK";                             // the status line's code and reason
};

// The user owning the client end of a loopback TCP connection, read from /proc/net/tcp.
std::optional<uid_t> loopbackClientUid(const sockaddr_in& client, const sockaddr_in& server);

class OneShotPage {
 public:
  enum class State { Waiting, Served, Expired };

  // Starts serving; null (with a reason in `why`) when no socket could be had.
  static std::unique_ptr<OneShotPage> serve(PageContent content, std::chrono::milliseconds lifetime,
                                            std::string* why = nullptr);
  // Stops serving at once. A page that was served or expired has let go of its sockets and its thread
  // already; the handle keeps only its state.
  ~OneShotPage();
  OneShotPage(const OneShotPage&) = delete;
  OneShotPage& operator=(const OneShotPage&) = delete;

  // "http://127.0.0.1:<port>/<32 hexadecimal digits>"
  const std::string& url() const;
  State state() const;
  // True while a browser of this user is connected to fetch the page.
  bool fetching() const;
  // Stops serving unless a browser is connected to fetch the page (then false, and the page serves on). A
  // browser that connects after this stops gets its connection closed, as once the page expired.
  bool stopIfIdle();
  // Waits until the page was served or expired; false on time-out.
  bool waitUntilDone(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit OneShotPage(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::web
