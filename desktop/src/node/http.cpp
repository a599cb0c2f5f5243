#include "desktop/src/node/http.h"

#include <curl/curl.h>

#include <memory>

#include "json/json.h"

namespace qvl::desktop {
namespace {

struct Body {
  std::string text;
  bool too_large = false;
};

// Returning less than was given makes libcurl end the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  Body* body = static_cast<Body*>(out);
  const size_t n = size * count;
  if (body->text.size() + n > kMaxHttpBody) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void init_curl_once() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

}  // namespace

Result<HttpAnswer> http_get(const std::string& url, std::chrono::milliseconds limit) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("the HTTP client could not start", ErrorCode::io);
  Body body;
  char reason[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
  const CURLcode rc = curl_easy_perform(c);
  if (body.too_large) return fail(ErrorCode::io, "the answer is larger than {} bytes", kMaxHttpBody);
  if (rc != CURLE_OK) return Error(reason[0] ? std::string(reason) : std::string(curl_easy_strerror(rc)), ErrorCode::io);
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body.text);
  return answer;
}

std::optional<json::Value> fetch_json(const std::string& url) {
  auto answer = http_get(url, kFetchLimit);
  if (!answer.ok() || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto value = json::parse(answer->body);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

}  // namespace qvl::desktop
