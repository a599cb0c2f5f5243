// A deterministic simulation of a network of consensus nodes.
//
// The real node code (Node, ConsensusLoop) runs in one process on simulated
// time: one seed decides every delay, loss, duplication, partition, crash
// and byzantine act, and the same seed replays the same run. Each node keeps
// its store and double-sign guard on its own fault-injecting file layer; a
// crash drops the node's memory and everything its files had not made
// durable, and the node restarts from what is left.
//
// Checked after every input a node handles:
//   - no two different blocks are final at one height on any node;
//   - every node has the same state root after each height;
//   - no honest validator signs two different votes for one height, round
//     and step;
// and at the end, after the last partition has healed and the last crashed
// node has restarted: every honest node makes a block final again within a
// bounded number of rounds (and of time), and reaches the target height;
// once an honest node has turned the byzantine validator's equivocation into
// evidence and the chain has gone on for a few heights, the evidence is in a
// final block and every honest node has punished the validator (with the real
// ledger: jailed, stake slashed, the fault recorded; with the stand-in: out
// of the active set).
//
// One validator may be byzantine: its node follows the rules, but its wire
// equivocates (a second, conflicting vote to half of its peers), spoils
// some of its proposals (an invalid block) and dates others far ahead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "../harness.h"
#include "crypto/enc.h"
#include "crypto/hash.h"
#include "exec/apply_block.h"
#include "exec/tx_gen.h"
#include "node/adapters.h"
#include "node/loop.h"
#include "node/node.h"
#include "store/fault_fs.h"
#include "store/sign_guard.h"
#include "store/store.h"
#include "util/hex.h"

