// The record layer on sample records: forms, presences, messages, readers.
#include <gtest/gtest.h>

#include "sample.h"

namespace {

using namespace qvl;
using sample::Tx;

const std::string kId = "0a0b0c0d";

TEST(Record, WritesCompactInDeclarationOrderAndReadsBack) {
  Tx tx;
  tx.chain_id = "test";
  tx.from.bytes = {10, 11, 12, 13};
  tx.nonce = 7;
  tx.kind = sample::Bond{250000000};
  tx.sig = {0xde, 0xad};
  std::string text = json::to_text(tx);
  EXPECT_EQ(text,
            R"({"version":1,"chain_id":"test","from":"0a0b0c0d","nonce":7,"kind":{"type":"bond","amount":250000000},)"
            R"("alg":"ml-dsa44","pubkey":"","sig":"dead","sponsor":null})");
  auto back = json::from_text<Tx>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, tx);
}

}  // namespace
