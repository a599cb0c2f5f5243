/*
 * Sends GET and POST requests over a reused libcurl handle and turns each outcome into an
 * HttpAnswer. The constructor sets the options that last; call() sets those of one request, and
 * on_data() collects the answer through a Sink on call()'s stack. Since the handle remembers its
 * options, each call must set whatever the previous one may have changed.
 */
#include "loadgen/http.h"

#include <curl/curl.h>

#include <mutex>

namespace qvl::loadgen {

namespace {

constexpr size_t kMaxAnswer = 16 * 1024 * 1024;

void global_init() {
  // Links builds Http objects on several threads at once, so the process-wide set-up must run
  // exactly once, before the first handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* out;
  bool too_large = false;
};

// Returning less than it was given makes libcurl abort the transfer. The size is tested before
// appending, so the body never passes the limit.
size_t on_data(char* ptr, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->out->size() + len > kMaxAnswer) {
    s->too_large = true;
    return 0;
  }
  s->out->append(ptr, len);
  return len;
}

}  // namespace

struct Http::Handle {
  CURL* c = nullptr;
  curl_slist* json_header = nullptr;
  std::string source;
  ~Handle() {
    // The handle goes first because it may still refer to the header list.
    if (c) curl_easy_cleanup(c);
    if (json_header) curl_slist_free_all(json_header);
  }
};

Http::Http(std::string base, std::string source, long timeout_ms) : base_(std::move(base)), h_(new Handle) {
  global_init();
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  h_->c = curl_easy_init();
  h_->source = std::move(source);
  h_->json_header = curl_slist_append(nullptr, "Content-Type: application/json");
  // The null handle is reported by call(), as an answer with status 0.
  if (!h_->c) return;
  CURL* c = h_->c;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5'000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  // The node's own API only: no proxy from the environment in between.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The "host!" prefix makes libcurl take the value as an address or host name, not an interface
  // name.
  if (!h_->source.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + h_->source).c_str());
}

// Defined here because unique_ptr needs the complete Handle to delete it.
Http::~Http() = default;

HttpAnswer Http::get(std::string_view path) { return call(path, nullptr); }

HttpAnswer Http::post(std::string_view path, std::string_view json_body) { return call(path, &json_body); }

HttpAnswer Http::call(std::string_view path, const std::string_view* body) {
  HttpAnswer a;
  CURL* c = h_->c;
  if (!c) {
    a.error = "the HTTP client could not be created";
    return a;
  }
  const std::string url = base_ + std::string(path);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{&a.body};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (body) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h_->json_header);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    // libcurl does not copy the body, which must outlive the transfer; the explicit size is needed
    // because a string_view need not end in a null.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    // Undoes a previous POST on this handle, its header and its method.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Tested before rc, which would only report a write error for the abort made by on_data().
  if (sink.too_large) {
    a.error = "the answer is larger than 16 MiB";
    a.body.clear();
    return a;
  }
  if (rc != CURLE_OK) {
    a.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!a.error.empty() && (a.error.back() == '\n' || a.error.back() == '\r')) a.error.pop_back();
    a.body.clear();
    return a;
  }
  // HTTP errors such as 429 also get here, with their body kept for the caller.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

}  // namespace qvl::loadgen