namespace qvl::sim {

using namespace qvl::nodetest;

// The generator's seeded splitmix64, so one seed drives the network and the
// transactions alike.
using Rng = txgen::Rng;

struct Options {
  size_t validators = 4;
  uint64_t target_height = 20;     // every honest node must reach it
  uint64_t chaos_ms = 20'000;      // partitions and crashes happen before this
  uint64_t max_time_ms = 600'000;  // the run fails when the target is not reached by then
  uint64_t max_delay_ms = 150;
  uint64_t loss_pct = 3;
  uint64_t dup_pct = 3;
  bool partitions = true;
  bool crashes = true;
  bool byzantine = true;
  uint64_t tx_every_ms = 400;           // 0: no transactions
  uint64_t liveness_bound_ms = 90'000;  // after the last heal, every honest node finalises within this
  // ... and within this many new rounds of the height it is deciding when
  // the network heals; none: one more than the number of validators, so
  // that every validator has led a round once after the heal.
  std::optional<uint64_t> liveness_rounds;
  // The chain must carry the first evidence into a block within this many
  // heights of the height at which an honest node first sent it.
  uint64_t evidence_heights = 10;
  uint64_t block_time_ms = 1000;
  uint64_t equivocate_pct = 15;  // of the byzantine's own votes to each even peer
  // Run the real ledger (block application and building, vote checks), the
  // real pools, and transactions of all kinds from the generator, instead
  // of the stand-ins; starts from the generator's populated world.
  bool real_ledger = false;
  uint64_t real_ledger_pause_ms = 2 * 86'400'000 + 3'600'000;
  // Real ledger only: instead of the generator's mix, keep every pool
  // topped up with signed transfers from this many extra funded actors, so
  // that each block is filled to the byte limit (0: off).
  size_t fill_senders = 0;
  // Charge each node's CPU time to simulated time: a node is busy for as
  // long as its handling of an input took, and what it sends leaves when it
  // was sent, not when the input began. Runs are then timed, not replayed.
  bool charge_cpu = false;
  // One honest node that is down from the start and first boots at
  // late_join_ms with an empty data directory, far behind the others. It
  // catches up by blocks, or with late_checkpoint it is given a trusted
  // checkpoint at the newest snapshot height final by then and syncs by
  // snapshot download first. It is never crashed.
  std::optional<size_t> late_node;
  uint64_t late_join_ms = 0;
  // Nonzero: the late node runs from the start, crashes at this time and
  // restarts from its own data directory at late_join_ms instead.
  uint64_t late_down_from_ms = 0;
  bool late_checkpoint = false;
};

struct Outcome {
  std::string failure;  // empty: every check held
  uint64_t time_ms = 0;
  uint64_t inputs = 0;
  uint64_t crashes = 0;
  uint64_t partitions = 0;
  uint64_t equivocations_sent = 0;
  uint64_t evidence_in_blocks = 0;
  uint64_t min_height = 0;
  uint64_t max_round = 0;
  bool byzantine_removed = false;             // every honest node dropped it from the active set
  bool byzantine_slashed = false;             // real ledger: jailed and slashed on every honest node
  std::optional<uint64_t> evidence_sent_at;   // state height of the first honest evidence message
  std::optional<uint64_t> evidence_final_at;  // height of the first final block carrying evidence
  uint64_t max_rounds_after_heal =
      0;  // over the honest nodes, new rounds before their first block after the heal
  uint64_t max_ms_after_heal = 0;  // ... and the time it took
  uint64_t txs_final = 0;
  uint32_t kinds_submitted = 0;              // bit k: a transaction of kind k was submitted
  uint32_t kinds_final = 0;                  // bit k: one is in a final block
  uint64_t block_bytes_final = 0;            // transaction bytes in final blocks
  std::map<uint64_t, uint64_t> block_bytes;  // ... by height
  // Per node: its thread CPU time in ns when it made height h final.
  std::vector<std::map<uint64_t, uint64_t>> cpu_at_final;
  // With charge_cpu: per height, the simulated time in µs from the start of
  // the leader's proposing to each honest node's commit (first, last).
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> proposal_to_commit_us;
  uint64_t late_first_final = 0;  // the first height the late node made final after late_join_ms (0: none)
  uint64_t late_checkpoint = 0;   // the checkpoint height it was given (0: none)
  Hash trace{};                   // digest of every final block and of the input order
  bool ok() const { return failure.empty(); }
};

class Simulation {
 public:
  Simulation(uint64_t seed, Options o) : o_(o), rng_(seed) {
    if (o_.real_ledger) {
      world_ = std::make_unique<txgen::World>(txgen::make_world({.actors = 24 + o_.fill_senders, .seed = 5}));
      o_.validators = world_->state.content.active.size();
      for (const ActiveValidator& m : world_->state.content.active)
        keys_.push_back(world_->keys[world_->index_of(m.address)]);
      // The world's setup ran its transactions straight on the state; the
      // chain starts there as at its first block.
      genesis_state_ = world_->state.clone();
      genesis_state_.height = 0;
      genesis_state_.last_block_hash = Hash{};
      gen_ = std::make_unique<txgen::TxGen>(*world_, seed ^ 0x5eed);
      // The chain resumes after a pause long enough for the setup's
      // time-locked actions (a contract's refund, an inheritance) to be
      // due, so that the generator's transactions of every kind can pass.
      clock_base_ = world_->now + o_.real_ledger_pause_ms;
    } else {
      for (size_t i = 0; i < o_.validators; ++i) keys_.push_back(key_of(1000 + i));
      genesis_state_ = state_of(keys_, o_.block_time_ms);
    }
    start_height_ = genesis_state_.height;
    base_ = fs_root();
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    byzantine_ = o_.byzantine && o_.validators >= 4 ? std::optional<size_t>(o_.validators - 1) : std::nullopt;
    for (size_t i = 0; i < o_.validators; ++i) {
      auto n = std::make_unique<SimNode>(*this, i);
      n->dir = base_ + "/n" + std::to_string(i);
      std::filesystem::create_directories(n->dir);
      n->fs = std::make_shared<store::FaultFs>(n->dir);
      nodes_.push_back(std::move(n));
    }
    group_.assign(nodes_.size(), 0);
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (i != o_.late_node || o_.late_down_from_ms > 0) boot(i);
    if (o_.late_node && o_.late_down_from_ms > 0) push(o_.late_down_from_ms, Crash{*o_.late_node});
    if (o_.late_node) {
      push(o_.late_join_ms, Restart{*o_.late_node});
      last_disruption_ = o_.late_join_ms;
      last_heal_ = o_.late_join_ms;
    }
    plan_chaos();
  }

