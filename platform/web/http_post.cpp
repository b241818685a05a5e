// HTTP requests through libcurl, with time-outs, redirects and the answer's character set.
#include "platform/web/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/text/text.h"

namespace platform::web {

namespace {

// Runs libcurl's global setup once per process, however many threads reach postText first; later
// calls return without repeating it.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where collect puts the answer: the string it grows, the byte cap, and a flag that lets postText
// tell an over-long answer apart from other write errors.
struct Sink {
  std::string* out;
  std::size_t cap;
  bool overflow = false;
};

// Appends each chunk unless it would take the total past the cap. With a cap of 1048576 and
// 1048000 bytes held, a 1000-byte chunk makes 1049000, so the flag is set and 0 is returned.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->out->size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->out->append(data, n);
  return n;
}

// Only these five codes count as redirects; any other status, 300 or 304 included, completes as
// the final answer.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of a URL as curl reads it (letter case folded, the scheme's default port filled in);
// empty when it cannot be read.
std::string origin(const char* url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || !value) return {};
    out += text::asciiLower(value);
    out += ' ';
    curl_free(value);
  }
  return out;
}

// The charset parameter of a Content-Type, lower-cased and unquoted.
std::string charsetOf(const std::string& contentType) {
  // The search runs on a lower-cased copy, so "Charset=" matches too, and the first "charset="
  // anywhere in the header is taken.
  const std::string lower = text::asciiLower(contentType);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=". For example, 'text/xml; Charset="UTF-16"; x=1' yields "utf-16".
  std::string value = lower.substr(at + 8);
  value = value.substr(0, value.find(';'));
  std::erase_if(value, [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t'; });
  return value;
}

std::string swapUnits(std::string_view bytes) {
  // An odd trailing byte is dropped. Each byte pair is swapped, so big-endian units can go through
  // the little-endian decoder.
  std::string out(bytes.substr(0, bytes.size() & ~std::size_t{1}));
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

}  // namespace

std::string answerText(const HttpPostResult& result) {
  const std::string_view body = result.body;
  // A byte-order mark outranks the charset and is itself cut off.
  if (body.starts_with("\xEF\xBB\xBF")) return std::string(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return text::utf16leToUtf8(body.substr(2));
  if (body.starts_with("\xFE\xFF")) return text::utf16leToUtf8(swapUnits(body.substr(2)));
  const std::string charset = charsetOf(result.contentType);
  // Without a mark, the first character (the "<" of the XML answer) shows the byte order.
  const bool lowZero = body.size() >= 2 && body[0] != '\0' && body[1] == '\0';
  const bool highZero = body.size() >= 2 && body[0] == '\0' && body[1] != '\0';
  if (charset == "utf-16le" || (charset == "utf-16" && lowZero) || (charset.empty() && lowZero)) {
    return text::utf16leToUtf8(body);
  }
  // A plain "utf-16" that gets here did not show lowZero, so it is read big-endian.
  if (charset == "utf-16be" || charset == "utf-16" || (charset.empty() && highZero)) {
    return text::utf16leToUtf8(swapUnits(body));
  }
  // Anything else, UTF-8 and other charsets alike, comes back byte for byte.
  return result.body;
}

HttpPostResult postText(const std::string& url, std::string_view body, const HttpPostOptions& options) {
  HttpPostResult result;
  if (!text::startsWithIgnoreCase(url, "https://") && !text::startsWithIgnoreCase(url, "http://")) {
    result.error = "not an http or https URL";
    return result;
  }
  initialiseCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    result.error = "the HTTP client could not be created";
    return result;
  }
  // Remove the headers curl would add by itself: the service gets the body and nothing else of ours.
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

  // The sink writes straight into result.body, which the redirect and error paths below clear.
  Sink sink{&result.body, options.maxAnswerBytes};
  char errorBuffer[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to the loop below, so the origin check runs before the body is posted
  // again.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // The size is given explicitly, so libcurl sends the whole view rather than stopping at a zero
  // byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  // Time-outs then do not rely on signals, which matters when requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);

  const std::string home = origin(url.c_str());
  for (int redirects = 0;; ++redirects) {
    const CURLcode rc = curl_easy_perform(c);
    // Overflow is tested before rc, because a refused chunk also makes curl_easy_perform fail, and
    // the size message is the clearer one.
    if (sink.overflow) {
      result.error = "the answer is longer than " + std::to_string(options.maxAnswerBytes) + " bytes";
      result.body.clear();
      return result;
    }
    if (rc != CURLE_OK) {
      // curl fills errorBuffer on failure; when it stays empty, the generic text for the code is
      // used.
      result.error = *errorBuffer ? errorBuffer : curl_easy_strerror(rc);
      result.body.clear();
      return result;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (!isRedirect(result.status)) break;
    // The body goes once more to the same scheme, host and port, and nowhere else.
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // A second redirect is refused even to the same origin, as is any redirect when the starting
    // URL's origin could not be read.
    if (redirects > 0 || !location || home.empty() || origin(location) != home) {
      result.error = "the answer redirects the request elsewhere; not followed";
      result.body.clear();
      return result;
    }
    const std::string next = location;  // curl's copy changes with the next request
    curl_easy_setopt(c, CURLOPT_URL, next.c_str());
    // The first answer's body is dropped, so only the final answer's bytes remain.
    result.body.clear();
  }
  char* contentType = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    result.contentType = contentType;
  }
  // Set only here, after a non-redirect status with no transfer error.
  result.completed = true;
  return result;
}

}  // namespace platform::web
