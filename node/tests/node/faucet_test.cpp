// The faucet: its refusals and limits, judged on the node's heights and its
// monotonic clock (the fixture's), and the payout transaction it builds.
#include <gtest/gtest.h>

#include "fixture.h"
#include "util/hex.h"

namespace qvl::nodetest {
namespace {

constexpr uint64_t kPayout = 1000 * 100'000'000ULL;

struct FaucetNode {
  FaucetNode() {
    f.node->faucet = std::make_pair(faucet_key, kPayout);
    f.env.mono = 10'000'000;
  }
  // The faucet's answer to a request for `a`.
  Answer ask(const Address& a) {
    auto [reply, answer] = Reply::make();
    f.node->handle(FaucetEvent{a, std::move(reply)});
    return answer.get();
  }
  // The payouts waiting in the pool, by nonce.
  std::map<uint64_t, Tx> payouts() const {
    std::map<uint64_t, Tx> out;
    for (const auto& [id, tx] : f.pools.txs)
      if (tx.from == faucet_key.address()) out.emplace(tx.nonce, tx);
    return out;
  }

  NodeFixture f{4, std::nullopt};
  KeyPair faucet_key = key_of(100);
};

// A fresh address to fund.
Address fresh(uint64_t n) { return key_of(1000 + n).address(); }

TEST(Faucet, ANodeWithoutAFaucetSaysSo) {
  NodeFixture f(4, std::nullopt);
  auto [reply, answer] = Reply::make();
  f.node->handle(FaucetEvent{fresh(0), std::move(reply)});
  const Answer a = answer.get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "this node has no faucet");
}

// A payout is a transfer of the configured amount, signed by the faucet,
// admitted to the pool and broadcast; the answer is its transaction id.
TEST(Faucet, PaysWithATransferAndAnswersItsId) {
  FaucetNode n;
  const Address to = fresh(1);
  const Answer a = n.ask(to);
  ASSERT_TRUE(a.ok()) << a.error().message();
  const auto payouts = n.payouts();
  ASSERT_EQ(payouts.size(), 1u);
  const Tx& tx = payouts.begin()->second;
  EXPECT_EQ(*a, hex::encode(tx.id(n.f.st().genesis_hash)));
  EXPECT_EQ(a->size(), 64u);
  const auto& t = std::get<types::Transfer>(tx.kind);
  EXPECT_EQ(t.to, to);
  EXPECT_EQ(t.amount, kPayout);
  EXPECT_EQ(tx.max_fee_per_byte, 2 * n.f.st().content.base_fee);
  EXPECT_EQ(tx.tip, 0u);
  EXPECT_EQ(tx.chain_id, n.f.st().chain_id);
  // The faucet account does not exist yet: its key travels with the payout.
  EXPECT_EQ(tx.pubkey, n.faucet_key.public_key);
  const auto broadcast = n.f.wire.of<TxMsg>();
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(broadcast[0].tx, tx);
}

// Nonces count the faucet's payouts still waiting in the pool; the key is
// carried only while the account has none on chain.
TEST(Faucet, NoncesCountWaitingPayoutsAndTheKeyTravelsOnlyWhileUnknown) {
  FaucetNode n;
  types::Account acc;
  acc.balance = 1'000'000 * kPayout;
  acc.nonce = 3;
  acc.key = types::AccountKey{n.faucet_key.alg, n.faucet_key.public_key};
  n.f.node->state.content.accounts.insert(n.faucet_key.address(), acc);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(n.ask(fresh(10 + i)).ok());
  const auto payouts = n.payouts();
  ASSERT_EQ(payouts.size(), 3u);
  EXPECT_EQ(payouts.begin()->first, 3u);
  EXPECT_EQ(payouts.rbegin()->first, 5u) << "with two payouts waiting, the next nonce is the account's + 2";
  for (const auto& [nonce, tx] : payouts) EXPECT_TRUE(tx.pubkey.empty()) << nonce;
}

// An address is funded once per 1,000 heights: paid at height 500, refused
// up to height 1499, paid again at 1500.
TEST(Faucet, AnAddressWaitsAThousandHeights) {
  FaucetNode n;
  const Address to = fresh(2);
  n.f.node->state.height = 500;
  ASSERT_TRUE(n.ask(to).ok());
  struct Row {
    uint64_t height;
    bool paid;
  };
  for (const Row& row : {Row{500, false}, Row{1499, false}, Row{1500, true}}) {
    SCOPED_TRACE(row.height);
    n.f.pools.txs.clear();  // the earlier payouts were in a block
    n.f.node->state.height = row.height;
    const Answer a = n.ask(to);
    EXPECT_EQ(a.ok(), row.paid);
    if (!row.paid) {
      EXPECT_EQ(a.error().message(), "this address was funded recently; try again later");
    }
  }
}

// 120 payouts an hour: the 121st is refused while the oldest is 3,600 s old
// or younger, and paid once it is older.
TEST(Faucet, AtMost120PayoutsAnHour) {
  FaucetNode n;
  const uint64_t first = n.f.env.mono;
  for (uint64_t i = 0; i < 120; ++i) {
    n.f.env.mono = first + i * 1000;
    ASSERT_TRUE(n.ask(fresh(100 + i)).ok()) << i;
  }
  struct Row {
    uint64_t mono;
    bool paid;
  };
  const Row rows[] = {{first + 200'000, false}, {first + 3'600'000, false}, {first + 3'600'001, true}};
  uint64_t k = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mono - first);
    n.f.env.mono = row.mono;
    const Answer a = n.ask(fresh(500 + k++));
    EXPECT_EQ(a.ok(), row.paid);
    if (!row.paid) {
      EXPECT_EQ(a.error().message(), "the faucet has reached its hourly limit; try again later");
    }
  }
}

// Validators and delegators of any validator, a jailed one included, are
// never funded.
TEST(Faucet, RefusesValidatorsAndDelegators) {
  FaucetNode n;
  const Address delegator = fresh(3);
  const Address jailed = n.f.keys[2].address();
  ValidatorInfo v = *n.f.st().content.validators.find(jailed);
  v.jailed = true;
  v.delegators.insert(delegator, Delegation{1000, 0, 1});
  n.f.node->state.content.validators.insert(jailed, v);
  for (const Address& a : {n.f.keys[0].address(), delegator}) {
    const Answer r = n.ask(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().message(),
        "the faucet does not fund validators or delegators: testnet validators receive an allotment instead");
  }
  EXPECT_TRUE(n.payouts().empty());
}

// A payout the pool refuses is answered with the refusal and counts against
// no limit: the same address is judged afresh next time.
TEST(Faucet, APoolRefusalRecordsNothing) {
  FaucetNode n;
  const Address to = fresh(4);
  n.f.pools.refuse_all = "insufficient balance for the payout";
  const Answer a = n.ask(to);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "insufficient balance for the payout");
  EXPECT_TRUE(n.f.node->faucet_recent.empty());
  EXPECT_TRUE(n.f.node->faucet_payouts.empty());
  EXPECT_TRUE(n.f.wire.of<TxMsg>().empty());
  n.f.pools.refuse_all.reset();
  EXPECT_TRUE(n.ask(to).ok());
}

}  // namespace
}  // namespace qvl::nodetest
