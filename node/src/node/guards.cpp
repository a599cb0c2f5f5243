#include "node/guards.h"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "json/json.h"
#include "util/fault.h"

namespace qvl::node {

Status check_state_matches_genesis(const State& state, const Genesis& genesis) {
  if (state.chain_id != genesis.chain_id) return Error("state is for a different chain");
  if (state.genesis_hash != genesis.hash()) return Error("state is for another genesis");
  if (state.genesis_time_ms != genesis.genesis_time_ms)
    return Error("state genesis time does not match the genesis file");
  if (!(json::to_value(state.params) == json::to_value(genesis.params)))
    return Error("state chain parameters do not match the genesis file");
  return {};
}

bool allow_stale_env(const LogSink& log) {
  const char* v = std::getenv(std::string(kAllowStaleVar).c_str());
  if (v == nullptr || std::string_view(v) != "1") return false;
  if (log) log(LogLevel::warn, std::string(kAllowStaleWarning));
  return true;
}

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) fault("the wall clock reads earlier than the Unix epoch");
  return static_cast<uint64_t>(ms);
}

// The head is stale once it is older than the unbonding period: the
// validators that signed it may have withdrawn their stake since and could
// sign a false history at no cost. A configured checkpoint exempts the node
// only while its head is below the checkpoint's height, the range in which
// the checkpoint itself pins the history; past it the checkpoint vouches for
// nothing newer, and the rule applies again.
bool Node::stale_head_blocked() {
  const uint64_t now = env_.now_ms();
  const uint64_t head = state.last_timestamp_ms;
  const uint64_t unbonding = state.params.unbonding_ms;
  const uint64_t fresh_until =
      head > std::numeric_limits<uint64_t>::max() - unbonding ? std::numeric_limits<uint64_t>::max() : head + unbonding;
  if (now <= fresh_until) return false;
  if (allow_stale) return false;
  if (trusted_checkpoint && state.height < trusted_checkpoint->height) return false;

  const uint64_t mono = env_.mono_ms();
  if (stale_warned_at && mono - *stale_warned_at < kStaleWarnEveryMs) return true;
  stale_warned_at = mono;
  log(LogLevel::error,
      fmt::format("refusing to sync: this node's newest block (height {}) is {} h old, older than the unbonding "
                  "period ({} h). Validators from then may have withdrawn their stake and could sign a false history "
                  "(a long-range attack), so the node will not follow any chain from here on its own. To continue, "
                  "add a recent block you trust to the node config and restart: \"trusted_checkpoint\": {{\"height\": "
                  "<H>, \"hash\": \"<block hash>\"}}. Take it from a source you trust (your own other node's "
                  "/checkpoints, the project's published checkpoints, a friend's node), never from the peers this "
                  "node syncs from.",
                  state.height, (now - head) / 3'600'000, unbonding / 3'600'000));
  return true;
}

}  // namespace qvl::node
