// The libcurl plumbing that every HTTP client of the project shares: the
// library's one-time set-up, an owned easy handle, and an answer body with
// a bound, so that no server can make a client hold more than it allows.
//
// Header only, for the native modules that link libcurl (tools, the command
// line, the desktop app); nothing of the pure core includes it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace qvl::curl {

// libcurl's global state, set up once before the first handle.
inline void init_once() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct HandleDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

// An answer body of at most `limit` bytes; `too_large` once a transfer
// went past it (the transfer then ends with a write error).
struct Body {
  explicit Body(size_t max_bytes) : limit(max_bytes) {}
  std::string text;
  size_t limit;
  bool too_large = false;
};

// CURLOPT_WRITEFUNCTION of a Body given as CURLOPT_WRITEDATA. Returning less
// than was given makes libcurl end the transfer.
inline size_t append_body(char* data, size_t size, size_t count, void* out) {
  Body* body = static_cast<Body*>(out);
  const size_t n = size * count;
  if (body->text.size() + n > body->limit) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

}  // namespace qvl::curl
