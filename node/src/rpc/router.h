// The route table and the server's own refusals of paths, methods, queries
// and bodies. Pure: no socket, no clock; the fuzz target drives it directly.
//
// A path is split into segments on "/" before decoding, so an escaped "%2F"
// stays inside its segment; each path parameter is then percent-decoded
// (a "%" not followed by two hex digits is kept as it stands) and must be
// UTF-8. A trailing slash makes another path, which matches no route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rpc/http.h"

namespace qvl::rpc {

// The 20 routes, in the order of registration.
enum class RouteId : uint8_t {
  status,
  block,
  account,
  validators,
  validators_at,
  tx,
  faucet,
  recent,
  checkpoints,
  supply,
  assets,
  asset,
  htlc,
  htlcs,
  header,
  name,
  proof_asset,
  proof,
  stripped,
  validator_set,
};
inline constexpr size_t kRouteCount = 20;

std::string_view route_name(RouteId id);

struct Match {
  RouteId route = RouteId::status;
  bool head = false;                // a HEAD request of a GET route: no body in the answer
  std::vector<std::string> params;  // decoded path parameters, in path order
  std::optional<uint64_t> number;   // the u64 parameter of routes 2, 5, 12, 13, 17, 19
  Query query;                      // read only for the routes that take one
};

// The route for a method and a request target, or the refusal to send.
std::variant<Match, Response> match(std::string_view method, std::string_view target);

// The path part of a request target ("/" when it is empty).
std::string_view path_of(std::string_view target);
// The query part after the first "?", or nothing.
std::optional<std::string_view> query_of(std::string_view target);

// Percent-decoding of one path segment or query name or value. A "+" is
// kept as it stands, in queries too: a value is read by percent-decoding
// alone, so "n=+5" is "+5" and a space is "%20".
std::string percent_decode(std::string_view s);
// A query string: "&"-separated pairs, each name and value percent-decoded
// and required to be UTF-8. The refusal is the server's 400 plain-text
// answer.
std::variant<Query, Response> parse_query(std::string_view q);

bool is_utf8(std::string_view s);

// The body checks of POST /tx, in the order the server applies them.
inline constexpr size_t kBodyLimit = 262'144;
// Whether a content-type value names JSON: application/json or an
// application type with the suffix +json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> value);
Response unsupported_media_type();
Response body_too_large();

}  // namespace qvl::rpc
