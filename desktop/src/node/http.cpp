#include "desktop/src/node/http.h"

#include "json/json.h"
#include "util/curl_body.h"

namespace qvl::desktop {

Result<HttpAnswer> http_get(const std::string& url, std::chrono::milliseconds limit) {
  curl::init_once();
  curl::Handle handle(curl_easy_init());
  if (!handle) return Error("the HTTP client could not start", ErrorCode::io);
  curl::Body body(kMaxHttpBody);
  char reason[CURL_ERROR_SIZE] = {0};
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::append_body);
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
