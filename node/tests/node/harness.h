// Test stand-ins for the node's surroundings: a settable clock that records
// what is scheduled, a peer network that records what is sent, a small
// deterministic ledger and pools. The ledger runs on the real State (its
// validator set, schedule and keys) but executes blocks by a simple rule:
// a block is valid when it extends the state (height, parent, chain, time,
// a proposer with a validator record, matching body roots and state root),
// and its state root chains the previous one with the block's body. A
// header whose proof is kFaultProof makes execution raise an internal
// fault; one whose proof is kBadProof makes it refuse.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/mldsa.h"
#include "crypto/verify.h"
#include "genesis/genesis.h"
#include "node/node.h"
#include "state/state.h"
#include "support/blocks.h"
#include "util/fault.h"

namespace qvl::nodetest {

using namespace qvl::node;
using types::Block;
using types::Commit;
using types::Proposal;
using types::Tx;
using types::Vote;
using types::VoteType;

inline constexpr uint64_t kGenesisTime = 1'750'000'000'000ULL;
inline const Bytes kFaultProof = {0xfa, 0x17};
inline const Bytes kBadProof = {0xba, 0xd0};

// The ML-DSA-44 key pair determined by a number.
inline KeyPair key_of(uint64_t n) {
  crypto::mldsa::Seed xi{};
  for (size_t i = 0; i < xi.size(); ++i) xi[i] = static_cast<uint8_t>((n * 131 + i * 7 + 1) & 0xff);
  crypto::mldsa::Keys k = crypto::mldsa::keygen_internal(crypto::mldsa::ParamSet::MlDsa44, xi);
  KeyPair kp;
  kp.alg = Alg::MlDsa44;
  kp.public_key = std::move(k.public_key);
  kp.secret_key.assign(k.secret_key.begin(), k.secret_key.end());
  return kp;
}

// Deterministic ML-DSA signing, so that a simulated run repeats byte for
// byte.
inline Result<Bytes> sign_fixed(const KeyPair& key, ByteView msg) {
  return crypto::mldsa::sign_deterministic(crypto::mldsa::ParamSet::MlDsa44, key.secret_key, msg,
                                           as_bytes(kSignatureContext));
}

inline Genesis genesis_of(const std::vector<KeyPair>& keys, uint64_t block_time_ms = 1000) {
  Genesis g;
  g.chain_id = "qvl-sim";
  g.genesis_time_ms = kGenesisTime;
  g.params.block_time_ms = block_time_ms;
  g.params.epoch_ms = 3'600'000'000ULL;
  g.params.unbonding_ms = 7 * 86'400'000ULL;
  g.params.heartbeat_ms = 5000;
  g.params.r_min = 100'000'000;
  g.params.downtime_window = 100;
  for (size_t v = 0; v < keys.size(); ++v)
    g.validators.push_back(
        GenesisValidator{"v" + std::to_string(v), keys[v].alg, keys[v].public_key, 10'000'000'000ULL});
  for (size_t v = 0; v < keys.size(); ++v)
    g.accounts.push_back(GenesisAccount{keys[v].address(), 1'000'000'000'000ULL, ""});
  return g;
}

inline State state_of(const std::vector<KeyPair>& keys, uint64_t block_time_ms = 1000) {
  auto s = State::from_genesis(genesis_of(keys, block_time_ms));
  if (!s.ok()) fault("test genesis: " + s.error().message());
  return std::move(*s);
}

class TestEnv : public Env {
 public:
  uint64_t now = kGenesisTime;
  uint64_t mono = 0;
  std::vector<std::pair<Event, uint64_t>> scheduled;
  bool fixed_signatures = true;

  uint64_t now_ms() override { return now; }
  uint64_t mono_ms() override { return mono; }
  void schedule(Event ev, uint64_t delay_ms) override { scheduled.emplace_back(std::move(ev), delay_ms); }
  Result<Bytes> sign(const KeyPair& key, ByteView message) override {
    return fixed_signatures ? sign_fixed(key, message) : key.sign(message);
  }
};

struct Sent {
  std::optional<PeerId> to;      // send: the peer
  std::optional<PeerId> except;  // broadcast: the spared peer
  bool broadcast = false;
  PeerMsg msg;
};

class TestWire : public Wire {
 public:
  std::vector<Sent> sent;
  std::vector<PeerId> disconnected;
  std::vector<HelloMsg> hellos;
  std::vector<PeerId> credited;
  // Rooms asked for (peer, bytes); peers in `no_room` get none.
  std::vector<std::pair<PeerId, uint64_t>> reserved;
  std::set<PeerId> no_room;
  // What no_peer_reachable answers.
  std::optional<p2p::NoPeerReachable> unreachable;

  void broadcast(const PeerMsg& msg, std::optional<PeerId> except) override {
    sent.push_back({std::nullopt, except, true, msg});
  }
  void send(PeerId peer, const PeerMsg& msg) override { sent.push_back({peer, std::nullopt, false, msg}); }
  void disconnect(PeerId peer) override { disconnected.push_back(peer); }
  std::vector<std::string> peer_addrs() override { return {}; }
  std::optional<p2p::NoPeerReachable> no_peer_reachable() override { return unreachable; }
  void set_hello(const HelloMsg& h) override { hellos.push_back(h); }
  void credit(PeerId peer) override { credited.push_back(peer); }
  p2p::Room reserve(PeerId peer, uint64_t bytes) override {
    reserved.emplace_back(peer, bytes);
    return no_room.count(peer) ? nullptr : std::make_shared<p2p::SendRoom>();
  }

  template <typename M>
  std::vector<M> of() const {
    std::vector<M> out;
    for (const Sent& s : sent)
      if (const M* m = std::get_if<M>(&s.msg)) out.push_back(*m);
    return out;
  }
};

// The fake root after `block` on a state whose root is `prev`.
inline Hash chained_root(const Hash& prev, const Block& b) {
  Enc e("QVL-TEST-ROOT");
  e.hash32(prev).u64(b.header.height).u64(b.header.timestamp_ms).addr(b.header.proposer);
  e.hash32(b.header.tx_root).hash32(b.header.evidence_root);
  return crypto::sha3(e.view());
}

class FakeLedger : public Ledger {
 public:
  uint64_t applied = 0;  // apply_block calls
  bool fault_in_build = false;
  bool fault_in_empty_build = false;

  // The running fake root lives in the state's epoch seed, which nothing
  // else here reads.
  static Hash root_of(const State& s) { return s.content.epoch_seed; }

  // The clock check is never looked at, so a checked proposal's state may
  // stand for the final apply; `reuse_checked` false turns that off.
  bool reuse_checked = true;
  bool ignores_clock_check() const override { return reuse_checked; }

  Status apply_block(State& s, const Block& b, bool) override {
    ++applied;
    const types::BlockHeader& h = b.header;
    if (h.proof == kFaultProof) fault("execution fault planted by the test");
    if (h.proof == kBadProof) return Error("planted invalid block");
    if (h.chain_id != s.chain_id) return Error("wrong chain");
    if (h.height != s.height + 1) return Error("wrong height");
    if (h.parent_hash != s.last_block_hash) return Error("wrong parent");
    if (h.timestamp_ms <= s.last_timestamp_ms) return Error("block time not after the last");
    if (!s.content.validators.find(h.proposer)) return Error("unknown proposer");
    if (Status r = b.check_roots(); !r.ok()) return r;
    const Hash root = chained_root(root_of(s), b);
    if (h.state_root != root) return Error("state root mismatch");
    s.content.epoch_seed = root;
    s.height = h.height;
    s.last_block_hash = h.hash();
    s.last_timestamp_ms = h.timestamp_ms;
    // A signing record for the block's last commit, as the ledger keeps one
    // per height, crediting the commit's signers.
    if (b.last_commit) {
      SigningRecord rec;
      rec.height = b.last_commit->height;
      rec.round = b.last_commit->round;
      rec.block_hash = b.last_commit->block_hash;
      rec.set = s.content.prev_active;
      for (const auto& cs : b.last_commit->sigs) rec.signed_.insert(cs.validator);
      s.content.signing.push_back(std::move(rec));
      if (s.content.signing.size() > 8) s.content.signing.erase(s.content.signing.begin());
    }
    for (const Commit& c : b.late_commits)
      for (SigningRecord& rec : s.content.signing)
        if (rec.height == c.height)
          for (const auto& cs : c.sigs) rec.signed_.insert(cs.validator);
    s.content.prev_active = s.content.active;
    // Evidence in a block removes the accused from the active set and the
    // schedule (a slash and a jailing, as far as consensus sees them).
    for (const types::Evidence& e : b.evidence) {
      const Address& bad = e.vote_a.validator;
      auto& active = s.content.active;
      if (active.size() <= 1) continue;
      std::erase_if(active, [&](const ActiveValidator& m) { return m.address == bad; });
      std::erase_if(s.content.schedule, [&](const Address& a) { return a == bad; });
      s.content.punished.insert(Punished{bad, e.vote_a.height, e.vote_a.round, e.vote_a.vtype});
    }
    return {};
  }

  Result<Block> build_block(const State& s, const Address& proposer, uint64_t time_ms,
                            std::vector<Tx> candidates, const std::optional<Commit>& last_commit,
                            std::vector<types::Evidence> evidence, std::vector<Commit> late) override {
    if (fault_in_build && !(candidates.empty() && evidence.empty() && late.empty())) fault("builder fault");
    if (fault_in_empty_build) fault("builder fault");
    Block b;
    b.txs = std::move(candidates);
    b.evidence = std::move(evidence);
    b.last_commit = last_commit;
    b.late_commits = std::move(late);
    types::BlockHeader& h = b.header;
    h.chain_id = s.chain_id;
    h.genesis_hash = s.genesis_hash;
    h.height = s.height + 1;
    h.parent_hash = s.last_block_hash;
    h.timestamp_ms = time_ms;
    h.proposer = proposer;
    testkit::seal(b);
    h.state_root = chained_root(root_of(s), b);
    return b;
  }

  bool has_due_actions(const State&, uint64_t) override { return false; }

  Status check_vote(const State& s, std::span<const ActiveValidator> set, const Vote& v) override {
    bool member = false;
    for (const ActiveValidator& m : set) member = member || m.address == v.validator;
    if (!member) return Error("vote from a validator outside the set");
    const ValidatorInfo* info = s.content.validators.find(v.validator);
    if (!info) return Error("unknown validator");
    const Bytes msg =
        types::vote_sign_bytes(s.chain_id, s.genesis_hash, v.vtype, v.height, v.round, v.block_hash);
    if (!crypto::verify(info->alg, info->pubkey, msg, v.sig)) return Error("bad signature");
    return {};
  }
};

// Pools keyed by transaction id and by the accused validator. A
// transaction whose tip is kRefusedTip is refused; kFaultTip raises an
// internal fault.
inline constexpr uint64_t kRefusedTip = 666;
inline constexpr uint64_t kFaultTip = 777;

class FakePools : public Pools {
 public:
  std::map<Hash, Tx> txs;
  std::map<Address, types::Evidence> ev;
  // When set, every transaction is refused with this text.
  std::optional<std::string> refuse_all;

  Result<Hash> admit(const State& s, const Tx& tx, uint64_t) override {
    if (tx.tip == kFaultTip) fault("admission fault planted by the test");
    if (tx.tip == kRefusedTip) return Error("transaction refused by the test pool");
    if (refuse_all) return Error(*refuse_all);
    const Hash id = tx.id(s.genesis_hash);
    if (txs.count(id)) return Error("transaction already in the pool");
    txs.emplace(id, tx);
    return tx.hash(s.genesis_hash);
  }
  std::vector<Tx> candidates(const State&) override {
    std::vector<Tx> out;
    for (const auto& [id, tx] : txs) out.push_back(tx);
    return out;
  }
  // Transactions leave once a block took them; the fake keeps no nonces,
  // so everything goes after each block.
  void prune(const State&, uint64_t) override { txs.clear(); }
  size_t tx_count() const override { return txs.size(); }
  size_t pending_from(const Address& a) const override {
    size_t n = 0;
    for (const auto& [id, tx] : txs) n += tx.from == a;
    return n;
  }
  bool add_evidence(const State&, const types::Evidence& e) override {
    return ev.emplace(e.vote_a.validator, e).second;
  }
  std::vector<types::Evidence> evidence() const override {
    std::vector<types::Evidence> out;
    for (const auto& [a, e] : ev) out.push_back(e);
    return out;
  }
  // Evidence stays until its validator is out of the active set (the stand-in
  // ledger's punishment), as the real pool keeps what still checks.
  void prune_evidence(const State& s) override {
    std::erase_if(ev, [&](const auto& kv) {
      return std::none_of(s.content.active.begin(), s.content.active.end(),
                          [&](const ActiveValidator& m) { return m.address == kv.first; });
    });
  }
  size_t evidence_count() const override { return ev.size(); }
};

inline Vote signed_vote(const State& s, const KeyPair& k, VoteType t, uint64_t h, uint32_t r,
                        std::optional<Hash> v) {
  Vote vote{t, h, r, v, k.address(), {}};
  vote.sig = *sign_fixed(k, types::vote_sign_bytes(s.chain_id, s.genesis_hash, t, h, r, v));
  return vote;
}

inline Proposal signed_proposal(const State& s, const KeyPair& k, uint32_t r, int64_t pol, Block b) {
  Proposal p{b.header.height, r, pol, std::move(b), {}};
  p.sig = *sign_fixed(
      k, types::proposal_sign_bytes(s.chain_id, s.genesis_hash, p.height, r, pol, p.block.header.hash()));
  return p;
}

}  // namespace qvl::nodetest