  ~Simulation() {
    nodes_.clear();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  Outcome run() {
    while (result_.ok() && !queue_.empty()) {
      auto node = queue_.extract(queue_.begin());
      now_ = node.key().first;
      if (now_ > o_.max_time_ms) break;
      dispatch(std::move(node.mapped()));
      if (done()) break;
      // Once the network is whole, a stretch with no block final on any
      // honest node is a liveness failure already: stop there.
      const uint64_t quiet_since = std::max(last_disruption_, last_final_);
      if (now_ > quiet_since + o_.liveness_bound_ms)
        fail(fmt::format("no honest node made a block final in the {} ms since {} ms", o_.liveness_bound_ms,
                         quiet_since));
    }
    finish();
    return result_;
  }

 private:
  struct SimNode;

  struct Timer {
    size_t node;
    uint64_t life;
    Event ev;
  };
  struct Deliver {
    size_t from, to;
    uint64_t life;
    PeerMsg msg;
  };
  struct Tick {
    size_t node;
    uint64_t life;
  };
  struct Crash {
    size_t node;
  };
  struct Restart {
    size_t node;
  };
  struct Partition {
    std::vector<int> groups;
  };
  struct Heal {};
  struct SubmitTx {};
  using Item = std::variant<Timer, Deliver, Tick, Crash, Restart, Partition, Heal, SubmitTx>;

  class SimEnv : public Env {
   public:
    SimEnv(Simulation& s, size_t i) : s_(s), i_(i) {}
    uint64_t now_ms() override { return s_.clock_base_ + s_.now_ + s_.skew(i_); }
    uint64_t mono_ms() override { return s_.now_; }
    void schedule(Event ev, uint64_t delay_ms) override {
      s_.push(s_.now_ + delay_ms, Timer{i_, s_.nodes_[i_]->life, std::move(ev)});
    }
    Result<Bytes> sign(const KeyPair& key, ByteView message) override { return sign_fixed(key, message); }

   private:
    Simulation& s_;
    size_t i_;
  };

  class SimWire : public Wire {
   public:
    SimWire(Simulation& s, size_t i) : s_(s), i_(i) {}
    void broadcast(const PeerMsg& msg, std::optional<PeerId> except) override {
      for (size_t j = 0; j < s_.nodes_.size(); ++j)
        if (j != i_ && (!except || *except != j)) s_.send(i_, j, msg);
    }
    void send(PeerId peer, const PeerMsg& msg) override {
      if (peer < s_.nodes_.size()) s_.send(i_, peer, msg);
    }
    void disconnect(PeerId peer) override { ++disconnects[peer]; }
    std::vector<std::string> peer_addrs() override {
      std::vector<std::string> out;
      for (size_t j = 0; j < s_.nodes_.size(); ++j)
        if (j != i_ && s_.nodes_[j]->up && s_.group_[j] == s_.group_[i_])
          out.push_back("n" + std::to_string(j));
      return out;
    }
    void set_hello(const HelloMsg& h) override { hello = h; }
    std::map<PeerId, uint64_t> disconnects;
    HelloMsg hello;  // sent to every peer as the network's keepalive

   private:
    Simulation& s_;
    size_t i_;
  };

  struct SimNode {
    SimNode(Simulation& s, size_t i) : env(s, i), wire(s, i) {}
    std::string dir;
    std::shared_ptr<store::FaultFs> fs;
    SimEnv env;
    SimWire wire;
    std::unique_ptr<Ledger> ledger;
    std::unique_ptr<Pools> pools;
    std::unique_ptr<Node> node;
    std::unique_ptr<ConsensusLoop> loop;
    bool up = false;
    uint64_t life = 0;           // incarnation: timers and deliveries of an earlier one are dropped
    uint64_t cpu_ns = 0;         // thread CPU time spent in this node's loop
    uint64_t busy_until_us = 0;  // charge_cpu: simulated µs until which it is busy
  };

  static uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
  }
  // charge_cpu: the simulated µs now on the node whose loop is running.
  uint64_t local_us() const {
    if (!draining_) return now_ * 1000;
    return drain_start_us_ + (thread_cpu_ns() - drain_cpu0_) / 1000;
  }

  static std::string fs_root() {
    const std::string shm = "/dev/shm";
    std::string base = std::filesystem::exists(shm) ? shm : std::filesystem::temp_directory_path().string();
    return fmt::format("{}/qvl-sim-{}-{}", base, ::getpid(), counter()++);
  }
  static uint64_t& counter() {
    static uint64_t c = 0;
    return c;
  }

  uint64_t skew(size_t i) const { return (i * 7) % 40; }

  void push(uint64_t at, Item item) { queue_.emplace(std::make_pair(at, seq_++), std::move(item)); }

  void send(size_t from, size_t to, const PeerMsg& msg) {
    if (from == byzantine_) return send_byzantine(from, to, msg);
    record_own_vote(from, msg);
    if (std::holds_alternative<EvidenceMsg>(msg) && !result_.evidence_sent_at)
      result_.evidence_sent_at = nodes_[from]->node->state.height;
    if (const auto* pm = std::get_if<ProposalMsg>(&msg);
        pm && draining_ && pm->proposal.block.header.proposer == keys_[from].address())
      proposed_at_us_.try_emplace(pm->proposal.height, input_start_us_);
    transmit(from, to, msg);
  }

