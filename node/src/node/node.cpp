#include "node/node.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "state/consensus_constants.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::node {

using types::Block;
using types::Proposal;

std::string short_hex(const Hash& h) { return hex::encode(ByteView(h.data(), 6)); }

uint64_t propose_timeout_ms(uint32_t round) {
  return kProposeTimeoutMs + kTimeoutStepMs * std::min(round, kTimeoutStepRounds);
}
uint64_t vote_timeout_ms(uint32_t round) {
  return kVoteTimeoutMs + kTimeoutStepMs * std::min(round, kTimeoutStepRounds);
}

Node::Node(State s, std::optional<types::Commit> lc, Env& env, Wire& wire, Ledger& ledger, Pools& pools,
           NodeOptions o)
    : state(std::move(s)),
      last_commit(std::move(lc)),
      key(std::move(o.key)),
      guard(std::move(o.guard)),
      faucet(std::move(o.faucet)),
      store(std::move(o.store)),
      genesis_hex(hex::encode(state.genesis_hash)),
      trusted_checkpoint(std::move(o.trusted_checkpoint)),
      genesis(o.genesis ? std::move(*o.genesis) : GenesisFacts::of(state)),
      allow_stale(o.allow_stale),
      retain_blocks(o.retain_blocks),
      view(o.view ? std::move(o.view) : std::make_shared<SharedView>()),
      env_(env),
      wire_(wire),
      ledger_(ledger),
      pools_(pools),
      own_blocking_(o.blocking ? nullptr : std::make_unique<InlineBlocking>(wire)),
      blocking_(o.blocking ? o.blocking : own_blocking_.get()),
      log_(std::move(o.log)),
      on_final_(std::move(o.on_final)) {
  if (key.has_value() != guard.has_value()) fault("a validator key needs its double-sign guard, and only it");
  view->write([&](View& v) {
    v = initial_view(state, genesis_hex, own_address(),
                     faucet ? std::optional<Address>(faucet->first.address()) : std::nullopt);
  });
}

std::optional<Address> Node::own_address() const {
  if (!key) return std::nullopt;
  return key->address();
}

bool Node::in_active_set(const Address& a) const {
  for (const ActiveValidator& m : state.content.active)
    if (m.address == a) return true;
  return false;
}

uint64_t Node::active_weight_of(const Address& a) const {
  for (const ActiveValidator& m : state.content.active)
    if (m.address == a) return m.weight;
  return 0;
}

u128 Node::active_weight() const {
  u128 total = 0;
  for (const ActiveValidator& m : state.content.active) total += m.weight;
  return total;
}

std::optional<Address> Node::leader(uint64_t height, uint32_t r) const {
  const auto& sched = state.content.schedule;
  if (sched.empty()) return std::nullopt;
  // h + r in 64 bits, wrapping as the schedule rule says.
  const uint64_t slot = height + uint64_t{r};
  return sched[slot % sched.size()];
}

void Node::schedule(Event ev, uint64_t delay_ms) { env_.schedule(std::move(ev), delay_ms); }

void Node::schedule_start() {
  const uint64_t target = state.last_timestamp_ms + state.params.block_time_ms;
  const uint64_t now = env_.now_ms();
  schedule(StartEvent{state.height + 1}, now >= target ? 0 : target - now);
}

void Node::start_round(uint32_t r) {
  round = r;
  step = Step::Propose;
  started = true;
  const uint64_t h = state.height + 1;
  const std::optional<Address> me = own_address();
  const std::optional<Address> lead = leader(h, r);
  if (me && lead && *me == *lead && in_active_set(*me)) propose();
  schedule(TimeoutEvent{h, r, Step::Propose}, propose_timeout_ms(r));
}

namespace {

// Runs a block build, turning an internal fault into `fallback`'s answer.
template <typename F>
auto build_guarded(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const InternalFault&) {
    return std::nullopt;
  }
}

}  // namespace

