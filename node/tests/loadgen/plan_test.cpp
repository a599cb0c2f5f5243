// The load generator's pure parts: the funding tree, the grouping of
// refusals, the figures, and the reading of a block answer.
#include <gtest/gtest.h>

#include <set>

#include "crypto/keypair.h"
#include "json/json.h"
#include "loadgen/plan.h"
#include "types/tx.h"

namespace qvl::loadgen {
namespace {

// Every account is paid by exactly one funder, whose index is lower (or the
// funding key), no funder pays more than the pool queues for one sender, and
// the amounts cover everything forwarded plus its fees.
TEST(FundingTree, EveryAccountIsPaidOnceAndEveryFunderCanPay) {
  // Two different values, so an amount that mixes up what an account keeps and what it adds per
  // payment comes out wrong.
  constexpr uint64_t own = 1000, reserve = 7;
  // The sizes sit at the edges of the levels: level 0 holds 16 accounts and level 1 holds 16 * 16
  // = 256, so 272 accounts fill two levels and the 273rd opens a third.
  for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{272}, size_t{273}, size_t{1000}}) {
    SCOPED_TRACE(n);
    std::vector<int> paid(n, 0);
    // Checks one funder's list against funder_of and level_of, and tallies who was paid. An empty
    // f stands for the funding key.
    auto count = [&](std::optional<size_t> f) {
      const std::vector<size_t> kids = funded_by(f, n);
      EXPECT_LE(kids.size(), kFanOut);
      for (size_t k : kids) {
        // Guards the index into paid below; a failure here leaves the lambda, not the whole test.
        ASSERT_LT(k, n);
        ++paid[k];
        EXPECT_EQ(funder_of(k), f);
        if (f) {
          EXPECT_LT(*f, k);
          EXPECT_EQ(level_of(k), level_of(*f) + 1);
        } else {
          EXPECT_EQ(level_of(k), 0u);
        }
      }
    };
    // The funding key and then each account take one turn as funder, so a tally of 0 means nobody
    // pays that account and 2 means it is paid twice.
    count(std::nullopt);
    for (size_t k = 0; k < n; ++k) count(k);
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(paid[k], 1) << "account " << k;

    const auto amounts = funding_amounts(n, own, reserve);
    ASSERT_TRUE(amounts.ok());
    for (size_t k = 0; k < n; ++k) {
      uint64_t forwarded = 0;
      // The reserve is added once per payment, not once per funder. With 17 accounts, account 0
      // pays account 16 its 1000 and so needs 1000 + 1000 + 7 = 2007.
      for (size_t c : funded_by(k, n)) forwarded += (*amounts)[c] + reserve;
      EXPECT_EQ((*amounts)[k], own + forwarded) << "account " << k;
    }
  }
  EXPECT_EQ(level_of(15), 0u);
  EXPECT_EQ(level_of(16), 1u);
  EXPECT_EQ(level_of(271), 1u);
  EXPECT_EQ(level_of(272), 2u);
}