  void transmit(size_t from, size_t to, const PeerMsg& msg) {
    if (!nodes_[to]->up || !nodes_[from]->up || group_[from] != group_[to]) return;
    if (rng_.chance(o_.loss_pct)) return;
    const int copies = rng_.chance(o_.dup_pct) ? 2 : 1;
    const uint64_t leaves = o_.charge_cpu ? (local_us() + 999) / 1000 : now_;
    for (int c = 0; c < copies; ++c)
      push(leaves + rng_.below(o_.max_delay_ms + 1), Deliver{from, to, nodes_[to]->life, msg});
  }

  // The byzantine wire: conflicting votes to half of the peers, invalid or
  // far-dated copies of its proposals.
  void send_byzantine(size_t from, size_t to, const PeerMsg& msg) {
    const State& st = nodes_[from]->node->state;
    if (const auto* vm = std::get_if<VoteMsg>(&msg); vm && vm->vote.validator == keys_[from].address()) {
      if (to % 2 == 0 && rng_.chance(o_.equivocate_pct)) {
        Vote other = vm->vote;
        other.block_hash =
            other.block_hash ? std::nullopt : std::optional<Hash>(crypto::sha3(as_bytes("other")));
        other.sig =
            *sign_fixed(keys_[from], types::vote_sign_bytes(st.chain_id, st.genesis_hash, other.vtype,
                                                            other.height, other.round, other.block_hash));
        ++result_.equivocations_sent;
        return transmit(from, to, VoteMsg{other});
      }
    } else if (const auto* pm = std::get_if<ProposalMsg>(&msg);
               pm && pm->proposal.pol_round == -1 &&
               pm->proposal.block.header.proposer == keys_[from].address()) {
      const uint64_t roll = rng_.below(100);
      if (roll < 40) {
        Block b = pm->proposal.block;
        if (roll < 20) {
          b.header.proof = kBadProof;
        } else {
          auto rebuilt =
              nodes_[from]->ledger->build_block(st, b.header.proposer, b.header.timestamp_ms + 3'600'000,
                                                b.txs, b.last_commit, b.evidence, b.late_commits);
          if (rebuilt.ok()) b = std::move(*rebuilt);
        }
        return transmit(from, to, ProposalMsg{signed_proposal(st, keys_[from], pm->proposal.round, -1, b)});
      }
    }
    transmit(from, to, msg);
  }

  void record_own_vote(size_t from, const PeerMsg& msg) {
    const auto* vm = std::get_if<VoteMsg>(&msg);
    if (!vm || vm->vote.validator != keys_[from].address()) return;
    const Vote& v = vm->vote;
    auto key = std::make_tuple(from, v.height, v.round, v.vtype);
    auto [it, fresh] = signed_.emplace(key, v.block_hash);
    if (!fresh && it->second != v.block_hash)
      fail(fmt::format("validator {} signed two different {} votes at {}/{}", from, debug_text(v.vtype),
                       v.height, v.round));
  }

  void boot(size_t i) {
    SimNode& n = *nodes_[i];
    ++n.life;
    if (o_.real_ledger) {
      n.ledger = std::make_unique<ExecLedger>();
      n.pools = std::make_unique<NodePools>();
    } else {
      n.ledger = std::make_unique<FakeLedger>();
      n.pools = std::make_unique<FakePools>();
    }
    store::Store st = *store::Store::open(n.dir + "/data", 5, n.fs);
    auto restored = restore_from_store(*n.ledger, genesis_state_.clone(), st);
    if (!restored.ok()) return fail(fmt::format("node {} cannot restart: {}", i, restored.error().message()));
    auto guard = store::SignGuard::open(n.dir + "/data", n.fs);
    if (!guard.ok())
      return fail(fmt::format("node {} cannot open its guard: {}", i, guard.error().message()));
    NodeOptions opt;
    opt.key = keys_[i];
    opt.guard = std::move(*guard);
    opt.store = std::move(st);
    if (std::getenv("QVL_SIM_LOG"))
      opt.log = [this, i](LogLevel l, const std::string& line) {
        std::fprintf(stderr, "%8llu ms node %zu [%d] r%u %s: %s\n", static_cast<unsigned long long>(now_), i,
                     static_cast<int>(l), nodes_[i]->node ? nodes_[i]->node->round : 0,
                     nodes_[i]->node ? std::string(step_text(nodes_[i]->node->step)).c_str() : "-",
                     line.c_str());
      };
    opt.on_final = [this, i](const Block& b, const Commit& c) { on_final(i, b, c); };
    if (o_.late_checkpoint && i == o_.late_node && !final_.empty()) {
      // The newest height with a snapshot (every fifth) that the network
      // has made final: what an operator would take from a node it trusts.
      for (auto it = final_.rbegin(); it != final_.rend(); ++it)
        if (it->first % 5 == 0) {
          opt.trusted_checkpoint = Checkpoint{it->first, hex::encode(it->second.first)};
          result_.late_checkpoint = it->first;
          break;
        }
    }
    n.node = std::make_unique<Node>(std::move(restored->state), std::move(restored->last_commit), n.env,
                                    n.wire, *n.ledger, *n.pools, std::move(opt));
    n.up = true;
    n.wire.hello = HelloMsg{n.node->state.chain_id, n.node->genesis_hex, n.node->state.height};
    n.node->restore_last_vote();
    n.node->schedule_start();
    n.loop = std::make_unique<ConsensusLoop>(*n.node, now_);
    push(now_, Tick{i, n.life});
  }

