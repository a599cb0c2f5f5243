/*
 * Answers a set of route handlers with an empty 404, whatever the request. None of the functions
 * reads its arguments or the node's state, so they have no order of calls and share nothing. The
 * plain handlers return the response directly, while the awaitable ones deliver the same response
 * through a coroutine.
 */
#include "rpc/api.h"
namespace qvl::rpc {
Response validators_cached(Context&, const Query&) { return empty(404); }
// `co_return` is what makes this body a coroutine; a plain `return` would not compile, since a
// response does not convert to an awaitable.
awaitable<Response> validators_at(Context&, uint64_t, const Query&, std::shared_ptr<std::atomic<bool>>) { co_return empty(404); }
Response validator_set(Context&, const std::string&) { return empty(404); }
awaitable<Response> checkpoints_cached(Context&) { co_return empty(404); }
Response account(Context&, const std::string&, const Query&) { return empty(404); }
Response name(Context&, const std::string&) { return empty(404); }
Response proof(Context&, const std::string&, const std::string&) { return empty(404); }
Response proof_asset(Context&, uint64_t, const std::string&) { return empty(404); }
awaitable<Response> submit(Context&, const Request&) { co_return empty(404); }
awaitable<Response> faucet(Context&, const Request&, const std::string&) { co_return empty(404); }
Response block(Context&, uint64_t) { return empty(404); }
Response header_cached(Context&, const std::string&) { return empty(404); }
Response header(Context&, const std::string&) { return empty(404); }
Response stripped(Context&, uint64_t) { return empty(404); }
awaitable<Response> recent(Context&, const Query&, std::shared_ptr<std::atomic<bool>>) { co_return empty(404); }
Response supply_cached(Context&) { return empty(404); }
Response assets(Context&) { return empty(404); }
Response asset(Context&, uint64_t) { return empty(404); }
awaitable<Response> htlc(Context&, uint64_t, const Query&, std::shared_ptr<std::atomic<bool>>) { co_return empty(404); }
awaitable<Response> htlcs(Context&, const Query&, std::shared_ptr<std::atomic<bool>>) { co_return empty(404); }
}
