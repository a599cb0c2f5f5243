// The node API client: `get` and `post` of JSON against a node's HTTP API.
//
// Every call makes a new libcurl handle (nothing, not even a connection,
// carries over), joins the base URL and the path as texts (no slash added or
// removed) and blocks until the answer is read. Three things fail a call:
//   - no answer (bad URL, name not found, refused or broken connection, TLS,
//     a time-out): "cannot reach node at {rpc}" with libcurl's description
//     as the cause;
//   - an answer that is not JSON, or larger than 10 MiB: the reader's
//     message, without context;
//   - a JSON object with an `error` member, whatever its value: a sentence
//     with the node's words in it, "the node refused the transaction: zero
//     transfer" for POST /tx, "the node refused the faucet request: {}"
//     for the faucet, "the node answered {path} with an error: {}" for a
//     GET; a text member as it stands (bytes outside printable ASCII as
//     \xNN, quote marks kept), any other value as compact JSON.
// The HTTP status is never looked at. Proxy settings come from the
// environment as libcurl reads them (http_proxy, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY); answers in gzip or deflate are decoded.
//
// Time-outs: a node that accepts the connection but never answers, or sends
// without end, must not hold the wallet for ever. Connecting is bounded by
// 10 seconds and the whole call by 60 (ClientLimits), and a call also ends
// when fewer than 1 byte a second arrives for 20 seconds.
//
// Thread-safety: calls may run on several threads at once; each has its own
// handle. `set_client_limits` is meant for tests, before any call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"
#include "main/failure.h"

namespace qvl::cli {

inline constexpr size_t kMaxAnswerBytes = 10 * 1024 * 1024;

struct ClientLimits {
  long connect_ms = 10'000;
  long total_ms = 60'000;
  long stall_secs = 20;  // at least 1 byte a second over this window
};
void set_client_limits(const ClientLimits& limits);

Result<json::Value, Failure> get(std::string_view rpc, std::string_view path);
Result<json::Value, Failure> post(std::string_view rpc, std::string_view path, const json::Value& body);

}  // namespace qvl::cli