  void crash(size_t i) {
    SimNode& n = *nodes_[i];
    if (!n.up) return;
    n.up = false;
    n.loop.reset();
    n.node.reset();
    n.fs->crash();
    ++n.life;
    ++result_.crashes;
  }

  void plan_chaos() {
    uint64_t t = 2000;
    while (t < o_.chaos_ms) {
      const uint64_t what = rng_.below(3);
      if (what == 0 && o_.partitions) {
        std::vector<int> groups(nodes_.size());
        for (size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<int>(rng_.below(2));
        push(t, Partition{groups});
        const uint64_t len = 1000 + rng_.below(5000);
        push(t + len, Heal{});
        last_heal_ = std::max(last_heal_, t + len);
        t += len + rng_.below(3000);
      } else if (what == 1 && o_.crashes) {
        size_t victim = rng_.below(nodes_.size());
        if (victim == byzantine_) victim = 0;
        const uint64_t len = 500 + rng_.below(4000);
        if (victim != o_.late_node) {
          push(t, Crash{victim});
          push(t + len, Restart{victim});
          last_heal_ = std::max(last_heal_, t + len);
        }
        t += len + rng_.below(3000);
      } else {
        t += 1000 + rng_.below(2000);
      }
      last_disruption_ = std::max(last_disruption_, t);
    }
    if (o_.tx_every_ms) push(o_.tx_every_ms, SubmitTx{});
  }

  // charge_cpu: an input for a node still busy waits until it is free.
  template <typename T>
  bool defer_if_busy(size_t i, T& it) {
    if (!o_.charge_cpu || nodes_[i]->busy_until_us <= now_ * 1000) return false;
    push((nodes_[i]->busy_until_us + 999) / 1000, std::move(it));
    return true;
  }

  void dispatch(Item item) {
    std::visit(
        [&](auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, Timer>) {
            SimNode& n = *nodes_[it.node];
            if (!n.up || n.life != it.life) return;
            if (defer_if_busy(it.node, it)) return;
            n.loop->post_timer(std::move(it.ev));
            drain(it.node);
          } else if constexpr (std::is_same_v<T, Deliver>) {
            SimNode& n = *nodes_[it.to];
            if (!n.up || n.life != it.life) return;
            if (defer_if_busy(it.to, it)) return;
            n.loop->post_event(PeerEvent{it.from, std::move(it.msg)});
            drain(it.to);
          } else if constexpr (std::is_same_v<T, Tick>) {
            SimNode& n = *nodes_[it.node];
            if (!n.up || n.life != it.life) return;
            if (defer_if_busy(it.node, it)) return;
            drain(it.node);
            // The network's keepalive: the hello with the node's height.
            if (n.up) n.wire.broadcast(n.wire.hello, std::nullopt);
            push(n.loop ? n.loop->next_tick_ms() : now_ + kTickMs, Tick{it.node, n.life});
          } else if constexpr (std::is_same_v<T, Crash>) {
            crash(it.node);
          } else if constexpr (std::is_same_v<T, Restart>) {
            if (!nodes_[it.node]->up) boot(it.node);
          } else if constexpr (std::is_same_v<T, Partition>) {
            group_ = it.groups;
            ++result_.partitions;
          } else if constexpr (std::is_same_v<T, Heal>) {
            std::fill(group_.begin(), group_.end(), 0);
          } else if constexpr (std::is_same_v<T, SubmitTx>) {
            submit_tx();
            push(now_ + o_.tx_every_ms, SubmitTx{});
          }
        },
        item);
  }

