/*
 * Runs blocking libcurl transfers, each on a handle of its own. http_get and http_post_empty share
 * bounded_call, which gathers the body up to a cap and hands back any HTTP status as an answer;
 * http_get_streamed passes pieces to a callback and fails on error statuses. fetch_json builds on
 * http_get and folds every failure into an empty result, while request_error_text words a failed
 * answer for display.
 */
#include "desktop/src/node/http.h"

#include <fmt/format.h>

#include "json/json.h"
#include "util/curl_body.h"

namespace qvl::desktop {
namespace {

// The settings every call shares: the URL, http and https only, loopback
// never through a proxy, the overall limit, the error text buffer.
void common_options(CURL* c, const std::string& url, std::chrono::milliseconds limit, char* reason) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
}

Error client_error(CURLcode rc, const char* reason) {
  // libcurl does not fill the buffer for every failure; the zeroed first byte then selects the
  // generic text.
  return Error(reason[0] ? std::string(reason) : std::string(curl_easy_strerror(rc)), ErrorCode::io);
}

// One call whose answer is gathered into a bounded body.
Result<HttpAnswer> bounded_call(const std::string& url, std::chrono::milliseconds limit, size_t max_body, bool post) {
  curl::init_once();
  curl::Handle handle(curl_easy_init());
  if (!handle) return Error("the HTTP client could not start", ErrorCode::io);
  curl::Body body(max_body);
  char reason[CURL_ERROR_SIZE] = {0};
  CURL* c = handle.get();
  common_options(c, url, limit, reason);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Without a body set here, libcurl would ask its read callback for one, by default from
    // standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  // No content type: libcurl would otherwise name a form.
  curl_slist* headers = post ? curl_slist_append(nullptr, "Content-Type:") : nullptr;
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  // libcurl uses the list without copying it, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  // Tested before rc, so the caller learns of the size limit and not of a general transfer error.
  if (body.too_large) return fail(ErrorCode::io, "the answer is larger than {} bytes", max_body);
  if (rc != CURLE_OK) return client_error(rc, reason);
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body.text);
  return answer;
}

struct StreamSink {
  const std::function<bool(std::string_view)>* sink;
  bool refused = false;
};

// Returning less than it was given makes libcurl end the transfer; `refused` records that the
// reader wanted this.
size_t stream_piece(char* data, size_t size, size_t count, void* out) {
  auto* s = static_cast<StreamSink*>(out);
  const size_t n = size * count;
  if (!(*s->sink)(std::string_view(data, n))) {
    s->refused = true;
    return 0;
  }
  return n;
}

}  // namespace

Result<HttpAnswer> http_get(const std::string& url, std::chrono::milliseconds limit) {
  return bounded_call(url, limit, kMaxHttpBody, false);
}

Result<HttpAnswer> http_post_empty(const std::string& url, std::chrono::milliseconds limit, size_t max_body) {
  return bounded_call(url, limit, max_body, true);
}

Status http_get_streamed(const std::string& url, std::chrono::milliseconds limit,
                         const std::function<bool(std::string_view)>& sink) {
  curl::init_once();
  curl::Handle handle(curl_easy_init());
  if (!handle) return Error("the HTTP client could not start", ErrorCode::io);
  char reason[CURL_ERROR_SIZE] = {0};
  CURL* c = handle.get();
  common_options(c, url, limit, reason);
  // Statuses of 400 and above fail the transfer, so an error page's body is not streamed as if it
  // were the download.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  StreamSink s{&sink};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  const CURLcode rc = curl_easy_perform(c);
  // Comes first because rc would only report a write error.
  if (s.refused) return Error("the download was ended by its reader", ErrorCode::io);
  if (rc != CURLE_OK) return client_error(rc, reason);
  return {};
}

std::string request_error_text(long status, std::string_view body) {
  std::string message(body);
  // A 404 with {"error":"no such account"} gives "HTTP 404: no such account"; a body of another
  // shape is quoted whole.
  if (auto v = json::parse(body); v.ok() && v->is_object()) {
    if (const json::Value* e = v->find("error"); e && e->is_string()) message = std::string(e->as_string());
  }
  return fmt::format("HTTP {}: {}", status, message);
}

std::optional<json::Value> fetch_json(const std::string& url) {
  auto answer = http_get(url, kFetchLimit);
  // Only 2xx answers count. A body of JSON null is still a value, so callers have to check the
  // type themselves.
  if (!answer.ok() || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto value = json::parse(answer->body);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

}  // namespace qvl::desktop
