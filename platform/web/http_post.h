#pragma once

// The XML HTTP request of the locator link: one synchronous POST of a text body over libcurl.
//
// The body goes out exactly as given (no Content-Type or "Expect" header is added), with connect and total
// time-outs, TLS peers verified (against `caFile` when set, else the system's store), and the answer read up
// to a cap. The body carries credentials, so it goes only to the URL's own scheme, host and port: one
// redirect there is followed (the body posted again), any other redirect ends the request unfollowed.
// Neither the body nor the answer is ever logged.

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
  bool completed = false;   // an HTTP answer arrived in full (whatever its status)
  long status = 0;          // the HTTP status of the final answer
  std::string body;         // the answer's body as received
  std::string contentType;  // the answer's Content-Type header, empty when it sent none
  std::string error;        // why it did not complete; names no request data
};

// Only "http://" and "https://" URLs are accepted (the scheme in any letter case).
HttpPostResult postText(const std::string& url, std::string_view body, const HttpPostOptions& options);

// The answer's body as UTF-8 text: a byte-order mark (UTF-8, UTF-16LE or UTF-16BE) decides, else the
// Content-Type's charset (utf-16le, utf-16be, or utf-16 read by its first character, big-endian when that
// tells nothing); any other body is returned as received. Malformed UTF-16 becomes U+FFFD.
std::string answerText(const HttpPostResult& result);

}  // namespace platform::web