  void submit_tx() {
    const size_t i = rng_.below(nodes_.size());
    SimNode& n = *nodes_[i];
    if (!n.up) return;
    const State& st = n.node->state;
    if (o_.fill_senders) return fill_pool(i);
    if (gen_) {
      Tx tx = gen_->next(st, n.env.now_ms());
      result_.kinds_submitted |= uint32_t{1} << tx.kind.index();
      auto [reply, answer] = Reply::make();
      n.loop->post_event(SubmitEvent{std::move(tx), std::move(reply)});
      return drain(i);
    }
    const size_t from = rng_.below(keys_.size());
    Tx tx = Tx::make(st.chain_id, keys_[from].address(), tx_nonce_++,
                     types::Transfer{keys_[rng_.below(keys_.size())].address(), 1 + rng_.below(1000)},
                     st.content.base_fee, Alg::MlDsa44);
    tx.sig = *sign_fixed(keys_[from], tx.signing_bytes(st.genesis_hash));
    auto [reply, answer] = Reply::make();
    n.loop->post_event(SubmitEvent{std::move(tx), std::move(reply)});
    drain(i);
  }

  // Tops node i's pool up to more than a full block of transfers from the
  // extra actors, each with its next nonce as the node sees it (the first
  // one of a sender without a key on chain carries the key, and nothing
  // follows it until it is final).
  void fill_pool(size_t i) {
    SimNode& n = *nodes_[i];
    const State& st = n.node->state;
    uint64_t bytes = 0;
    const size_t want = 2 * exec::kMaxBlockBytes;
    for (size_t tries = 0; tries < o_.fill_senders && bytes + n.pools->tx_count() * 2600 < want; ++tries) {
      const size_t k = 24 + fill_next_++ % o_.fill_senders;
      const Address& from = world_->actors[k];
      const types::Account* a = st.content.accounts.find(from);
      const size_t pending = n.pools->pending_from(from);
      if (pending >= 8 || (pending > 0 && (!a || !a->key))) continue;
      Tx tx = Tx::make(st.chain_id, from, (a ? a->nonce : 0) + pending,
                       types::Transfer{world_->actors[rng_.below(24)], 1 + rng_.below(1000)},
                       st.content.base_fee, Alg::MlDsa44);
      tx = txgen::sign_as(*world_, st, std::move(tx), k);
      bytes += tx.size();
      auto [reply, answer] = Reply::make();
      n.loop->post_event(SubmitEvent{std::move(tx), std::move(reply)});
    }
    drain(i);
  }

  // Runs node i's loop until nothing is ready at this instant.
  void drain(size_t i) {
    SimNode& n = *nodes_[i];
    draining_ = true;
    drain_start_us_ = std::max(now_ * 1000, n.busy_until_us);
    drain_cpu0_ = thread_cpu_ns();
    struct Done {
      Simulation& s;
      SimNode& n;
      ~Done() {
        const uint64_t cpu = thread_cpu_ns() - s.drain_cpu0_;
        n.cpu_ns += cpu;
        if (s.o_.charge_cpu) n.busy_until_us = s.drain_start_us_ + cpu / 1000;
        s.draining_ = false;
      }
    } done{*this, n};
    while (n.up && n.loop && result_.ok()) {
      input_start_us_ = local_us();
      const ConsensusLoop::Input in = n.loop->run_one(now_);
      if (in == ConsensusLoop::Input::none) break;
      ++result_.inputs;
      trace_.u64(now_).u64(i).u8(static_cast<uint8_t>(in));
      result_.max_round = std::max<uint64_t>(result_.max_round, n.node->round);
      watch_rounds(i);
      if (n.loop->halt_reason()) return fail(fmt::format("node {} halted: {}", i, *n.loop->halt_reason()));
    }
  }

