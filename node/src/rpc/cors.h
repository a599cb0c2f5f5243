// The CORS policy of the HTTP API (the CORS protocol of the Fetch standard,
// with no credentials, maximum age or exposed headers).
//
//   no list: origins http(s)://localhost, 127.0.0.1 or [::1], any port;
//   a list holding "*": every origin, answered with "*";
//   otherwise: exactly the listed origins (trailing "/" removed from each
//   entry; entries that are no valid header value dropped); an empty list
//   allows none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/http.h"

namespace qvl::rpc {

class Cors {
 public:
  explicit Cors(const std::optional<std::vector<std::string>>& origins);

  // The value of access-control-allow-origin for a request with this
  // Origin header, or nothing when the origin is not allowed.
  std::optional<std::string> allow(std::optional<std::string_view> origin) const;
  // Adds the CORS headers to an answer (vary always).
  void decorate(Response& r, std::optional<std::string_view> origin) const;
  // The answer to any OPTIONS request.
  Response preflight(std::optional<std::string_view> origin) const;

 private:
  enum class Mode { local, any, list };
  Mode mode_ = Mode::local;
  std::vector<std::string> list_;
};

// The default rule for an origin when no list is configured.
bool is_local_origin(std::string_view origin);

}  // namespace qvl::rpc