// UINT64_MAX / 16 is 2^60 - 1, so sixteen shares still fit and the seventeenth overflows. 32 is
// the smallest count that gives account 0 all sixteen children besides its own share.
TEST(FundingTree, AnAmountBeyond64BitsIsRefused) {
  // Account 0 forwards to accounts 16..31: 17 shares of own do not fit.
  auto r = funding_amounts(32, UINT64_MAX / 16, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the funding of account 0 does not fit in 64 bits");
  // With no accounts nothing is added up, so even the largest values pass.
  EXPECT_TRUE(funding_amounts(0, UINT64_MAX, UINT64_MAX).ok());
}

TEST(ReasonKey, GroupsOneRuleWhateverItsNumbers) {
  struct Case {
    long status;
    std::string body, client_error, want;
  };
  for (const Case& c : std::vector<Case>{
           {400, R"x({"error":"nonce 17 not accepted: the next nonce for this account is 12 (3 queued)"})x",
            "", "nonce N not accepted: the next nonce for this account is N (N queued)"},
           {400, R"({"error":"max_fee_per_byte 20 is below the base fee 23"})", "",
            "max_fee_per_byte N is below the base fee N"},
           {429, "too many requests\nfrom 10.0.0.7", "", "too many requests from N.N.N.N"},
           {400, R"({"error":{"code":3}})", "", R"({"error":{"code":N}})"},
           {413, "", "", "HTTP 413"},
           {0, "", "Connection refused", "no answer: Connection refused"},
       }) {
    EXPECT_EQ(reason_key(c.status, c.body, c.client_error), c.want) << c.body;
  }
  // Long answers are cut at 160 characters, which bounds the size of a key.
  EXPECT_EQ(reason_key(400, std::string(500, 'x')).size(), 160u);
}

// Nearest rank picks an element of the sample and does not interpolate. For three values the 50th
// percentile is rank 1.5 rounded up to 2, which is 20, and the 90th is rank 2.7 rounded up to 3,
// which is 30.
TEST(Spread, NearestRankPercentiles) {
  EXPECT_EQ(spread({}).count, 0u);
  const Spread one = spread({42});
  EXPECT_EQ(one.p50, 42u);
  EXPECT_EQ(one.p90, 42u);
  EXPECT_EQ(one.max, 42u);
  std::vector<uint64_t> hundred;
  for (uint64_t v = 100; v >= 1; --v) hundred.push_back(v);  // not sorted
  const Spread s = spread(hundred);
  EXPECT_EQ(s.count, 100u);
  EXPECT_EQ(s.p50, 50u);
  EXPECT_EQ(s.p90, 90u);
  EXPECT_EQ(s.max, 100u);
  const Spread three = spread({30, 10, 20});
  EXPECT_EQ(three.p50, 20u);
  EXPECT_EQ(three.p90, 30u);
}

TEST(FillSummary, FullMeansNoRoomForTheLargestTransaction) {
  const std::vector<BlockSeen> blocks = {
      {1, 300, 997'001, 0}, {2, 300, 997'000, 0}, {3, 10, 20'000, 0}, {4, 380, 1'000'000, 0}};
  const FillSummary f = fill_summary(blocks, 1'000'000, 3'000);
  EXPECT_EQ(f.blocks, 4u);
  EXPECT_EQ(f.full, 2u) << "997,001 leaves no room for 3,000 bytes; 997,000 leaves exactly that";
  EXPECT_EQ(f.min_bytes, 20'000u);
  EXPECT_EQ(f.max_bytes, 1'000'000u);
  // Integer division: 3,014,001 / 4 gives 753,500.
  EXPECT_EQ(f.mean_bytes, (997'001u + 997'000u + 20'000u + 1'000'000u) / 4);
  EXPECT_EQ(fill_summary({}, 1'000'000, 3'000).full, 0u);
}

TEST(BlockAnswer, SizesAndIdsOfItsTransactions) {
  const KeyPair key = *KeyPair::generate(Alg(Alg::MlDsa44));
  const Hash genesis{7};
  std::vector<types::Tx> txs;
  for (uint64_t nonce = 0; nonce < 3; ++nonce) {
    types::Tx tx = types::Tx::make("c", key.address(), nonce, types::Transfer{key.address(), 5}, 10, key.alg);
    // The last argument makes the nonce 0 transaction carry the public key, so the sizes differ
    // and a sum that assumes equal sizes fails.
    txs.push_back(*types::Tx::sign(std::move(tx), key, genesis, nonce == 0));
  }
  std::string body = R"({"block":{"header":{"height":9,"timestamp_ms":1234},"txs":[)";
  for (size_t i = 0; i < txs.size(); ++i) body += (i ? "," : "") + types::write_tx(txs[i]);
  body += R"(]},"hash":"00"})";
  auto got = read_block_answer(body, 9, genesis);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->seen.height, 9u);
  EXPECT_EQ(got->seen.time_ms, 1234u);
  EXPECT_EQ(got->seen.txs, 3u);
  EXPECT_EQ(got->seen.tx_bytes, txs[0].size() + txs[1].size() + txs[2].size());
  EXPECT_GT(txs[0].size(), txs[1].size()) << "the first one carries the key";
  ASSERT_EQ(got->ids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got->ids[i], txs[i].id(genesis));

  // In turn: no JSON, no object, no header, transactions that are not an array, and a transaction
  // lacking its members.
  for (const char* bad : {"", "[]", R"({"block":{"txs":[]}})", R"({"block":{"header":{},"txs":{}}})",
                          R"({"block":{"header":{},"txs":[{"nonce":1}]}})"}) {
    EXPECT_FALSE(read_block_answer(bad, 1, genesis).ok()) << bad;
  }
  // An empty block is a valid answer, and so is a header that gives no height.
  auto empty = read_block_answer(R"({"block":{"header":{"timestamp_ms":5},"txs":[]}})", 2, genesis);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->seen.tx_bytes, 0u);
  EXPECT_EQ(empty->seen.time_ms, 5u);
}

}  // namespace
}  // namespace qvl::loadgen
