// Model-based test: the pool and a plain reference model, written straight
// from the rules with linear scans and no indexes, receive the same seeded
// random operations (admissions of good and bad transactions, candidate
// lists, blocks built from the candidates, time and height jumps, balance
// changes); after every step their answers and contents must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/verify.h"
#include "exec/check_tx.h"
#include "exec/tx_gen.h"
#include "mempool/mempool.h"
#include "mempool/pool_fixture.h"

namespace qvl::mempool {
namespace {

using namespace pooltest;

// What admission worked out for a transaction, kept as it was then. Later sums, evictions and
// prunes reuse these figures, so a changed base fee does not alter the cost of an entry already
// queued.
struct ModelEntry {
  types::Tx tx;
  Hash hash{};
  uint64_t size = 0;
  u128 cost = 0, amount = 0, rate = 0;
  uint64_t arrival = 0, height = 0;
  Address payer() const { return tx.sponsor ? *tx.sponsor : tx.from; }
};

// Walks its queues in ascending address order, as std::map gives them. The tie-breaks in admit and
// candidates and the order in which prune hands out balances all rest on that.
class Model {
 public:
  Model(uint64_t max_txs, uint64_t max_bytes) : max_txs_(max_txs), max_bytes_(max_bytes) {}

  // Each queue holds consecutive nonces in order, and no sender keeps an empty queue: prune calls
  // front() on every one.
  std::map<Address, std::vector<ModelEntry>> queues;

  size_t count() const {
    size_t n = 0;
    for (const auto& [a, q] : queues) n += q.size();
    return n;
  }
  uint64_t bytes() const {
    uint64_t n = 0;
    for (const auto& [a, q] : queues)
      for (const auto& e : q) n += e.size;
    return n;
  }
  // A sponsored entry counts against two accounts, its cost against the sponsor and its amount
  // against the sender. Without a sponsor both tests match the sender, which then carries the sum.
  u128 committed(const Address& a) const {
    u128 t = 0;
    for (const auto& [s, q] : queues)
      for (const auto& e : q) {
        if (e.payer() == a) t += e.cost;
        if (s == a) t += e.amount;
      }
    return t;
  }

  // The test compares messages as well as verdicts, so the order of the checks is part of the
  // rules: a transaction that breaks several gets the message of the first.
  std::string admit(const State& st, const types::Tx& tx, uint64_t now) {
    const Hash hash = tx.hash(st.genesis_hash);
    for (const auto& [s, q] : queues)
      for (const auto& e : q)
        if (e.hash == hash) return "already in mempool";
    if (tx.version != 1) return "transaction version " + std::to_string(tx.version) + " is not accepted";
    const uint64_t size = tx.size();
    if (size > 32768) return "transaction too large: " + std::to_string(size) + " bytes (limit 32768)";
    if (tx.chain_id != st.chain_id) return "wrong chain id";
    const types::Account* acct = st.content.accounts.find(tx.from);
    const uint64_t nonce = acct ? acct->nonce : 0;
    // The contains() guard keeps operator[] from creating an empty queue for a sender whose
    // transaction may yet be refused.
    const uint64_t queued = queues.contains(tx.from) ? queues[tx.from].size() : 0;
    // With an account nonce of 3 and two entries queued, only nonce 5 passes. An absent account
    // starts at 0.
    if (tx.nonce != nonce + queued)
      return "nonce " + std::to_string(tx.nonce) + " not accepted: the next nonce for this account is " +
             std::to_string(nonce + queued) + " (" + std::to_string(queued) + " queued)";
    if (queued > 15) return "this account already has 16 transactions waiting";
    if (tx.max_fee_per_byte < st.content.base_fee)
      return "max_fee_per_byte " + std::to_string(tx.max_fee_per_byte) + " is below the base fee " +
             std::to_string(st.content.base_fee);
    ModelEntry e{tx, hash, size, 0, 0, 0, now, st.height};
    // Widened to 128 bits before multiplying, so that the product cannot wrap. The fee is reckoned
    // at the current base fee, not at the sender's maximum.
    e.cost = u128{st.content.base_fee} * size + tx.tip + exec::surcharge(st, tx);
    if (const auto* t = std::get_if<types::Transfer>(&tx.kind)) e.amount = t->amount;
    // Tip per byte in millionths, rounded down: a tip of 5 on 4000 bytes gives 1250, where a plain
    // division would give 0 and tie with no tip at all.
    e.rate = u128{tx.tip} * 1'000'000 / size;
    if (std::string f = funds(st, e, now, [&](const Address& a) { return committed(a); }); !f.empty())
      return f;
    // Only the head of a queue is next on the ledger and can take the full check. One queued
    // behind others gets the signature and sponsor rules here, and prune runs the full check if it
    // becomes the head.
    if (tx.nonce == nonce) {
      if (auto r = exec::check_tx(st, tx, now); !r.ok()) return r.error().message();
    } else {
      if (auto r = exec::verify_account_sig(st, tx.from, tx.alg, tx.pubkey, tx.signing_bytes(st.genesis_hash),
                                            tx.sig);
          !r.ok())
        return r.error().message();
      if (tx.sponsor) {
        const types::Account* sp = st.content.accounts.find(*tx.sponsor);
        if (*tx.sponsor == tx.from) return "sponsor must be a different account";
        if (!sp || !sp->key) return "sponsor account has no key on-chain";
        if (!crypto::verify(sp->key->alg, sp->key->pubkey, tx.sponsor_sign_bytes(st.genesis_hash),
                            tx.sponsor_sig))
          return "bad sponsor signature";
      } else if (!tx.sponsor_sig.empty()) {
        return "sponsor signature without a sponsor";
      }
    }
    // Each pass evicts one entry, and passes repeat until the newcomer fits both limits, since one
    // small victim may not free enough bytes.
    while (count() >= max_txs_ || bytes() + size > max_bytes_) {
      std::optional<Address> victim;
      for (const auto& [s, q] : queues) {
        // Evicting the sender's own tail would leave a gap before the nonce just accepted. For the
        // same reason other queues lose only their last entry.
        if (s == tx.from || q.empty()) continue;
        if (!victim || q.back().rate < queues[*victim].back().rate) victim = s;
      }
      // An equal rate does not displace a waiting entry. There is also no victim when nobody but
      // this sender has anything queued.
      if (!victim || queues[*victim].back().rate >= e.rate)
        return "mempool full: a higher tip is needed to replace what is waiting";
      queues[*victim].pop_back();
      if (queues[*victim].empty()) queues.erase(*victim);
    }
    queues[tx.from].push_back(e);
    return "ok";
  }

  std::vector<Hash> candidates() const {
    std::vector<const std::vector<ModelEntry>*> qs;
    for (const auto& [a, q] : queues) qs.push_back(&q);
    // One cursor per queue, shared by both phases: phase 2 resumes where phase 1 stopped, and a
    // sender's entries come out in nonce order.
    std::vector<size_t> next(qs.size(), 0);
    std::vector<Hash> out;
    uint64_t taken = 0;
    for (;;) {  // phase 1: the oldest head, lowest sender on a tie
      std::optional<size_t> best;
      for (size_t i = 0; i < qs.size(); ++i)
        if (next[i] < qs[i]->size() &&
            (!best || (*qs[i])[next[i]].arrival < (*qs[*best])[next[*best]].arrival))
          best = i;
      // Stops at the first head that does not fit instead of trying a smaller one: with 98,000
      // bytes taken, an oldest head of 4,000 ends the phase even if another of 1,000 waits.
      if (!best || taken + (*qs[*best])[next[*best]].size > 100'000) break;
      taken += (*qs[*best])[next[*best]].size;
      out.push_back((*qs[*best])[next[*best]++].hash);
    }
    for (;;) {  // phase 2: highest rate, then earliest, then lowest sender
      std::optional<size_t> best;
      for (size_t i = 0; i < qs.size(); ++i) {
        if (next[i] >= qs[i]->size()) continue;
        if (!best) {
          best = i;
          continue;
        }
        const ModelEntry& a = (*qs[i])[next[i]];
        const ModelEntry& b = (*qs[*best])[next[*best]];
        // Only heads compete, so a high-rate entry waits behind a cheaper one of the same sender.
        // No byte limit applies here, so every queued entry ends up in the list.
        if (a.rate > b.rate || (a.rate == b.rate && a.arrival < b.arrival)) best = i;
      }
      if (!best) break;
      out.push_back((*qs[*best])[next[*best]++].hash);
    }
    return out;
  }

  // Rebuilds the queues from nothing, charging each kept entry to `fresh` as it goes, so lower
  // addresses claim a shared sponsor's balance first. A break drops the entry and all behind it,
  // whose nonces could no longer follow on.
  void prune(const State& st, uint64_t now) {
    std::map<Address, u128> fresh;
    std::map<Address, std::vector<ModelEntry>> kept;
    for (auto& [s, q] : queues) {
      const types::Account* acct = st.content.accounts.find(s);
      const uint64_t start = acct ? acct->nonce : 0;
      // True when the old head's nonce has been used on the ledger. The entry now first may have
      // been admitted behind others, without the full check, so it is checked below.
      const bool advanced = q.front().tx.nonce < start;
      uint64_t expected = start;
      for (const ModelEntry& e : q) {
        if (e.tx.nonce < start) continue;
        // The limit is inclusive: an entry that arrived at 1,000 stays at 1,800,999 and goes at
        // 1,801,000. The sum is taken in 128 bits and capped, so a late arrival time cannot wrap
        // round to an early expiry.
        if (std::min<u128>(u128{e.arrival} + 1'800'000, UINT64_MAX) <= now) break;
        if (e.tx.nonce != expected) break;
        // Admitted at height 10, an entry survives up to height 909 and goes at 910.
        if (u128{e.height} + 900 <= st.height) break;
        if (e.tx.nonce == start && advanced && !exec::check_tx(st, e.tx, now).ok()) break;
        if (!funds(st, e, now, [&](const Address& a) {
               return fresh.contains(a) ? fresh[a] : u128{0};
             }).empty())
          break;
        fresh[e.payer()] += e.cost;
        fresh[s] += e.amount;
        kept[s].push_back(e);
        ++expected;
      }
    }
    queues = std::move(kept);
  }

 private:
  // Returns an empty string when the money suffices. The caller supplies what is already
  // committed: everything queued for admit, only what has been kept so far for prune. The entry
  // itself must not be in that figure yet.
  template <typename F>
  static std::string funds(const State& st, const ModelEntry& e, uint64_t now, F committed) {
    const auto spend = [&](const Address& a) -> u128 {
      const types::Account* x = st.content.accounts.find(a);
      return x ? x->spendable(now) : 0;
    };
    // With a real sponsor, fee and amount are tested against separate balances. A sender naming
    // itself falls through to the joint test, as committed() would charge both to the one account.
    if (e.tx.sponsor && *e.tx.sponsor != e.tx.from) {
      if (committed(*e.tx.sponsor) + e.cost > spend(*e.tx.sponsor))
        return "sponsor balance does not cover the fees it has already agreed to";
      if (committed(e.tx.from) + e.amount > spend(e.tx.from))
        return "balance does not cover this and the transactions already queued";
      return "";
    }
    if (committed(e.tx.from) + e.cost + e.amount > spend(e.tx.from) + exec::htlc_credit(st, e.tx))
      return "balance does not cover this and the transactions already queued";
    return "";
  }

  uint64_t max_txs_, max_bytes_;
};

// The pool's contents as the model holds them, entry by entry.
void expect_same(const Mempool& pool, const Model& model, const std::vector<Address>& people, int step) {
  ASSERT_TRUE(pool.check_invariants().ok()) << "step " << step << ": " << text(pool.check_invariants());
  ASSERT_EQ(pool.size(), model.count()) << "step " << step;
  ASSERT_EQ(pool.bytes(), model.bytes()) << "step " << step;
  // Walking the model's queues is enough: the totals already agree, so once each of these matches
  // in length the pool has no room for a queue the model lacks.
  for (const auto& [s, q] : model.queues) {
    const auto* mine = pool.queue(s);
    ASSERT_NE(mine, nullptr) << "step " << step;
    ASSERT_EQ(mine->size(), q.size()) << "step " << step;
    for (size_t i = 0; i < q.size(); ++i) {
      EXPECT_EQ((*mine)[i].hash(), q[i].hash) << "step " << step;
      EXPECT_EQ((*mine)[i].arrival_ms, q[i].arrival) << "step " << step;
    }
  }
  for (const Address& a : people) EXPECT_EQ(pool.committed(a), model.committed(a)) << "step " << step;
}

TEST(PoolModel, AgreesWithTheReferenceUnderRandomOperations) {
  constexpr size_t kPeople = 8;  // keys 0..7; 10 and 11 appear as strangers
  State s = exectest::first_state();
  for (size_t k = 0; k < kPeople; k += 2) set_key(s, k, k);  // half already keyed
  for (size_t k = 0; k < kPeople; ++k) set_balance(s, k, 200'000'000 + 5'000'000 * k);
  std::vector<Address> people;
  for (size_t k = 0; k < 12; ++k) people.push_back(who(k));

  const uint64_t p = transfer(s, 1, 0).size();
  // Eight senders with up to 16 entries each can far exceed 60, so the random run can reach the
  // shared limits and exercise eviction.
  Mempool pool(Limits{60, 48 * p});
  Model model(60, 48 * p);
  txgen::Rng rng(20'261'216);
  uint64_t now = kNow;
  // Repeated values make equal rates common, and admissions do not move the clock, so the
  // tie-breaks get used.
  const uint64_t tips[] = {0, 0, 5, 5, 50, 500, 5000};

  for (int step = 0; step < 900; ++step) {
    const uint64_t op = rng.below(100);
    if (op < 80) {
      // An admission: mostly the next nonce, sometimes a gap, a repeat, a
      // spoiled signature, a sponsor, a stranger, an unaffordable amount.
      const size_t k = rng.chance(5) ? exectest::kFresh0 : rng.below(kPeople);
      const types::Account* a = s.content.accounts.find(who(k));
      const auto* q = pool.queue(who(k));
      uint64_t nonce = (a ? a->nonce : 0) + (q ? q->size() : 0);
      if (rng.chance(8)) nonce += rng.below(3) + 1;
      if (rng.chance(4) && nonce > 0) nonce -= 1;
      std::optional<size_t> sponsor;
      if (rng.chance(15)) sponsor = rng.below(kPeople);
      // The large amount fits a starting balance once but not twice: 300,000,000 exceeds even the
      // highest, 235,000,000.
      const uint64_t amount = rng.chance(5) ? 150'000'000 : 1 + rng.below(2'000'000);
      types::Tx tx = transfer(s, k, nonce, amount, tips[rng.below(7)], sponsor, (k + 1) % kPeople);
      if (rng.chance(5)) tx.sig[rng.below(tx.sig.size())] ^= 1;
      if (rng.chance(3)) tx.max_fee_per_byte = 1;
      const std::string want = model.admit(s, tx, now);
      EXPECT_EQ(text(pool.admit(s, tx, now)), want) << "step " << step;
      if (rng.chance(5)) {
        EXPECT_EQ(text(pool.admit(s, tx, now)), model.admit(s, tx, now)) << "step " << step;
      }
    } else if (op < 88) {
      std::vector<Hash> got;
      for (const TxRef& t : pool.candidates()) got.push_back(t->hash);
      ASSERT_EQ(got, model.candidates()) << "step " << step;
    } else if (op < 94) {
      // A block: the builder takes candidates that still pass, up to a few.
      const std::vector<TxRef> list = pool.candidates();
      const size_t room = rng.below(8);
      size_t taken = 0;
      for (const TxRef& t : list) {
        if (taken == room) break;
        // Execution changes the state that the next check sees, so several consecutive nonces of
        // one sender can enter the same block.
        if (exec::check_tx(s, t->tx, now).ok() && exec::execute_tx(s, t->tx, who(0), now).ok()) ++taken;
      }
      // These jumps match the height and age limits in prune exactly, so the boundaries themselves
      // are hit.
      s.height += rng.chance(5) ? 900 : 1;
      now += rng.chance(10) ? 1'800'000 : 1000 + rng.below(5000);
      if (rng.chance(20)) set_balance(s, rng.below(kPeople), rng.below(100'000'000));
      pool.prune(s, now);
      model.prune(s, now);
    } else {
      now += rng.below(3000);
    }
    expect_same(pool, model, people, step);
    // A fatal assertion inside expect_same returns only from that helper; without this the loop
    // would run on with diverged pools.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qvl::mempool
