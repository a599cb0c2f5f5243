// The desktop app's HTTP client (libcurl): the local node's API and a
// reference node of the network.
//
// Every call has its own handle and an overall time limit; nothing carries
// over between calls. Only http and https URLs are followed, redirects are
// not, and the loopback addresses are always reached directly, whatever
// proxy the environment names. A body larger than kMaxHttpBody ends the call
// as a failure, so no server can make the app hold more.
//
// Blocking; safe to call from several threads at once. Never called on the
// main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace qvl::desktop {

inline constexpr size_t kMaxHttpBody = size_t{64} << 20;
inline constexpr std::chrono::milliseconds kFetchLimit{4000};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One GET within `limit`. Fails with the client's own text when no answer
// arrived (no connection, time-out, bad URL, a body too large); an answer
// with any status is a success.
Result<HttpAnswer> http_get(const std::string& url, std::chrono::milliseconds limit);

// One POST with an empty body and no content type within `limit`, its
// answer body bounded by `max_body`; otherwise as http_get.
Result<HttpAnswer> http_post_empty(const std::string& url, std::chrono::milliseconds limit, size_t max_body);

// One GET within `limit` whose body is handed to `sink` piece by piece as it
// arrives, never gathered here; the sink returns false to end the transfer,
// which then fails (the sink knows why). An answer with an error status is a
// failure too, with the client's own text ("The requested URL returned
// error: 404"), and no piece of its body reaches the sink.
Status http_get_streamed(const std::string& url, std::chrono::milliseconds limit,
                         const std::function<bool(std::string_view)>& sink);

// The message of an answer with an error status: "HTTP {status}: {m}" where
// m is the body's `error` text when the body is a JSON object that has one,
// else the whole body.
std::string request_error_text(long status, std::string_view body);

// GET with a 4-second overall limit, the body parsed as JSON. No answer, a
// status other than 2xx, or a body that is not JSON give nothing.
std::optional<json::Value> fetch_json(const std::string& url);

}  // namespace qvl::desktop
