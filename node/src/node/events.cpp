// Event handling: timeouts, starts of a height, submissions, the faucet and
// peer messages; the single door into the transaction pool.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "node/node.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::node {

using types::VoteType;

namespace {

// An address funded at height 500 is refused until the state reaches height 1500, when its entry
// is erased.
constexpr uint64_t kFaucetForgetHeights = 1000;
constexpr uint64_t kFaucetHourMs = 3'600'000;
constexpr size_t kFaucetPerHour = 120;

}  // namespace

// With empty pools and no due ledger action, a last timestamp of 10,000 and a heartbeat of 5,000
// keep the node idle until the clock reads 15,000.
bool Node::idle(uint64_t now) {
  return pools_.tx_count() == 0 && pools_.evidence_count() == 0 &&
         now < state.last_timestamp_ms + state.params.heartbeat_ms && !ledger_.has_due_actions(state, now);
}

Result<Hash> Node::admit_tx(const types::Tx& tx) {
  // A local clock behind the last block is raised to that block's timestamp, so the pool is not
  // asked to check against a time before the state's.
  const uint64_t now = std::max(env_.now_ms(), state.last_timestamp_ms);
  try {
    return pools_.admit(state, tx, now);
  } catch (const InternalFault&) {
    // The fault becomes a refusal of this one transaction and does not escape into the event loop.
    return Error("transaction check failed (arithmetic overflow)");
  }
}

Result<Hash> Node::admit_tx(const admission::TxRef& tx) {
  const uint64_t now = std::max(env_.now_ms(), state.last_timestamp_ms);
  try {
    return pools_.admit(state, tx, now);
  } catch (const InternalFault&) {
    return Error("transaction check failed (arithmetic overflow)");
  }
}

void Node::handle(Event ev) {
  if (halted) return;  // the reply, if any, is dropped unanswered
  const uint64_t h = state.height + 1;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TimeoutEvent>) {
          // Timers for a height or round already left behind are ignored here, so they need no
          // cancelling.
          if (e.height != h || e.round != round) return;
          switch (e.step) {
            case Step::Precommit:
              // No step check: this timeout ends the round from any step. At the largest round the
              // number stays put, since wrapping to 0 would reopen an old round.
              start_round(round == std::numeric_limits<uint32_t>::max() ? round : round + 1);
              break;
            case Step::Prevote:
              if (step != Step::Prevote) return;
              cast(VoteType::Precommit, std::nullopt);
              step = Step::Precommit;
              break;
            case Step::Propose:
              if (step != Step::Propose) return;
              cast(VoteType::Prevote, std::nullopt);
              step = Step::Prevote;
              break;
          }
        } else if constexpr (std::is_same_v<E, StartEvent>) {
          if (e.height != h || started) return;
          if (idle(env_.now_ms())) {
            // `started` is still false, so the same event passes the check above when it comes
            // back.
            schedule(StartEvent{e.height}, kIdleRecheckMs);
            return;
          }
          start_round(0);
        } else if constexpr (std::is_same_v<E, SubmitEvent>) {
          const admission::TxRef tx = e.ref(state.genesis_hash);
          Result<Hash> r = admit_tx(tx);
          if (r.ok()) {
            wire_.broadcast(TxMsg{tx->tx}, std::nullopt);
            e.reply.answer(hex::encode(*r));
          } else {
            e.reply.answer(Error(r.error().message()));
          }
        } else if constexpr (std::is_same_v<E, FaucetEvent>) {
          handle_faucet(e);
        } else if constexpr (std::is_same_v<E, PeerEvent>) {
          on_msg(e.peer, e.msg);
        } else if constexpr (std::is_same_v<E, ScreenedTxEvent>) {
          if (admit_tx(e.tx).ok()) relay(TxMsg{e.tx->tx}, e.peer);
        } else {
          // The condition depends on E, so it fails the build only when an unhandled event kind
          // reaches this branch.
          static_assert(sizeof(E) == 0, "every event kind is handled");
        }
      },
      ev);
}

void Node::handle_faucet(FaucetEvent& e) {
  if (!faucet) return e.reply.answer(Error("this node has no faucet"));
  std::erase_if(faucet_recent,
                [&](const auto& kv) { return kv.second + kFaucetForgetHeights <= state.height; });
  if (faucet_recent.count(e.address))
    return e.reply.answer(Error("this address was funded recently; try again later"));
  bool staker = state.content.validators.contains(e.address);
  for (const ValidatorInfo& v : state.content.validators.values()) {
    if (staker) break;
    staker = v.delegators.contains(e.address);
  }
  if (staker)
    return e.reply.answer(
        Error("the faucet does not fund validators or delegators: testnet validators receive an allotment "
              "instead"));
  // Monotonic time, so wall clock changes neither empty nor prolong the hourly window.
  const uint64_t now = env_.mono_ms();
  while (!faucet_payouts.empty() && now - faucet_payouts.front() > kFaucetHourMs) faucet_payouts.pop_front();
  if (faucet_payouts.size() >= kFaucetPerHour)
    return e.reply.answer(Error("the faucet has reached its hourly limit; try again later"));

  const KeyPair& fk = faucet->first;
  const Address from = fk.address();
  const types::Account* acc = state.content.accounts.find(from);
  // Transactions still in the pool count too: an account nonce of 7 with two pending gives 9, and
  // an account not on chain starts from 0.
  const uint64_t nonce = (acc ? acc->nonce : 0) + pools_.pending_from(from);
  types::Tx tx = types::Tx::make(state.chain_id, from, nonce, types::Transfer{e.address, faucet->second},
                                 2 * state.content.base_fee, fk.alg);
  // The last argument is true while the state holds no key for the faucet account.
  Result<types::Tx> signed_tx = types::Tx::sign(std::move(tx), fk, state.genesis_hash, !acc || !acc->key);
  if (!signed_tx.ok()) return e.reply.answer(Error(signed_tx.error().message()));
  Result<Hash> r = admit_tx(*signed_tx);
  if (!r.ok()) return e.reply.answer(Error(r.error().message()));
  const Hash id = signed_tx->id(state.genesis_hash);
  // Recorded only after admission, so a refused payout costs neither the address its turn nor the
  // hour a slot.
  faucet_recent[e.address] = state.height;
  faucet_payouts.push_back(now);
  wire_.broadcast(TxMsg{*signed_tx}, std::nullopt);
  e.reply.answer(hex::encode(id));
}

}  // namespace qvl::node
