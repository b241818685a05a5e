#pragma once

// The XML HTTP request of the locator link: one synchronous POST of a text body over libcurl.
//
// The body goes out exactly as given (no Content-Type or "Expect" header is added), with connect and total
// time-outs, TLS peers verified (against `caFile` when set, else the system's store), redirects followed
// only within the URL's own scheme, and the answer read up to a cap. Neither the body nor the answer is
// ever logged: request bodies carry credentials.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::web {

struct HttpPostOptions {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{20000};
  std::string caFile;                    // PEM trust anchors; empty: the system's store
  std::size_t maxAnswerBytes = 1 << 20;  // a longer answer is a failure
};

struct HttpPostResult {
  bool completed = false;  // an HTTP answer arrived in full (whatever its status)
  long status = 0;         // the HTTP status of the final answer
  std::string body;        // the answer's body as received
  std::string error;       // why it did not complete; names no request data
};

// Only "http://" and "https://" URLs are accepted.
HttpPostResult postText(const std::string& url, std::string_view body, const HttpPostOptions& options);

}  // namespace platform::web
