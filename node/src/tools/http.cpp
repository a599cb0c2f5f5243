/*
 * Performs one blocking GET with a fresh libcurl handle, collects the body in memory up to a limit
 * and parses it as JSON. Failures are sorted in order: size, transport, JSON syntax, then an
 * `error` member in the answer.
 */
#include "tools/http.h"

#include "json/json.h"
#include "util/curl_body.h"

namespace qvl::tools {

Result<json::Value> get(std::string_view rpc, std::string_view path) {
  curl::init_once();
  const std::string url = std::string(rpc) + std::string(path);
  curl::Handle handle(curl_easy_init());
  if (!handle) return fail(ErrorCode::io, "cannot reach node at {}: the HTTP client could not start", rpc);
  curl::Body body(kMaxAnswerBytes);
  char reason[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, curl::append_body);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(handle.get());
  // Tested before rc, so an oversized answer gets its own message whatever libcurl returned.
  if (body.too_large) return fail("the node's answer is larger than {} bytes", kMaxAnswerBytes);
  if (rc != CURLE_OK) {
    // libcurl may leave the buffer empty; the general text for the code then stands in.
    const std::string why = reason[0] ? std::string(reason) : std::string(curl_easy_strerror(rc));
    return fail(ErrorCode::io, "cannot reach node at {}: {}", rpc, why);
  }
  QVL_ASSIGN(json::Value answer, json::parse(body.text));
  if (const json::Value* error = answer.find("error")) return Error(json::write(*error));
  return answer;
}

}  // namespace qvl::tools
