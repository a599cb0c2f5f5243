#include "tools/http.h"

#include <curl/curl.h>

#include <memory>

#include "json/json.h"

namespace qvl::tools {
namespace {

struct Body {
  std::string text;
  bool too_large = false;
};

// Returning less than was given makes libcurl end the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  Body* body = static_cast<Body*>(out);
  const size_t n = size * count;
  if (body->text.size() + n > kMaxAnswerBytes) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl's global state, set up once before the first handle.
void init_curl_once() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

}  // namespace

Result<json::Value> get(std::string_view rpc, std::string_view path) {
  init_curl_once();
  const std::string url = std::string(rpc) + std::string(path);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(ErrorCode::io, "cannot reach node at {}: the HTTP client could not start", rpc);
  Body body;
  char reason[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (body.too_large) return fail("the node's answer is larger than {} bytes", kMaxAnswerBytes);
  if (rc != CURLE_OK) {
    const std::string why = reason[0] ? std::string(reason) : std::string(curl_easy_strerror(rc));
    return fail(ErrorCode::io, "cannot reach node at {}: {}", rpc, why);
  }
  QVL_ASSIGN(json::Value answer, json::parse(body.text));
  if (const json::Value* error = answer.find("error")) return Error(json::write(*error));
  return answer;
}

}  // namespace qvl::tools