void Node::propose() {
  const uint64_t h = state.height + 1;
  const uint32_t r = round;
  auto failed = [&](const std::string& why) {
    log(LogLevel::error, fmt::format("failed to propose at {}/{}: {}", h, r, why));
  };

  Block block;
  // What applying the freshly built block gives, from the build itself.
  std::optional<State> built_post;
  int64_t pol_round = -1;
  if (valid) {
    block = valid->second;
    pol_round = valid->first;
  } else {
    const uint64_t time = std::max(env_.now_ms(), state.last_timestamp_ms + 1);
    std::vector<types::Commit> late;
    for (const auto& [height, c] : late_pool) late.push_back(c);
    const Address me = *own_address();
    auto first = build_guarded([&]() -> Result<exec::BuiltBlock> {
      return ledger_.build_block_state(state, me, time, pools_.candidates(state), last_commit,
                                       pools_.evidence(), late, pools_.pre_verified());
    });
    if (!first) {
      log(LogLevel::error,
          "building a block from the pools panicked; proposing one without transactions, evidence or late "
          "precommits");
      auto second = build_guarded([&]() -> Result<exec::BuiltBlock> {
        return ledger_.build_block_state(state, me, time, {}, last_commit, {}, {}, nullptr);
      });
      if (!second) return failed("building an empty block panicked");
      first = std::move(second);
    }
    if (!first->ok()) return failed(first->error().message());
    block = std::move(first->value().block);
    built_post = std::move(first->value().post);
  }

  const store::SignPoint point{h, r, 1};
  if (!guard_allows(point)) return;
  guard->last = point;
  if (Status s = guard->persist(); !s.ok()) return failed(s.error().message());

  const Hash bh = block.header.hash();
  const Bytes msg = types::proposal_sign_bytes(state.chain_id, state.genesis_hash, h, r, pol_round, bh);
  Result<Bytes> sig = env_.sign(*key, msg);
  if (!sig.ok()) return failed(sig.error().message());

  log(LogLevel::info,
      fmt::format("proposing block {} round {} ({} txs) {}", h, r, block.txs.size(), short_hex(bh)));
  Proposal p{h, r, pol_round, std::move(block), std::move(*sig)};
  proposals[r] = p;
  proposal_hashes.erase(r);
  // The build ran the whole block on this very state: its result is the
  // proposal check's, so the block is not applied again when the rules ask
  // whether it is valid.
  if (built_post) keep_built(r, std::move(*built_post));
  wire_.broadcast(ProposalMsg{std::move(p)}, std::nullopt);
  if (pol_round >= 0) send_proof_of_lock();
}

// The prevotes of the polka that a re-proposed block cites. A peer
// prevotes such a block only when it has seen that polka itself, and
// regossip re-sends only the current and the previous round's votes: a
// prevote of the polka lost on the way would otherwise leave the peers
// that missed it unable ever to follow the re-proposal, and the locked
// validators unable to move.
void Node::send_proof_of_lock() {
  if (!valid) return;
  const Hash H = valid->second.header.hash();
  if (auto it = votes.find({valid->first, types::VoteType::Prevote}); it != votes.end())
    for (const auto& [addr, v] : it->second)
      if (v.block_hash == H) wire_.broadcast(VoteMsg{v}, std::nullopt);
  if (auto c = conflicting_prevotes.find(valid->first); c != conflicting_prevotes.end())
    for (const auto& [who, v] : c->second)
      if (who.second == H) wire_.broadcast(VoteMsg{v}, std::nullopt);
  // The precommits for it too, which prove the polka when its prevotes are
  // gone (see precommits_prove_polka).
  if (auto p = votes.find({valid->first, types::VoteType::Precommit}); p != votes.end())
    for (const auto& [addr, v] : p->second)
      if (v.block_hash == H) wire_.broadcast(VoteMsg{v}, std::nullopt);
}

void Node::publish(bool full) {
  std::vector<std::string> peers = wire_.peer_addrs();
  std::optional<p2p::NoPeerReachable> unreached;
  if (peers.empty()) unreached = wire_.no_peer_reachable();
  const size_t pool = pools_.tx_count();
  std::shared_ptr<const State> copy;
  if (full) copy = std::make_shared<const State>(state.clone());
  view->write([&](View& v) {
    if (full) v.state = std::move(copy);
    v.height = state.height;
    v.round = round;
    v.step = step;
    v.peers = std::move(peers);
    v.no_peer_reachable = std::move(unreached);
    v.mempool = pool;
  });
}

}  // namespace qvl::node