  void on_final(size_t i, const Block& b, const Commit&) {
    const uint64_t h = b.header.height;
    const Hash hash = b.header.hash();
    const Hash root =
        o_.real_ledger ? nodes_[i]->node->state.root() : FakeLedger::root_of(nodes_[i]->node->state);
    auto [it, fresh] = final_.emplace(h, std::make_pair(hash, root));
    if (!fresh && it->second.first != hash)
      return fail(fmt::format("two different blocks final at height {}", h));
    if (!fresh && it->second.second != root) return fail(fmt::format("two state roots after height {}", h));
    if (fresh) {
      trace_.u64(h).hash32(hash);
      result_.evidence_in_blocks += b.evidence.size();
      if (!b.evidence.empty() && !result_.evidence_final_at) result_.evidence_final_at = h;
      result_.txs_final += b.txs.size();
      for (const Tx& tx : b.txs) {
        result_.kinds_final |= uint32_t{1} << tx.kind.index();
        result_.block_bytes_final += tx.size();
        result_.block_bytes[h] += tx.size();
      }
    }
    if (result_.cpu_at_final.size() < nodes_.size()) result_.cpu_at_final.resize(nodes_.size());
    result_.cpu_at_final[i][h] = nodes_[i]->cpu_ns + (draining_ ? thread_cpu_ns() - drain_cpu0_ : 0);
    if (auto p = proposed_at_us_.find(h); o_.charge_cpu && p != proposed_at_us_.end() && i != byzantine_) {
      const uint64_t took = local_us() - p->second;
      auto [e, first] = result_.proposal_to_commit_us.try_emplace(h, took, took);
      e->second.first = std::min(e->second.first, took);
      e->second.second = std::max(e->second.second, took);
    }
    if (now_ >= last_disruption_) first_after_.emplace(i, now_);
    if (i != byzantine_) last_final_ = now_;
    if (now_ >= last_heal_ && i != byzantine_ && !after_heal_.count(i)) {
      const uint64_t rounds = heal_watch_.count(i) ? heal_watch_[i].rounds : 0;
      after_heal_.emplace(i, rounds);
      result_.max_rounds_after_heal = std::max(result_.max_rounds_after_heal, rounds);
      result_.max_ms_after_heal = std::max(result_.max_ms_after_heal, now_ - last_heal_);
    }
    if (i == o_.late_node && now_ >= o_.late_join_ms && result_.late_first_final == 0)
      result_.late_first_final = h;
    if (std::getenv("QVL_SIM_DEBUG"))
      std::fprintf(stderr, "%8llu ms node %zu final %llu round %u\n", static_cast<unsigned long long>(now_),
                   i, static_cast<unsigned long long>(h), nodes_[i]->node->round);
  }

  // The target reached by every honest node, each of them final again
  // since the last disruption (one that was already at the target before it
  // must still show it can finalise).
  bool done() const {
    if (now_ < last_disruption_) return false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (i == byzantine_) continue;
      if (!nodes_[i]->up || nodes_[i]->node->state.height < start_height_ + o_.target_height) return false;
      if (!first_after_.count(i)) return false;
    }
    return true;
  }

