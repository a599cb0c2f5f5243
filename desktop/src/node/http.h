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

// GET with a 4-second overall limit, the body parsed as JSON. No answer, a
// status other than 2xx, or a body that is not JSON give nothing.
std::optional<json::Value> fetch_json(const std::string& url);

}  // namespace qvl::desktop
