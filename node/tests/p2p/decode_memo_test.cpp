// The memo of decoded gossip: the same bytes give the same message, a copy
// of a transaction passed on is dropped, and nothing else is remembered.
#include "p2p/decode_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"

namespace qvl::p2p {
namespace {

using testkit::addr;
using testkit::bytes_of;

std::string payload_of(const Msg& m) { return std::string(encode(m).json()); }

Msg tx_msg(uint64_t nonce) {
  types::Tx tx = types::Tx::make("quorveler-test", addr(0x01, 0x11), nonce,
                                 types::Transfer{addr(0x02, 0x22), 1000}, 2, Alg(Alg::MlDsa44));
  tx.sig = bytes_of(2420, static_cast<uint8_t>(nonce));
  return Msg::Tx{std::move(tx)};
}

Msg proposal_msg(uint64_t height) {
  types::Proposal p;
  p.height = height;
  p.block.header.height = height;
  p.block.header.proposer = addr(0x01, 0x33);
  p.block.txs.push_back(std::get<Msg::Tx>(tx_msg(1).body).tx);
  p.sig = bytes_of(2420, 7);
  return Msg::Proposal{std::move(p)};
}

TEST(DecodeMemo, SameBytesSameMessageAndPassedCopiesDropped) {
  DecodeMemo memo;
  const Msg tx = tx_msg(1);
  const std::string bytes = payload_of(tx);

  auto first = memo.decode(bytes);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->msg && first->passed);
  EXPECT_EQ(encode(*first->msg), encode(tx));
  EXPECT_EQ(memo.misses(), 1u);

  // A copy before the worker has passed the first: the same message, with
  // the same flag.
  auto copy = memo.decode(bytes);
  ASSERT_TRUE(copy.ok() && copy->msg);
  EXPECT_EQ(encode(*copy->msg), encode(tx));
  EXPECT_EQ(copy->passed, first->passed);
  EXPECT_EQ(memo.hits(), 1u);

  // Passed on: later copies of those bytes give nothing.
  first->passed->store(true);
  auto dropped = memo.decode(bytes);
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->msg);
  EXPECT_EQ(memo.dropped(), 1u);

  // Another transaction, and the same one written differently (members in
  // another order), are decoded on their own and keep their own flags.
  auto other = memo.decode(payload_of(tx_msg(2)));
  ASSERT_TRUE(other.ok() && other->msg && other->passed);
  EXPECT_NE(other->passed, first->passed);
  const json::Value v = *json::parse(bytes);
  json::Value reordered = json::Value::object();
  reordered.add("tx", *v.find("tx"));
  reordered.add("msg", *v.find("msg"));
  auto respelled = memo.decode(json::to_text(reordered));
  ASSERT_TRUE(respelled.ok() && respelled->msg);
  EXPECT_EQ(encode(*respelled->msg), encode(tx));
  EXPECT_EQ(memo.misses(), 2u);  // the reordered text has no tag first: not remembered
}

TEST(DecodeMemo, ProposalsRememberedOtherKindsAndRefusalsNot) {
  DecodeMemo memo;
  const std::string proposal = payload_of(proposal_msg(5));
  for (int i = 0; i < 3; ++i) {
    auto p = memo.decode(proposal);
    ASSERT_TRUE(p.ok() && p->msg);
    EXPECT_FALSE(p->passed);
    EXPECT_EQ(encode(*p->msg), encode(proposal_msg(5)));
  }
  EXPECT_EQ(memo.misses(), 1u);
  EXPECT_EQ(memo.hits(), 2u);
  // Proposals are found by their length: another one of the same length is
  // told apart by its bytes, and copies of both are found.
  const std::string next = payload_of(proposal_msg(6));
  ASSERT_EQ(next.size(), proposal.size());
  for (const std::string* p : {&next, &proposal, &next}) {
    auto got = memo.decode(*p);
    ASSERT_TRUE(got.ok() && got->msg);
    EXPECT_EQ(std::string(encode(*got->msg).json()), *p);
  }
  EXPECT_EQ(memo.misses(), 2u);
  EXPECT_EQ(memo.hits(), 4u);

  const std::string get_blocks = payload_of(Msg::GetBlocks{3});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(memo.decode(get_blocks).ok());
  EXPECT_EQ(memo.misses(), 2u);
  EXPECT_EQ(memo.hits(), 4u);

  // A refused frame is refused as decode refuses it, every time.
  std::string bad = payload_of(tx_msg(3));
  bad.insert(bad.size() - 1, ",");
  const auto plain = decode(bad);
  ASSERT_FALSE(plain.ok());
  for (int i = 0; i < 2; ++i) {
    auto r = memo.decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), plain.error().message());
  }
}

TEST(DecodeMemo, BoundedByEntriesAndBytes) {
  // Two transactions at most: the third pushes the first out.
  DecodeMemo memo(DecodeMemo::Limits{2, 1 << 20}, DecodeMemo::Limits{1, 1 << 20});
  std::vector<std::string> txs;
  for (uint64_t n = 1; n <= 3; ++n) txs.push_back(payload_of(tx_msg(n)));
  for (const std::string& t : txs) ASSERT_TRUE(memo.decode(t).ok());
  ASSERT_TRUE(memo.decode(txs[2]).ok());
  ASSERT_TRUE(memo.decode(txs[1]).ok());
  EXPECT_EQ(memo.hits(), 2u);
  ASSERT_TRUE(memo.decode(txs[0]).ok());
  EXPECT_EQ(memo.misses(), 4u);

  // A frame larger than a kind's byte budget is decoded and not kept.
  DecodeMemo tiny(DecodeMemo::Limits{8, 100}, DecodeMemo::Limits{1, 100});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tiny.decode(txs[0]).ok());
  EXPECT_EQ(tiny.hits() + tiny.misses(), 0u);
}

}  // namespace
}  // namespace qvl::p2p
