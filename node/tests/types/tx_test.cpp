// Tx: signing bytes, sponsor bytes, id, witness hash and size.
#include <gtest/gtest.h>

#include <string>

#include "crypto/hash.h"
#include "samples.h"
#include "types/tx.h"

namespace {

using namespace samples;

// Pins the bytes a transaction is signed over and the values derived from them, by rebuilding the
// expected result from its parts. The signing bytes come first: the sponsor bytes, the id and the
// size build on them, and the witness hash builds on the id. Some tests spell out the layout in
// hex or count its bytes, others change one field of a base transaction and watch which digest
// moves. Keys and signatures are filler bytes, as nothing is verified here.
const Hash kGenesis = hash_of(0x0e);
const Hash kOtherGenesis = hash_of(0x0f);

// The tag goes in front raw, with no length or terminator, so "QVL-TXID" adds exactly 8 bytes to
// the hash input.
Bytes cat(std::string_view tag, ByteView rest) {
  Bytes out(tag.begin(), tag.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The transfer of the figures with ML-DSA-44-sized key and signatures.
Tx with_pubkey(Tx tx) {
  tx.pubkey = filled_bytes(1312, 0x01);
  return tx;
}
Tx with_sig(Tx tx) {
  tx.sig = filled_bytes(2420, 0x02);
  return tx;
}
Tx with_sponsor(Tx tx) {
  tx.sponsor = kA3;
  tx.sponsor_sig = filled_bytes(2420, 0x03);
  return tx;
}

// The size is the signing bytes plus both signatures, each behind a 4-byte length: 166 + 8 = 174
// unsigned, 1511 + 8 + 2420 + 2420 = 6359 with everything set.
TEST(Tx, SizeFiguresOfAnMlDsa44Transfer) {
  const Tx plain = sample_transfer();
  struct Case {
    Tx tx;
    size_t signing, size;
  } cases[] = {
      {plain, 166, 174},
      {with_sig(plain), 166, 2594},
      {with_sig(with_pubkey(plain)), 1478, 3906},
      {with_sponsor(with_sig(plain)), 199, 5047},
      {with_sponsor(with_sig(with_pubkey(plain))), 1511, 6359},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tx.signing_bytes(kGenesis).size(), c.signing);
    EXPECT_EQ(c.tx.signing_size(), c.signing);
    EXPECT_EQ(c.tx.size(), c.size);
    // A stray sponsor signature without a sponsor is measured all the same.
    Tx stray = c.tx;
    // In the sponsored rows this also takes 33 address bytes off the signing bytes, so the
    // expected size comes from the stray's own bytes and not from the table.
    stray.sponsor.reset();
    stray.sponsor_sig = {9, 9};
    EXPECT_EQ(stray.size(), stray.signing_bytes(kGenesis).size() + 8 + stray.sig.size() + 2);
  }
}

TEST(Tx, SigningBytesFollowTheLayout) {
  Tx tx = sample_transfer();
  tx.tip = 3;
  // u32(42) is the length of the encoded kind after it: index byte 1, address 33, amount 8. The
  // closing 01 is the algorithm id.
  const std::string head = hex::encode(as_bytes("QVL-TX")) + u32(1) + text("quorveler-1") + rep("0e", 32) +
                           A1 + u64(4) + u32(42) + "00" + A2 + u64(250000000) + u64(10) + u64(3) + "01";
  EXPECT_EQ(hex::encode(tx.signing_bytes(kGenesis)), head + u32(0) + "00");
  tx.pubkey = {0xaa, 0xbb};
  tx.sponsor = kA3;
  tx.sig = {1};  // never covered
  tx.sponsor_sig = {2};
  EXPECT_EQ(hex::encode(tx.signing_bytes(kGenesis)), head + u32(2) + "aabb" + "01" + A3);
  EXPECT_EQ(tx.sponsor_sign_bytes(kGenesis), cat("QVL-SPONSOR", tx.signing_bytes(kGenesis)));

  // The version, the algorithm id and an empty or non-ASCII chain id.
  Tx other = Tx::make("", kA2, 0, Heartbeat{}, 0, Alg::SlhDsaSha2_128s);
  other.version = 7;
  EXPECT_EQ(hex::encode(other.signing_bytes(kGenesis)), hex::encode(as_bytes("QVL-TX")) + u32(7) + u32(0) +
                                                            rep("0e", 32) + A2 + u64(0) + u32(1) + "09" +
                                                            u64(0) + u64(0) + "10" + u32(0) + "00");
  other.chain_id = "\xc3\xa9t\xc3\xa9";  // "été": 5 bytes
  // Two hex digits per byte: skip the 6-byte tag and 4-byte version, then take the 4-byte length
  // and the 5 bytes of text.
  EXPECT_EQ(hex::encode(other.signing_bytes(kGenesis)).substr(2 * 10, 2 * 9), u32(5) + "c3a974c3a9");
  EXPECT_EQ(other.signing_bytes(kGenesis).size(), 113u + 5 + 1);
}

// The 113 fixed bytes are tag 6, version 4, chain id length 4, genesis 32, sender 33, nonce 8,
// kind length 4, fee 8, tip 8, algorithm 1, key length 4 and sponsor flag 1. The 11 is the chain
// id's text. signing_size has to change together with signing_bytes when a field is added.
TEST(Tx, SigningSizeMatchesTheBytesForEveryKind) {
  for (const auto& row : kind_rows()) {
    Tx tx = Tx::make("quorveler-1", kA1, 1, row.kind, 1, Alg::MlDsa44);
    EXPECT_EQ(tx.signing_bytes(kGenesis).size(), 113 + 11 + row.length) << row.json;
    EXPECT_EQ(tx.signing_size(), 113 + 11 + row.length) << row.json;
    tx.pubkey = filled_bytes(5, 1);
    tx.sponsor = kA2;
    EXPECT_EQ(tx.signing_size(), tx.signing_bytes(kGenesis).size()) << row.json;
    EXPECT_EQ(tx.signing_size(), 113 + 11 + row.length + 5 + 33) << row.json;
  }
}

TEST(Tx, IdAndWitnessHash) {
  const Tx tx = with_sponsor(with_sig(sample_transfer()));
  const Hash id = crypto::sha3(cat("QVL-TXID", tx.signing_bytes(kGenesis)));
  EXPECT_EQ(tx.id(kGenesis), id);
  Bytes witness = cat("QVL-TXW", id);
  for (const Bytes* s : {&tx.sig, &tx.sponsor_sig}) {
    // Big-endian, with the upper two bytes fixed at zero, which holds for lengths below 65536:
    // 2420 becomes 00 00 09 74.
    const Bytes len = {0, 0, static_cast<uint8_t>(s->size() >> 8), static_cast<uint8_t>(s->size())};
    witness.insert(witness.end(), len.begin(), len.end());
    witness.insert(witness.end(), s->begin(), s->end());
  }
  EXPECT_EQ(tx.hash(kGenesis), crypto::sha3(witness));

  // Empty signatures still enter the witness hash, as two zero lengths.
  const Tx unsigned_tx = sample_transfer();
  Bytes empty = cat("QVL-TXW", unsigned_tx.id(kGenesis));
  empty.resize(empty.size() + 8, 0);
  EXPECT_EQ(unsigned_tx.hash(kGenesis), crypto::sha3(empty));
}

TEST(Tx, IdIgnoresSignaturesAndWitnessCoversThem) {
  const Tx base = with_sponsor(with_sig(sample_transfer()));
  Tx resigned = base;
  resigned.sig.back() ^= 1;
  Tx responsored = base;
  responsored.sponsor_sig.clear();
  for (const Tx* t : {&resigned, &responsored}) {
    EXPECT_EQ(t->id(kGenesis), base.id(kGenesis));
    EXPECT_NE(t->hash(kGenesis), base.hash(kGenesis));
  }
  // Moving a byte from one signature to the other changes the witness: the
  // lengths keep the two apart.
  Tx a = sample_transfer(), b = sample_transfer();
  // After the id, a continues 00000002 0102 00000000 and b 00000001 01 00000001 02; bare
  // concatenation would give 0102 for both.
  a.sig = {1, 2};
  b.sig = {1};
  b.sponsor_sig = {2};
  EXPECT_NE(a.hash(kGenesis), b.hash(kGenesis));
}

TEST(Tx, IdCoversEveryOtherFieldAndTheGenesisHash) {
  const Tx base = with_sig(sample_transfer());
  std::vector<std::pair<std::string, Tx>> changed;
  // Starts from a fresh copy of base for each change, so a digest that fails to move points at the
  // one field its label names.
  auto change = [&](std::string what, auto f) {
    Tx t = base;
    f(t);
    changed.emplace_back(std::move(what), std::move(t));
  };
  change("version", [](Tx& t) { t.version = 2; });
  change("chain_id", [](Tx& t) { t.chain_id = "quorveler-2"; });
  change("from", [](Tx& t) { t.from = kA3; });
  change("nonce", [](Tx& t) { t.nonce += 1; });
  change("kind", [](Tx& t) { t.kind = Transfer{kA2, 250000001}; });
  change("kind index", [](Tx& t) { t.kind = Delegate{kA2, 250000000}; });
  change("max_fee_per_byte", [](Tx& t) { t.max_fee_per_byte += 1; });
  change("tip", [](Tx& t) { t.tip = 1; });
  change("alg", [](Tx& t) { t.alg = Alg::MlDsa65; });
  change("pubkey", [](Tx& t) { t.pubkey = {0}; });
  change("sponsor", [](Tx& t) { t.sponsor = kA3; });
  // Present but zero is not the same as absent: the flag becomes 01 and 33 zero bytes follow,
  // where base ends in a single 00.
  change("sponsor all zero", [](Tx& t) { t.sponsor = Address{}; });
  for (const auto& [what, t] : changed) {
    EXPECT_NE(t.id(kGenesis), base.id(kGenesis)) << what;
    EXPECT_NE(t.hash(kGenesis), base.hash(kGenesis)) << what;
  }
  EXPECT_NE(base.id(kOtherGenesis), base.id(kGenesis));
  EXPECT_NE(base.hash(kOtherGenesis), base.hash(kGenesis));
  EXPECT_EQ(base.signing_bytes(kOtherGenesis).size(), base.signing_bytes(kGenesis).size());
}

// Nonce 9, bond 1 and fee 2 are all different, so swapped arguments would show.
TEST(Tx, MakeSetsTheDefaults) {
  const Tx tx = Tx::make("c", kA1, 9, Bond{1}, 2, Alg::MlDsa65);
  EXPECT_EQ(tx.version, 1u);
  EXPECT_EQ(tx.chain_id, "c");
  EXPECT_EQ(tx.from, kA1);
  EXPECT_EQ(tx.nonce, 9u);
  EXPECT_EQ(tx.kind, TxKind(Bond{1}));
  EXPECT_EQ(tx.max_fee_per_byte, 2u);
  EXPECT_EQ(tx.tip, 0u);
  EXPECT_EQ(tx.alg, Alg::MlDsa65);
  EXPECT_TRUE(tx.pubkey.empty() && tx.sig.empty() && tx.sponsor_sig.empty());
  EXPECT_FALSE(tx.sponsor);
}

}  // namespace