  void finish() {
    if (std::getenv("QVL_SIM_DEBUG"))
      for (size_t i = 0; i < nodes_.size(); ++i) {
        const SimNode& n = *nodes_[i];
        if (!n.up) {
          std::fprintf(stderr, "node %zu down\n", i);
          continue;
        }
        std::fprintf(
            stderr, "node %zu height %llu round %u step %s started %d proposals %zu vote sets %zu group %d\n",
            i, static_cast<unsigned long long>(n.node->state.height), n.node->round,
            std::string(step_text(n.node->step)).c_str(), n.node->started, n.node->proposals.size(),
            n.node->votes.size(), group_[i]);
        for (const auto& [k, m] : n.node->votes)
          for (const auto& [a, v] : m)
            std::fprintf(stderr, "   r%u %s from %s for %s\n", k.first,
                         std::string(debug_text(k.second)).c_str(), a.to_hex().substr(0, 8).c_str(),
                         v.block_hash ? short_hex(*v.block_hash).c_str() : "nil");
        for (const auto& [r, mark] : n.node->round_marks) std::fprintf(stderr, "   mark r%u %u\n", r, mark);
      }
    result_.time_ms = now_;
    result_.trace = crypto::sha3(trace_.view());
    uint64_t min_h = UINT64_MAX;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (i == byzantine_) continue;
      const uint64_t h = nodes_[i]->up ? nodes_[i]->node->state.height : 0;
      min_h = std::min(min_h, h);
      if (!result_.ok()) continue;
      if (h < start_height_ + o_.target_height) {
        fail(fmt::format("node {} reached only height {} of {} by {} ms", i, h,
                         start_height_ + o_.target_height, now_));
        continue;
      }
      // Final again soon after the network became whole.
      auto it = first_after_.find(i);
      if (it == first_after_.end() || it->second > last_disruption_ + o_.liveness_bound_ms)
        fail(fmt::format("node {} was not final again within {} ms of the last heal", i,
                         o_.liveness_bound_ms));
    }
    result_.min_height = min_h == UINT64_MAX ? 0 : min_h;
    for (size_t i = 0; i < nodes_.size() && result_.ok(); ++i) {
      if (i == byzantine_) continue;
      auto it = after_heal_.find(i);
      const uint64_t bound = o_.liveness_rounds.value_or(nodes_.size() + 1);
      if (it != after_heal_.end() && it->second > bound)
        fail(fmt::format("node {} needed {} new rounds after the last heal to make a block final (bound {})",
                         i, it->second, bound));
    }
    if (byzantine_) {
      const Address bad = keys_[*byzantine_].address();
      result_.byzantine_removed = true;
      result_.byzantine_slashed = o_.real_ledger;
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (i == byzantine_ || !nodes_[i]->up) continue;
        const State& st = nodes_[i]->node->state;
        if (nodes_[i]->node->in_active_set(bad)) result_.byzantine_removed = false;
        if (o_.real_ledger) {
          const ValidatorInfo* info = st.content.validators.find(bad);
          const bool recorded = std::any_of(st.content.punished.begin(), st.content.punished.end(),
                                            [&](const Punished& p) { return p.validator == bad; });
          if (!info || !info->jailed || info->slashed == 0 || !recorded) result_.byzantine_slashed = false;
        }
      }
      // The evidence must have reached a block and taken effect once the
      // chain went on long enough after an honest node sent it.
      const bool due =
          result_.evidence_sent_at && result_.min_height >= *result_.evidence_sent_at + o_.evidence_heights;
      if (due && result_.ok()) {
        if (!result_.evidence_final_at ||
            *result_.evidence_final_at > *result_.evidence_sent_at + o_.evidence_heights)
          fail(fmt::format("the evidence sent at height {} was in no final block within {} heights",
                           *result_.evidence_sent_at, o_.evidence_heights));
        else if (o_.real_ledger ? !result_.byzantine_slashed : !result_.byzantine_removed)
          fail("an honest node did not punish the equivocator whose evidence is final");
      }
    }
  }

  // Counts, for each honest node, the new rounds it enters after the last
  // heal before it makes a block final.
  void watch_rounds(size_t i) {
    if (now_ < last_heal_ || i == byzantine_ || after_heal_.count(i)) return;
    const Node& n = *nodes_[i]->node;
    auto [it, fresh] = heal_watch_.try_emplace(i, RoundWatch{n.state.height, n.round, 0});
    RoundWatch& w = it->second;
    if (!fresh && w.height == n.state.height && n.round != w.round) ++w.rounds;
    w.height = n.state.height;
    w.round = n.round;
  }

  void fail(std::string why) {
    if (result_.ok()) result_.failure = fmt::format("at {} ms: {}", now_, why);
  }

  Options o_;
  Rng rng_;
  std::unique_ptr<txgen::World> world_;
  std::unique_ptr<txgen::TxGen> gen_;
  std::vector<KeyPair> keys_;
  State genesis_state_;
  std::string base_;
  std::optional<size_t> byzantine_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::vector<int> group_;
  std::map<std::pair<uint64_t, uint64_t>, Item> queue_;
  uint64_t seq_ = 0;
  uint64_t now_ = 0;
  uint64_t clock_base_ = kGenesisTime;  // the wall clock at simulated time 0
  size_t fill_next_ = 0;
  // The loop running now (CPU accounting and charge_cpu).
  bool draining_ = false;
  uint64_t drain_start_us_ = 0;
  uint64_t drain_cpu0_ = 0;
  uint64_t input_start_us_ = 0;
  std::map<uint64_t, uint64_t> proposed_at_us_;  // height -> start of the input that sent its first proposal
  uint64_t last_disruption_ = 0;
  uint64_t last_heal_ = 0;
  uint64_t last_final_ = 0;  // the last block made final on an honest node  // the last heal of a partition
                             // or restart of a crashed node
  struct RoundWatch {
    uint64_t height;
    uint32_t round;
    uint64_t rounds;
  };
  std::map<size_t, RoundWatch> heal_watch_;
  std::map<size_t, uint64_t> after_heal_;  // honest node -> new rounds before its first block after the heal
  uint64_t tx_nonce_ = 0;
  uint64_t start_height_ = 0;
  std::map<std::tuple<size_t, uint64_t, uint32_t, types::VoteType>, std::optional<Hash>> signed_;
  std::map<uint64_t, std::pair<Hash, Hash>> final_;
  std::map<size_t, uint64_t> first_after_;  // node -> its first finalisation after the last disruption
  Enc trace_;
  Outcome result_;
};

}  // namespace qvl::sim
