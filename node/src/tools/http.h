// tools::get: one GET of a node's HTTP API, answered as a JSON value.
//
// The URL is the API base as the user typed it followed by the path, with
// nothing added, removed or escaped ("http://127.0.0.1:8545/" + "/supply"
// asks for "//supply"). The client keeps libcurl's own defaults (time-outs,
// proxies from the environment); an error status (400 to 599) is not a
// failure by itself, its body is read like any other.
//
// Failures:
//   - no answer (refused, unreachable, name, TLS, time-out): "cannot reach
//     node at {rpc}: {the client's reason}";
//   - a body that is not JSON: the JSON reader's message;
//   - a body above kMaxAnswerBytes: "the node's answer is larger than {}
//     bytes" (a node must not be able to exhaust the tool's memory; the
//     largest answer read here, a validator list with keys, is far below);
//   - an answer that has an `error` member of any type: that member written
//     as compact JSON, so a text keeps its double quotes ("\"no such
//     block\""), null is null.
//
// Blocking; safe to call from several threads at once (each call has its own
// handle).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace qvl::tools {

inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

Result<json::Value> get(std::string_view rpc, std::string_view path);

}  // namespace qvl::tools
