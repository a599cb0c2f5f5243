// Transaction check and execution on the 10^6-account synthetic state
// (tests/state/state_gen.h) with the generated actors added to it
// (tests/exec/tx_gen.h).
//
// - One ML-DSA-44 transfer, check_tx + execute_tx, without its signature
//   check (goal: at most 5 us) and with it. Both run on one working copy
//   whose sender's nonce advances, like the transactions of a block.
// - The same for every kind (signatures trusted): each iteration executes
//   the kind's transaction on a fresh clone of a state prepared for it (the
//   clone is outside the timing).
// - A block's working copy: the heap a clone takes after n transfers and
//   the root computation (malloc statistics), against the state's own heap.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tests/exec/tx_gen.h"
#include "../tests/state/state_gen.h"
#include "exec/check_tx.h"
#include "exec/execute_tx.h"

namespace qvl {
namespace {

// Measures check_tx followed by execute_tx, and the heap that states and their clones take.
// world() builds one large state on first use, before the timed loops, and the transfer and
// per-kind benchmarks work on clones of it, so none disturbs another. kind_cases() derives from it
// one prepared state and one signed transaction per kind, which BM_Kind clones again for each
// iteration. Within a run the transaction's nonce has to follow the sender's account, since
// execution advances it.
constexpr size_t kExecAccounts = 1'000'000;

// Bytes in allocated chunks as glibc counts them. The fields of mallinfo2 are size_t, so the count
// does not wrap on a heap of several GiB as mallinfo's int fields would.
size_t heap_in_use() { return mallinfo2().uordblks; }

// The synthetic state with the actors and the setup script, built once.
const txgen::World& world() {
  static const std::unique_ptr<txgen::World> w = [] {
    State base = testgen::make_state(kExecAccounts, true);
    auto p = std::make_unique<txgen::World>(txgen::make_world({.actors = 24, .seed = 11, .base = &base}));
    (void)p->state.root();  // flushed, so that clones start clean
    return p;
  }();
  return *w;
}

// Signs with actor 0's key at the base fee of `s`. The caller supplies the nonce the account will
// have by the time the transaction runs. The result of sign is dereferenced unchecked, so signing
// has to succeed.
types::Tx transfer(const txgen::World& w, const State& s, uint64_t nonce, uint64_t to) {
  types::Tx tx = types::Tx::make(s.chain_id, w.actors[0], nonce, types::Transfer{testgen::addr(to), 1000},
                                 s.content.base_fee, Alg::MlDsa44);
  return *types::Tx::sign(std::move(tx), w.keys[0], s.genesis_hash, false);
}

void BM_TransferWithoutSignature(benchmark::State& st) {
  const txgen::World& w = world();
  State s = w.state.clone();
  const uint64_t now = w.now + 1000;
  // Signed once, for the first nonce. The loop then changes recipient and nonce, so the signature
  // no longer covers the content and only Signatures::trusted lets it pass.
  types::Tx tx = transfer(w, s, s.content.accounts.at(w.actors[0]).nonce, 0);
  uint64_t i = 0;
  for (auto _ : st) {
    std::get<types::Transfer>(tx.kind).to = testgen::addr(i++ % kExecAccounts);
    Status r = exec::check_tx(s, tx, now, exec::Signatures::trusted);
    if (r.ok()) r = exec::execute_tx(s, tx, w.actors[1], now);
    if (!r.ok()) st.SkipWithError(r.error().message().c_str());
    // execute_tx has advanced the sender's nonce in `s`; without this step the next iteration
    // would present a used one.
    ++tx.nonce;
  }
}
BENCHMARK(BM_TransferWithoutSignature);

void BM_TransferWithSignature(benchmark::State& st) {
  const txgen::World& w = world();
  State s = w.state.clone();
  const uint64_t now = w.now + 1000;
  const uint64_t n0 = s.content.accounts.at(w.actors[0]).nonce;
  std::vector<types::Tx> txs;
  // Signing stays outside the timing. Nonces run from n0 to n0 + 499, so the transactions pass
  // only in this order.
  for (uint64_t i = 0; i < 500; ++i) txs.push_back(transfer(w, s, n0 + i, i));
  size_t i = 0;
  for (auto _ : st) {
    Status r = exec::check_tx(s, txs[i], now);
    if (r.ok()) r = exec::execute_tx(s, txs[i], w.actors[1], now);
    if (!r.ok()) st.SkipWithError(r.error().message().c_str());
    ++i;
  }
}
// The count must not exceed the 500 transactions signed above: the loop indexes them without a
// bounds check.
BENCHMARK(BM_TransferWithSignature)->Iterations(500);

// ---- one transaction of each kind

struct KindCase {
  std::string name;
  // State after the preparation steps, root computed, on which `tx` passes check_tx at time `now`.
  // It is only cloned, so each iteration finds the nonce unused.
  State prepared;
  types::Tx tx;
  uint64_t now;
};

// The order of the add calls is the benchmark's argument: 0 is "transfer", 1 is "bond".
const std::vector<KindCase>& kind_cases() {
  static const std::vector<KindCase> cases = [] {
    txgen::World w = world();
    const auto& A = w.actors;
    const uint64_t now = w.now + 3 * txgen::kDay;
    std::vector<KindCase> out;
    // Runs `pre` (untimed) on a copy, then signs the measured transaction.
    auto add = [&](std::string name, size_t k, types::TxKind kind,
                   std::vector<std::pair<size_t, types::TxKind>> pre = {}) {
      // A clone per case keeps one case's preparation out of the next.
      State s = w.state.clone();
      for (auto& [pk, pkind] : pre) {
        // Built against `s` as the earlier steps left it, so several steps by one actor get
        // successive nonces.
        const types::Tx t = txgen::make_tx(w, s, pk, pkind);
        Status r = exec::check_tx(s, t, now);
        if (r.ok()) r = exec::execute_tx(s, t, A[0], now);
        if (!r.ok()) fault(name + " preparation: " + r.error().message());
      }
      (void)s.root();
      types::Tx tx = txgen::make_tx(w, s, k, std::move(kind));
      // Checks the signature too, once and untimed, which is why BM_Kind can run with trusted
      // signatures.
      Status r = exec::check_tx(s, tx, now);
      if (!r.ok()) fault(name + ": " + r.error().message());
      out.push_back(KindCase{std::move(name), std::move(s), std::move(tx), now});
    };
    uint64_t own_transfer = 0;
    // Finds the id of a pending transfer of actor 12; with several, the last one visited wins, and
    // with none the id stays 0.
    for (auto [id, p] : w.state.content.pending)
      if (p.account == A[12] && std::holds_alternative<pending::Transfer>(p.action)) own_transfer = id;
    Hash pre{};
    pre[0] = 42;
    // The claim case reveals `pre`, whose SHA-256 is this lock.
    const Hash lock = crypto::sha256(pre);
    const types::AccountKey new_key{Alg::MlDsa44, w.keys[20].public_key};
    types::Safety vault;
    vault.vault_limit = 10'000'000;
    vault.vault_delay_ms = 3'600'000;
    add("transfer", 0, types::Transfer{A[1], 1000});
    add("bond", 4, types::Bond{1'000'000});
    add("unbond", 4, types::Unbond{1000});
    add("set_safety", 2, types::SetSafety{vault});
    add("cancel_pending", 12, types::CancelPending{A[12], own_transfer});
    add("propose_recovery", 16, types::ProposeRecovery{A[13], new_key});
    // Actor 16 first proposes the same key, so the hash that actor 17 approves matches an open
    // proposal.
    add("approve_recovery", 17, types::ApproveRecovery{A[13], new_key.hash()},
        {{16, types::ProposeRecovery{A[13], new_key}}});
    add("cancel_recovery", 13, types::CancelRecovery{A[13]}, {{16, types::ProposeRecovery{A[13], new_key}}});
    add("claim_inheritance", 5, types::ClaimInheritance{A[11]});
    add("heartbeat", 0, types::Heartbeat{});
    add("issue_asset", 0, types::IssueAsset{{"Bench", "BNC", 2, ""}, {true, true}, 0});
    add("mint", 6, types::Mint{w.gold, A[9], 100});
    add("asset_transfer", 9, types::AssetTransfer{w.gold, A[10], 100});
    add("burn", 9, types::Burn{w.gold, 100});
    add("set_frozen", 6, types::SetFrozen{w.gold, A[10], true});
    add("clawback", 6, types::Clawback{w.gold, A[9], 100});
    add("update_asset", 6, types::UpdateAsset{w.gold, "https://x.example", false, false, std::nullopt});
    add("delegate", 0, types::Delegate{A[4], 1'000'000});
    add("undelegate", 6, types::Undelegate{A[0], 1000});
    add("claim_rewards", 6, types::ClaimRewards{A[0]});
    add("set_commission", 4, types::SetCommission{500});
    add("htlc_lock", 0, types::HtlcLock{A[1], 1000, lock, now + 3'600'000});
    // The preparatory lock takes the next id: if last_htlc_id is 5, the claim names 6. Actor 10
    // claims because the lock pays to it.
    add("htlc_claim", 10, types::HtlcClaim{w.state.content.last_htlc_id + 1, pre},
        {{9, types::HtlcLock{A[10], 1000, lock, now + 3'600'000}}});
    add("htlc_refund", 10, types::HtlcRefund{w.htlc_refundable});
    add("register_name", 0, types::RegisterName{"benchname"});
    add("release_name", 4, types::ReleaseName{});
    return out;
  }();
  return cases;
}

void BM_Kind(benchmark::State& st) {
  const KindCase& c = kind_cases()[static_cast<size_t>(st.range(0))];
  st.SetLabel(c.name);
  const types::Tx& tx = c.tx;
  for (auto _ : st) {
    st.PauseTiming();
    State s = c.prepared.clone();
    st.ResumeTiming();
    Status r = exec::check_tx(s, tx, c.now, exec::Signatures::trusted);
    if (r.ok()) r = exec::execute_tx(s, tx, c.prepared.content.active.front().address, c.now);
    if (!r.ok()) st.SkipWithError((c.name + ": " + r.error().message()).c_str());
    // Moving the state into an inner scope destroys it while the timer is paused; otherwise
    // freeing the clone would count as execution time.
    st.PauseTiming();
    { State gone = std::move(s); }
    st.ResumeTiming();
  }
}
// DenseRange includes both ends, hence the - 1. kind_cases() needs at least kTxKindCount entries,
// as the index is not checked.
BENCHMARK(BM_Kind)->DenseRange(0, static_cast<int>(types::kTxKindCount) - 1);

// ---- a block's working copy

void BM_WorkingCopyMemory(benchmark::State& st) {
  const txgen::World& w = world();
  const uint64_t n = static_cast<uint64_t>(st.range(0));
  const uint64_t now = w.now + 1000;
  const uint64_t n0 = w.state.content.accounts.at(w.actors[0]).nonce;
  types::Tx tx = transfer(w, w.state, n0, 0);
  double bytes = 0;
  for (auto _ : st) {
    // Taken before the clone, so the figure covers the clone itself, the transfers and the root;
    // with n = 0 it is the clone and root alone.
    const size_t before = heap_in_use();
    State s = w.state.clone();
    tx.nonce = n0;
    for (uint64_t i = 0; i < n; ++i) {
      // 7919 shares no factor with 1,000,000, so up to 10,000 transfers reach distinct, scattered
      // accounts: i = 127 gives 1,005,713, which wraps to 5,713.
      std::get<types::Transfer>(tx.kind).to = testgen::addr((i * 7919) % kExecAccounts);
      Status r = exec::check_tx(s, tx, now, exec::Signatures::trusted);
      if (r.ok()) r = exec::execute_tx(s, tx, w.actors[1], now);
      if (!r.ok()) st.SkipWithError(r.error().message().c_str());
      ++tx.nonce;
    }
    benchmark::DoNotOptimize(s.root());
    // Read while `s` is still alive, as its destructor would give the memory back.
    bytes = static_cast<double>(heap_in_use() - before);
  }
  st.counters["copy_kib"] = bytes / 1024.0;
  // The clone's fixed cost is spread over the n transfers, so small n gives a high figure; n = 0
  // reports the total instead of dividing by zero.
  st.counters["per_tx_b"] = n ? bytes / static_cast<double>(n) : bytes;
}
BENCHMARK(BM_WorkingCopyMemory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Builds a state of its own instead of using world(), so the difference is that state's heap
// without the actors. The starting figure is read once, before the loop, which suits the single
// iteration.
void BM_StateHeap(benchmark::State& st) {
  const size_t before = heap_in_use();
  double bytes = 0;
  for (auto _ : st) {
    State s = testgen::make_state(kExecAccounts, true);
    (void)s.root();
    bytes = static_cast<double>(heap_in_use() - before);
  }
  st.counters["state_mib"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_StateHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvl
