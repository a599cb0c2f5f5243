// Hash time-locked contracts: the deadline limits, claims before and refunds
// from the deadline on, the lock's effect and the vault's delay.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "exec/htlc.h"
#include "exec_fixture.h"
#include "kinds_fixture.h"

namespace qvl {
namespace {

using testkinds::kT0;
using testkinds::Ledger;

// Covers the life of a hash time-locked contract: locking, the wait a vault imposes, and
// settlement by claim or refund. The tests on a Ledger call the lock, claim and refund rules
// directly, while the HtlcFlow tests send signed transactions through step(), where the coins are
// really paid out. A lock stores the SHA-256 of a 32-byte value made by this helper, and a claim
// must present that value. One deadline t divides the two outcomes, so the times t - 1 and t recur
// throughout.
Hash preimage(uint8_t fill) {
  Hash p;
  p.fill(fill);
  return p;
}
Hash lock_of(const Hash& p) { return crypto::sha256(p); }

TEST(HtlcLock, RefusalsAndTheDeadlineLimitsBothIncluded) {
  Ledger l;
  const Address a = l.account(1, 1000);
  const Address b = l.account(2);
  const Hash h = lock_of(preimage(7));
  // Ten minutes and thirty days in milliseconds: 10 x 60,000 and 30 x 86,400,000.
  constexpr uint64_t kMin = 600'000, kMax = 2'592'000'000;
  struct Row {
    types::HtlcLock lock;
    // Null means that the lock is accepted.
    const char* text;
  } rows[] = {
      {{b, 0, h, kT0 + kMin}, "zero lock"},
      {{a, 5, h, kT0 + kMin}, "lock to self"},
      {{b, 5, h, kT0 + kMin - 1}, "timeout must be at least 10 minutes after the block time"},
      {{b, 5, h, 0}, "timeout must be at least 10 minutes after the block time"},
      {{b, 5, h, kT0 + kMin}, nullptr},
      {{b, 5, h, kT0 + kMax}, nullptr},
      {{b, 5, h, kT0 + kMax + 1}, "timeout must be at most 30 days after the block time"},
      {{b, 5, h, UINT64_MAX}, "timeout must be at most 30 days after the block time"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lock.timeout_ms);
    if (r.text) {
      EXPECT_EQ(l.refusal(r.lock, a), r.text);
    } else {
      EXPECT_EQ(l.refusal(r.lock, a), std::nullopt);
    }
  }
}

TEST(HtlcLock, OpensAContractWithTheNextIdAndTakesTheCoins) {
  Ledger l;
  const Address a = l.account(1, 1000);
  const Address b = l.account(2);
  const Hash h = lock_of(preimage(7));
  auto out = l.run(types::HtlcLock{b, 300, h, kT0 + 600'000}, a);
  ASSERT_TRUE(out.ok());
  // own_need reports the amount locked, 300, which is also what leaves the balance: 1000 becomes
  // 700.
  EXPECT_EQ(out.own_need, 300u);
  EXPECT_EQ(l.acct_of(a).balance, 700u);
  EXPECT_EQ(l.s.content.last_htlc_id, 1u);
  // The contract records the block time and, as its height, the one after the state's current
  // height.
  EXPECT_EQ(l.s.content.htlcs.at(1), (Htlc{a, b, 300, h, kT0 + 600'000, kT0, l.s.height + 1}));
  // Settled contracts leave their ids used: the next one is 2.
  l.s.content.htlcs.erase(1);
  // The erased contract's 300 units are handed to the recipient by hand, as a claim would do. With
  // the map empty again, the id 2 below can only come from the last_htlc_id counter, not from the
  // highest open contract.
  l.acct(b).balance += 300;
  ASSERT_TRUE(l.run(types::HtlcLock{b, 1, h, kT0 + 600'000}, a).ok());
  EXPECT_TRUE(l.s.content.htlcs.contains(2));
  EXPECT_EQ(l.s.content.last_htlc_id, 2u);
}

TEST(HtlcLock, OverTheVaultLimitWaitsWithoutAContract) {
  Ledger l;
  const Address a = l.account(1, 3'000'000);
  const Address b = l.account(2);
  l.vault(a, 1'000'000, 3'600'000);
  const Hash h = lock_of(preimage(7));
  // One unit over the vault's limit. The coins leave the balance at once, but no contract opens
  // and no contract id is used while the action waits.
  ASSERT_TRUE(l.run(types::HtlcLock{b, 1'000'001, h, kT0 + 600'000}, a).ok());
  EXPECT_TRUE(l.s.content.htlcs.empty());
  EXPECT_EQ(l.s.content.last_htlc_id, 0u);
  EXPECT_EQ(l.acct_of(a).balance, 3'000'000u - 1'000'001);
  EXPECT_EQ(std::get<pending::HtlcLock>(l.s.content.pending.at(1).action),
            (pending::HtlcLock{b, 1'000'001, h, kT0 + 600'000}));
  // Carried out later, the contract keeps the stored deadline.
  const auto held = std::get<pending::HtlcLock>(l.s.content.pending.at(1).action);
  l.s.content.pending.erase(1);
  // The hour's delay is longer than the ten-minute timeout, so the contract opens with its
  // deadline already past and can only be refunded.
  exec::create_htlc(l.s, a, held, kT0 + 3'600'000);
  EXPECT_EQ(l.s.content.htlcs.at(1).timeout_ms, kT0 + 600'000);
  EXPECT_EQ(l.s.content.htlcs.at(1).created_ms, kT0 + 3'600'000);
  // The coins went from balance to pending entry to contract, and the supply must still add up.
  EXPECT_TRUE(l.s.check_invariant().ok());
}

TEST(HtlcClaimRefund, ClaimUntilTheDeadlineRefundFromIt) {
  Ledger l;
  const Address a = l.account(1, 1000);
  const Address b = l.account(2);
  const Address third = l.account(3);
  const uint64_t t = kT0 + 600'000;
  ASSERT_TRUE(l.run(types::HtlcLock{b, 300, lock_of(preimage(7)), t}, a).ok());

  EXPECT_EQ(l.refusal(types::HtlcClaim{2, preimage(7)}, b), "no open HTLC 2");
  EXPECT_EQ(l.refusal(types::HtlcRefund{2}, a), "no open HTLC 2");
  // One millisecond before the deadline is the last moment for a claim; at t the claim is refused
  // and the refund opens, so at no time are both possible.
  EXPECT_EQ(l.refusal(types::HtlcClaim{1, preimage(8)}, b, t - 1), "preimage does not match HTLC 1's hash");
  EXPECT_EQ(l.refusal(types::HtlcClaim{1, preimage(7)}, b, t - 1), std::nullopt);
  EXPECT_EQ(l.refusal(types::HtlcClaim{1, preimage(7)}, third, t - 1), std::nullopt);  // anyone may claim
  EXPECT_EQ(l.refusal(types::HtlcClaim{1, preimage(7)}, b, t),
            "HTLC 1 expired at " + std::to_string(t) + " ms; it can only be refunded");
  // Even with a wrong preimage the answer is the expiry, so the deadline is tested before the
  // hash.
  EXPECT_EQ(l.refusal(types::HtlcClaim{1, preimage(8)}, b, t),
            "HTLC 1 expired at " + std::to_string(t) + " ms; it can only be refunded");
  EXPECT_EQ(l.refusal(types::HtlcRefund{1}, a, t - 1),
            "HTLC 1 cannot be refunded before " + std::to_string(t) + " ms");
  EXPECT_EQ(l.refusal(types::HtlcRefund{1}, a, t), std::nullopt);
  EXPECT_EQ(l.refusal(types::HtlcRefund{1}, third, t), std::nullopt);

  // The kind step leaves everything to the frame's settlement.
  const Hash before = l.s.root();
  EXPECT_TRUE(l.run(types::HtlcClaim{1, preimage(7)}, b, t - 1).ok());
  EXPECT_TRUE(l.run(types::HtlcRefund{1}, a, t).ok());
  EXPECT_EQ(l.s.root(), before);
}

TEST(LateBlockTime, ALockAtTheLastMillisecond) {
  constexpr uint64_t kEnd = UINT64_MAX;
  Ledger l;
  const Address a = l.account(1, 3'000'000);
  const Address b = l.account(2);
  const Hash h = lock_of(preimage(7));
  // Both limits are held at the maximum, so only the maximum itself passes.
  EXPECT_EQ(l.refusal(types::HtlcLock{b, 5, h, kEnd - 1}, a, kEnd),
            "timeout must be at least 10 minutes after the block time");
  ASSERT_TRUE(l.run(types::HtlcLock{b, 5, h, kEnd}, a, kEnd).ok());
  EXPECT_EQ(l.s.content.htlcs.at(1).timeout_ms, kEnd);
  // It can never be claimed (now is never below the deadline) but is refundable.
  EXPECT_EQ(l.refusal(types::HtlcRefund{1}, a, kEnd), std::nullopt);
  l.vault(a, 1'000'000, 3'600'000);
  ASSERT_TRUE(l.run(types::HtlcLock{b, 1'000'001, h, kEnd}, a, kEnd).ok());
  // The execution time is capped in the same way: kEnd plus the hour's delay would wrap round to a
  // small number and make the action due at once.
  EXPECT_EQ(l.s.content.pending.at(1).execute_at_ms, kEnd);
}

// Through the check and the frame with signed transactions.
TEST(HtlcFlow, AFreshRecipientClaimsAndPaysTheFeeFromTheCoins) {
  using namespace exectest;
  State s = first_state();
  const uint64_t now = kT0 + 1000;
  const uint64_t t = now + 600'000;
  const Hash h = lock_of(preimage(9));
  // The lock creates the recipient's account (and pays for it).
  const types::Tx lock = signed_tx(s, 0, types::HtlcLock{who(kFresh0), 5'000'000, h, t});
  EXPECT_EQ(exec::surcharge(s, lock), 100'000u);
  ASSERT_EQ(message(step(s, lock, now)), "ok");
  // The recipient now has an account with balance 0 and no key, so the claim below must attach its
  // public key and cannot pay from its own funds.
  EXPECT_EQ(s.content.accounts.at(who(kFresh0)).balance, 0u);
  EXPECT_EQ(s.content.htlcs.at(1).created_ms, now);

  EXPECT_EQ(message(run(s, kFresh0, types::HtlcClaim{1, preimage(9)}, t)),
            "HTLC 1 expired at " + std::to_string(t) + " ms; it can only be refunded");
  const types::Tx claim = signed_tx(s, kFresh0, types::HtlcClaim{1, preimage(9)});
  // The claimed coins count towards the fee, without which a balance of 0 would be refused.
  EXPECT_EQ(exec::htlc_credit(s, claim), 5'000'000u);
  const uint64_t fee = fee_of(s, claim);
  // The last valid millisecond. The recipient ends with the contract's amount less the fee.
  ASSERT_EQ(message(step(s, claim, t - 1)), "ok");
  EXPECT_TRUE(s.content.htlcs.empty());
  EXPECT_EQ(s.content.accounts.at(who(kFresh0)).balance, 5'000'000u - fee);
}

TEST(HtlcFlow, AThirdPartyClaimPaysTheRecipientAndARefundTheSender) {
  using namespace exectest;
  State s = first_state();
  const uint64_t now = kT0 + 1000;
  const uint64_t t = now + 2'592'000'000;
  ASSERT_EQ(message(run(s, 0, types::HtlcLock{who(1), 700, lock_of(preimage(1)), t}, now)), "ok");
  ASSERT_EQ(message(run(s, 0, types::HtlcLock{who(1), 800, lock_of(preimage(2)), t}, now)), "ok");
  // One millisecond past thirty days, counted from this block's time rather than from genesis.
  EXPECT_EQ(message(run(s, 0, types::HtlcLock{who(1), 1, lock_of(preimage(2)), now + 2'592'000'001}, now)),
            "timeout must be at most 30 days after the block time");

  // Read after the locks, so the differences below come from the claim alone.
  const uint64_t recipient = s.content.accounts.at(who(1)).balance;
  const uint64_t third = s.content.accounts.at(who(2)).balance;
  const types::Tx claim = signed_tx(s, 2, types::HtlcClaim{1, preimage(1)});
  EXPECT_EQ(exec::htlc_credit(s, claim), 0u);  // the beneficiary is not the sender
  const uint64_t fee = fee_of(s, claim);
  ASSERT_EQ(message(step(s, claim, t - 1)), "ok");
  // Key 1 receives all 700 units, as the fee falls on key 2, who sent the claim.
  EXPECT_EQ(s.content.accounts.at(who(1)).balance, recipient + 700);
  EXPECT_EQ(s.content.accounts.at(who(2)).balance, third - fee);

  EXPECT_EQ(message(run(s, 2, types::HtlcRefund{2}, t - 1)),
            "HTLC 2 cannot be refunded before " + std::to_string(t) + " ms");
  // Key 2 pays for the refund too, so key 0 gains exactly the 800 units it locked.
  const uint64_t sender = s.content.accounts.at(who(0)).balance;
  ASSERT_EQ(message(run(s, 2, types::HtlcRefund{2}, t)), "ok");
  EXPECT_EQ(s.content.accounts.at(who(0)).balance, sender + 800);
  // A settled contract is removed, so a second refund finds nothing and cannot pay twice.
  EXPECT_EQ(message(run(s, 2, types::HtlcRefund{2}, t)), "no open HTLC 2");
}

}  // namespace
}  // namespace qvl
