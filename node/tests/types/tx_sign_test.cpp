// Tx::sign and Tx::sponsor_sign with real key pairs, judged by
// crypto::verify (signatures are randomised, so never by their bytes).
#include <gtest/gtest.h>

#include "crypto/keypair.h"
#include "crypto/verify.h"
#include "samples.h"
#include "types/tx.h"

namespace {

using namespace samples;

const Hash kSigningGenesis = hash_of(0x0e);

class TxSign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sender_ = new KeyPair(*KeyPair::generate(Alg::MlDsa44));
    sponsor_ = new KeyPair(*KeyPair::generate(Alg::MlDsa65));
  }
  static void TearDownTestSuite() {
    delete sender_;
    delete sponsor_;
  }
  static bool sender_signed(const Tx& tx, const Hash& genesis = kSigningGenesis) {
    return crypto::verify(sender_->alg, sender_->public_key, tx.signing_bytes(genesis), tx.sig);
  }
  static bool sponsor_signed(const Tx& tx, const Hash& genesis = kSigningGenesis) {
    return crypto::verify(sponsor_->alg, sponsor_->public_key, tx.sponsor_sign_bytes(genesis),
                          tx.sponsor_sig);
  }
  static Tx transfer() {
    return Tx::make("quorveler-1", sender_->address(), 0, Transfer{kA2, 250000000}, 10, Alg::MlDsa44);
  }
  static KeyPair* sender_;
  static KeyPair* sponsor_;
};
KeyPair* TxSign::sender_ = nullptr;
KeyPair* TxSign::sponsor_ = nullptr;

TEST_F(TxSign, SignsTheSigningBytesWithOrWithoutTheKey) {
  const Tx unsigned_tx = transfer();
  auto with_key = Tx::sign(unsigned_tx, *sender_, kSigningGenesis, true);
  ASSERT_TRUE(with_key.ok()) << with_key.error().message();
  EXPECT_EQ(with_key->pubkey, sender_->public_key);
  EXPECT_TRUE(sender_signed(*with_key));
  EXPECT_FALSE(sender_signed(*with_key, hash_of(0x0f))) << "another chain's genesis";
  EXPECT_EQ(with_key->size(), 3906u);
  EXPECT_NE(with_key->id(kSigningGenesis), unsigned_tx.id(kSigningGenesis)) << "the key is covered";

  // Without the key: the id of a transaction already carrying the key
  // pair's algorithm and no key stays the same; a key set before is cleared.
  auto without = Tx::sign(unsigned_tx, *sender_, kSigningGenesis, false);
  ASSERT_TRUE(without.ok());
  EXPECT_TRUE(without->pubkey.empty());
  EXPECT_EQ(without->id(kSigningGenesis), unsigned_tx.id(kSigningGenesis));
  EXPECT_TRUE(sender_signed(*without));
  EXPECT_EQ(without->size(), 2594u);
  auto cleared = Tx::sign(*with_key, *sender_, kSigningGenesis, false);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->pubkey.empty());
  EXPECT_EQ(cleared->id(kSigningGenesis), unsigned_tx.id(kSigningGenesis));
}

TEST_F(TxSign, SetsTheKeysAlgorithmAndReplacesTheSignature) {
  Tx tx = transfer();
  tx.alg = Alg::SlhDsaSha2_128s;
  tx.sig = {1, 2, 3};
  auto s = Tx::sign(tx, *sender_, kSigningGenesis, false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->alg, Alg::MlDsa44);
  EXPECT_EQ(s->sig.size(), 2420u);
  EXPECT_TRUE(sender_signed(*s));

  // Two signatures of the same transaction differ; both verify; one id.
  auto again = Tx::sign(tx, *sender_, kSigningGenesis, false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(sender_signed(*again));
  EXPECT_EQ(again->id(kSigningGenesis), s->id(kSigningGenesis));
  EXPECT_NE(again->hash(kSigningGenesis), s->hash(kSigningGenesis));

  // Fields changed after signing invalidate the signature.
  Tx tipped = *s;
  tipped.tip = 1;
  EXPECT_FALSE(sender_signed(tipped));
  Tx sponsored = *s;
  sponsored.sponsor = sponsor_->address();
  EXPECT_FALSE(sender_signed(sponsored));
}

TEST_F(TxSign, SponsorSignsLastOverItsOwnBytes) {
  Tx tx = transfer();
  tx.sponsor = sponsor_->address();
  auto by_sender = Tx::sign(tx, *sender_, kSigningGenesis, true);
  ASSERT_TRUE(by_sender.ok());
  auto complete = Tx::sponsor_sign(*by_sender, *sponsor_, kSigningGenesis);
  ASSERT_TRUE(complete.ok()) << complete.error().message();
  EXPECT_TRUE(sender_signed(*complete));
  EXPECT_TRUE(sponsor_signed(*complete));
  EXPECT_EQ(complete->sponsor_sig.size(), 3309u);
  EXPECT_EQ(complete->id(kSigningGenesis), by_sender->id(kSigningGenesis));
  EXPECT_NE(complete->hash(kSigningGenesis), by_sender->hash(kSigningGenesis));
  // The sponsor's signature is not a sender's signature of the same bytes.
  EXPECT_FALSE(crypto::verify(sponsor_->alg, sponsor_->public_key, complete->signing_bytes(kSigningGenesis),
                              complete->sponsor_sig));

  // Signing again by the sender afterwards (include_pubkey false) changes
  // the covered key, so the sponsor's signature no longer verifies.
  auto resigned = Tx::sign(*complete, *sender_, kSigningGenesis, false);
  ASSERT_TRUE(resigned.ok());
  EXPECT_FALSE(sponsor_signed(*resigned));

  // sponsor_sign leaves every other field alone: it sets no sponsor.
  auto stray = Tx::sponsor_sign(transfer(), *sponsor_, kSigningGenesis);
  ASSERT_TRUE(stray.ok());
  EXPECT_FALSE(stray->sponsor);
  Tx expected = transfer();
  expected.sponsor_sig = stray->sponsor_sig;
  EXPECT_EQ(*stray, expected);
}

TEST_F(TxSign, NeitherComparesTheKeyWithTheAccount) {
  Tx tx = transfer();
  tx.from = kA1;  // not the sender key's address
  auto s = Tx::sign(tx, *sponsor_, kSigningGenesis, true);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->alg, Alg::MlDsa65);
  EXPECT_EQ(s->from, kA1);
}

TEST_F(TxSign, ReturnsTheSigningFailureUnchanged) {
  KeyPair broken = *sender_;
  broken.secret_key.resize(10);
  const auto expected = broken.sign(as_bytes("x"));
  ASSERT_FALSE(expected.ok());
  auto s = Tx::sign(transfer(), broken, kSigningGenesis, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), expected.error().message());
  EXPECT_EQ(s.error().message(), "bad sk len");
  auto sp = Tx::sponsor_sign(transfer(), broken, kSigningGenesis);
  ASSERT_FALSE(sp.ok());
  EXPECT_EQ(sp.error().message(), "bad sk len");
}

}  // namespace
