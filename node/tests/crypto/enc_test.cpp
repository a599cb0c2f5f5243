// The canonical encoder: every field form with its bytes, as one table.
#include "crypto/enc.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "crypto/tags.h"
#include "support/fixtures.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl {
namespace {

using testkit::addr;

// An address encodes as 33 bytes, a leading byte and 32 more, so 66 hex digits. The leading bytes
// 01, 02 and 10 differ, and they alone decide the sorted order that the set case below expects.
const std::string kA01 = "01" + std::string(64, 'a');  // addr(1, 0xaa)
const std::string kA02 = "02" + std::string(64, '0');  // addr(2, 0x00)
const std::string kA10 = "10" + std::string(64, '5');  // addr(16, 0x55)

// Integers are written high byte first, and signed ones in two's complement, so -1 is eight ff
// bytes. Strings, byte fields and lists start with a u32 length or count, optional fields with a
// flag byte. An absent value is 00 alone, which keeps it distinct from a present zero.
TEST(Enc, EveryFieldFormAppendsItsBytes) {
  Hash h;
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  const std::string hh = hex::encode(h);
  const Address a = addr(1, 0xaa), b = addr(2, 0x00), c = addr(16, 0x55);
  struct Case {
    const char* form;
    std::function<void(Enc&)> append;
    std::string bytes;
  } cases[] = {
      {"u8 0", [](Enc& e) { e.u8(0); }, "00"},
      {"u8 255", [](Enc& e) { e.u8(255); }, "ff"},
      {"bool false", [](Enc& e) { e.boolean(false); }, "00"},
      {"bool true", [](Enc& e) { e.boolean(true); }, "01"},
      {"u32", [](Enc& e) { e.u32(0x01020304); }, "01020304"},
      {"u64 1", [](Enc& e) { e.u64(1); }, "0000000000000001"},
      {"u64 max", [](Enc& e) { e.u64(~uint64_t{0}); }, "ffffffffffffffff"},
      {"i64 -1", [](Enc& e) { e.i64(-1); }, "ffffffffffffffff"},
      {"i64 min", [](Enc& e) { e.i64(INT64_MIN); }, "8000000000000000"},
      {"i64 2", [](Enc& e) { e.i64(2); }, "0000000000000002"},
      {"u128", [](Enc& e) { e.u128((u128{0x0102030405060708} << 64) | 0x090a0b0c0d0e0f10); },
       "0102030405060708090a0b0c0d0e0f10"},
      {"u128 1", [](Enc& e) { e.u128(1); }, "00000000000000000000000000000001"},
      {"hash32", [&](Enc& e) { e.hash32(h); }, hh},
      {"addr", [&](Enc& e) { e.addr(a); }, kA01},
      {"str empty", [](Enc& e) { e.str(""); }, "00000000"},
      {"str utf-8", [](Enc& e) { e.str("h\xc3\xa9"); }, "0000000368c3a9"},
      {"bytes empty", [](Enc& e) { e.bytes({}); }, "00000000"},
      {"bytes",
       [](Enc& e) {
         e.bytes(Bytes{0xde, 0xad});
       },
       "00000002dead"},
      {"opt_hash32 absent", [](Enc& e) { e.opt_hash32(std::nullopt); }, "00"},
      {"opt_hash32 zero", [](Enc& e) { e.opt_hash32(Hash{}); }, "01" + std::string(64, '0')},
      {"opt_hash32", [&](Enc& e) { e.opt_hash32(h); }, "01" + hh},
      {"opt_u64 absent", [](Enc& e) { e.opt_u64(std::nullopt); }, "00"},
      {"opt_u64 zero", [](Enc& e) { e.opt_u64(0); }, "010000000000000000"},
      {"opt_u64", [](Enc& e) { e.opt_u64(258); }, "010000000000000102"},
      {"opt_addr absent", [](Enc& e) { e.opt_addr(std::nullopt); }, "00"},
      {"opt_addr zero", [](Enc& e) { e.opt_addr(Address{}); }, "01" + std::string(66, '0')},
      {"opt_addr", [&](Enc& e) { e.opt_addr(c); }, "01" + kA10},
      {"addrs empty list", [](Enc& e) { e.addrs(std::vector<Address>{}); }, "00000000"},
      {"addrs empty set", [](Enc& e) { e.addrs(std::set<Address>{}); }, "00000000"},
      {"addrs set ascending",
       [&](Enc& e) {
         // Given out of order on purpose: a std::set iterates in ascending order, so the same
         // members give the same bytes however they were inserted.
         e.addrs(std::set<Address>{c, a, b});
       },
       "00000003" + kA01 + kA02 + kA10},
      {"addrs list in order with duplicates",
       [&](Enc& e) {
         // A vector keeps the caller's order, and the repeated address is both written and
         // counted.
         e.addrs(std::vector<Address>{c, a, c});
       },
       "00000003" + kA10 + kA01 + kA10},
  };
  for (const auto& k : cases) {
    Enc e;
    k.append(e);
    EXPECT_EQ(hex::encode(e.finish()), k.bytes) << k.form;
    // Each form runs again after a tag, to show that its bytes do not depend on what precedes
    // them. The tag's own bytes, the ASCII of "QVL-VOTE", carry no length prefix.
    Enc tagged(tags::kVote);
    k.append(tagged);
    EXPECT_EQ(hex::encode(tagged.finish()), "51564c2d564f5445" + k.bytes) << k.form << " after a tag";
  }
}

TEST(Enc, ChainAppendsInFieldOrderAfterARawTag) {
  // Each append returns the encoder, so the order of the calls is the order of the bytes.
  auto bytes = Enc(tags::kTx).u8(1).str("ab").opt_u64(std::nullopt).u32(7).finish();
  EXPECT_EQ(hex::encode(bytes),
            "51564c2d5458"
            "01"
            "000000026162"
            "00"
            "00000007");
  EXPECT_EQ(Enc(tags::kKeyCheck).size(), 15u);
}

// A length or count that does not fit the u32 before it is a caller's fault,
// never a silently cut length. Neither call reads the bytes or addresses:
// the check comes first.
TEST(Enc, LengthsOf2To32OrMoreAreAnInternalFault) {
  const uint8_t byte = 0;
  // Cut to 32 bits, this length would be written as 0.
  EXPECT_THROW(Enc().bytes(ByteView(&byte, size_t{1} << 32)), InternalFault);
  // A range whose size() claims 2^32 while begin and end are both null. A walk over it would find
  // no elements, so the fault can only come from the check on size().
  struct HugeRange {
    const Address* begin() const { return nullptr; }
    const Address* end() const { return nullptr; }
    size_t size() const { return size_t{1} << 32; }
  };
  EXPECT_THROW(Enc().addrs(HugeRange{}), InternalFault);
  EXPECT_NO_THROW(Enc().bytes(ByteView(&byte, 1)));
}

// The tags are part of the encoded bytes, so a changed letter would change everything built on
// that tag. The texts are therefore spelled out here as well.
TEST(Enc, DomainTagsHaveTheirListedTextAndLength) {
  struct Case {
    std::string_view tag, text;
    size_t bytes;
  } cases[] = {
      {tags::kTx, "QVL-TX", 6},
      {tags::kSponsor, "QVL-SPONSOR", 11},
      {tags::kTxId, "QVL-TXID", 8},
      {tags::kTxWitness, "QVL-TXW", 7},
      {tags::kVote, "QVL-VOTE", 8},
      {tags::kEvidence, "QVL-EVID", 8},
      {tags::kProposal, "QVL-PROP", 8},
      {tags::kCommit, "QVL-COMMIT", 10},
      {tags::kValset, "QVL-VALSET", 10},
      {tags::kHeader, "QVL-HDR-v2", 10},
      {tags::kKeyCheck, "QVL-KEYCHECK-v1", 15},
      {tags::kSmtKey, "QVL-SMT-KEY", 11},
      {tags::kState, "QVL-STATE", 9},
      {tags::kSectionGlobals, "QVL-S-GLOBALS", 13},
      {tags::kSectionValset, "QVL-S-VALSET", 12},
      {tags::kSectionSigning, "QVL-S-SIGNING", 13},
      {tags::kSectionFaults, "QVL-S-FAULTS", 12},
      {tags::kGenesis, "QVL-GENESIS", 11},
      {tags::kShuffle, "QVL-SHUFFLE", 11},
      {tags::kBody, "QVL-BODY2", 9},
      {tags::kRelease, "QVL-RELEASE", 11},
      {tags::kCheckpoint, "QVL-CHECKPOINT", 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tag, c.text);
    // The size equals the bare text length, 6 for "QVL-TX", which shows that no length is written
    // before a tag.
    EXPECT_EQ(Enc(c.tag).size(), c.bytes) << c.text;
  }
}

// A minimal record: a const enc member that appends its fields in order and returns the encoder is
// enough to satisfy Encode. An int has no such member and is refused at compile time.
struct Pair {
  uint32_t x;
  Address who;
  Enc& enc(Enc& e) const { return e.u32(x).addr(who); }
};
static_assert(Encode<Pair>);
static_assert(!Encode<int>);

TEST(Enc, RecordsAppendThemselvesWithoutATag) {
  Pair p{5, addr(2, 0x00)};
  // Each record is 4 + 33 bytes, with nothing between the two to separate them.
  EXPECT_EQ(hex::encode(Enc().put(p).put(p).finish()), "00000005" + kA02 + "00000005" + kA02);
}

TEST(Enc, FinishHandsOutTheBufferItself) {
  Enc e(tags::kHeader, 1000);
  for (int i = 0; i < 100; ++i) e.u64(i);
  // Taken after the last append, because a growing buffer may move. From here on, both the move
  // and finish() must hand over this same memory without a copy.
  const uint8_t* data = e.view().data();
  Enc moved = std::move(e);
  EXPECT_EQ(moved.view().data(), data);
  Bytes out = moved.finish();
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.size(), 10u + 800u);
  // After finish() the encoder holds nothing, not even its tag.
  EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
}  // namespace qvl
