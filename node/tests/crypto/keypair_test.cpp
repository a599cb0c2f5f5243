/*
 * Exercises key pairs from generation through key files and signing to verification, for two
 * ML-DSA parameter sets and one SLH-DSA set. The central path makes a pair, writes it to a
 * temporary folder, reads it back and signs with the loaded copy, then verifies under the public
 * key made at the start, so a loss in storage shows as an unequal pair or a refused signature.
 * Further tests alter accepted input and expect verification to answer false and signing to return
 * an error value. The last ones cover printed forms and equality.
 */
#include "crypto/keypair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "crypto/mldsa.h"
#include "crypto/slhdsa.h"
#include "crypto/verify.h"
#include "support/temp_dir.h"
#include "types/key_file.h"
#include "util/hex.h"

namespace qvl {
namespace {

namespace mldsa = crypto::mldsa;
using testkit::read_text;
using testkit::TempDir;

ByteView bytes_of(std::string_view s) { return as_bytes(s); }

const std::string kMessage = "QVL-TEST-v1 a canonical byte string";

// ML-DSA key pairs are cheap to make; each test that needs one makes its own.
KeyPair fresh(Alg alg) {
  auto k = KeyPair::generate(alg);
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so do
  // not compile in a function that returns a KeyPair.
  EXPECT_TRUE(k.ok()) << k.error().message();
  return std::move(k).value();
}

// A fresh folder per test, removed afterwards.

// generate, save, load, sign twice with the loaded pair: the shared round of
// every algorithm.
void round_trip(Alg alg, const TempDir& dir) {
  const KeyPair k = fresh(alg);
  ASSERT_EQ(k.public_key.size(), alg.public_key_size());
  ASSERT_EQ(k.secret_key.size(), alg.secret_key_size());
  const std::string path = dir.path("key.json");
  ASSERT_TRUE(save_key_file(k, path).ok());
  auto loaded = load_key_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, k);

  auto s1 = loaded->sign(bytes_of(kMessage));
  auto s2 = loaded->sign(bytes_of(kMessage));
  // Both results must hold a value before the lines below dereference them. A failed ASSERT leaves
  // only this function; the calling test carries on.
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(s1->size(), alg.signature_size());
  EXPECT_EQ(s2->size(), alg.signature_size());
  // Equal signatures over one message would mean that signing is no longer randomised. The
  // randomness must not affect validity, so both are verified.
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(crypto::verify(alg, k.public_key, bytes_of(kMessage), *s1));
  EXPECT_TRUE(crypto::verify(alg, k.public_key, bytes_of(kMessage), *s2));
}

class MlDsaKeyPair : public ::testing::TestWithParam<Alg::Value> {};

// The debug name has no hyphens (MlDsa44), which matters because GoogleTest accepts only letters,
// digits and underscores in a test name's suffix.
INSTANTIATE_TEST_SUITE_P(Algs, MlDsaKeyPair, ::testing::Values(Alg::MlDsa44, Alg::MlDsa65),
                         [](const auto& info) { return std::string(Alg(info.param).debug_name()); });

TEST_P(MlDsaKeyPair, GeneratesSavesLoadsAndSignsRandomised) {
  TempDir dir;
  round_trip(GetParam(), dir);
  // Two generations never give the same key.
  EXPECT_NE(fresh(GetParam()).public_key, fresh(GetParam()).public_key);
}

TEST_P(MlDsaKeyPair, VerifyIsFalseForEveryMalformedOrForeignInput) {
  const Alg alg = GetParam();
  const Alg other = alg == Alg::MlDsa44 ? Alg::MlDsa65 : Alg::MlDsa44;
  const KeyPair k = fresh(alg);
  const KeyPair o = fresh(other);
  const KeyPair third = fresh(alg);
  const ByteView msg = bytes_of(kMessage);
  const Bytes sig = *k.sign(msg);
  const Bytes other_sig = *o.sign(msg);

  Bytes short_pk(k.public_key.begin(), k.public_key.end() - 1);
  Bytes long_sig = sig;
  long_sig.push_back(0);
  Bytes flipped(msg.begin(), msg.end());
  // Byte 3 is the '-' after QVL: 0x2d becomes 0x2c, a comma, and the length stays the same.
  flipped[3] ^= 0x01;
  Bytes bad_sig = sig;
  // Byte 100 lies past the challenge hash, which takes 32 bytes in ML-DSA-44 and 48 in ML-DSA-65,
  // so the damage falls in the encoded response z. The length stays right, so a length check alone
  // cannot refuse it.
  bad_sig[100] ^= 0x80;
  // These two signatures use the right key and message and differ only in the context string. They
  // call mldsa::sign directly because KeyPair::sign takes no context.
  const Bytes other_ctx_sig =
      *mldsa::sign(alg == Alg::MlDsa44 ? mldsa::ParamSet::MlDsa44 : mldsa::ParamSet::MlDsa65, k.secret_key,
                   msg, bytes_of("quorveler-v2"));
  const Bytes no_ctx_sig = *mldsa::sign(
      alg == Alg::MlDsa44 ? mldsa::ParamSet::MlDsa44 : mldsa::ParamSet::MlDsa65, k.secret_key, msg, {});

  struct Case {
    const char* what;
    Alg alg;
    ByteView pk, msg, sig;
  };
  // The rows with another algorithm differ in what they keep: one swaps only the signature, one
  // swaps key and signature together, and one keeps a matching pair but names the wrong algorithm.
  const Case cases[] = {
      {"public key one byte short", alg, short_pk, msg, sig},
      {"empty public key", alg, {}, msg, sig},
      {"signature one byte long", alg, k.public_key, msg, long_sig},
      {"empty signature", alg, k.public_key, msg, {}},
      {"signature under another algorithm", alg, k.public_key, msg, other_sig},
      {"key and signature of another algorithm", alg, o.public_key, msg, other_sig},
      {"another algorithm named for a valid pair", other, k.public_key, msg, sig},
      {"message changed in one bit", alg, k.public_key, flipped, sig},
      {"signature changed in one bit", alg, k.public_key, msg, bad_sig},
      {"another key of the algorithm", alg, third.public_key, msg, sig},
      {"context other than quorveler-v1", alg, k.public_key, msg, other_ctx_sig},
      {"empty context", alg, k.public_key, msg, no_ctx_sig},
  };
  // The control for the table: without it, a verify that refused everything would pass every row.
  ASSERT_TRUE(crypto::verify(alg, k.public_key, msg, sig));
  for (const auto& c : cases) EXPECT_FALSE(crypto::verify(c.alg, c.pk, c.msg, c.sig)) << c.what;
}

TEST_P(MlDsaKeyPair, SigningRefusesASecretKeyOfTheWrongLength) {
  const Alg alg = GetParam();
  KeyPair k = fresh(alg);
  // For ML-DSA-44 the lengths are 0, 2559, 2561 and 64. The last is the size of an SLH-DSA secret
  // key, as if the two algorithms had been mixed up.
  for (size_t len : {size_t{0}, alg.secret_key_size() - 1, alg.secret_key_size() + 1, size_t{64}}) {
    KeyPair cut = k;
    cut.secret_key.resize(len);
    auto s = cut.sign(bytes_of(kMessage));
    ASSERT_FALSE(s.ok()) << len;
    EXPECT_EQ(s.error().message(), "bad sk len");
    // The self-test must pass on the length error and not report it as a mismatch between the two
    // keys.
    EXPECT_EQ(cut.self_test().error().message(), "bad sk len");
  }
}

TEST_P(MlDsaKeyPair, SelfTestRefusesASecretKeyOfAnotherPair) {
  KeyPair k = fresh(GetParam());
  // The swapped-in key has the right length for the algorithm, so the length check passes and only
  // a comparison with the public key can tell that it is foreign.
  k.secret_key = fresh(GetParam()).secret_key;
  EXPECT_EQ(k.self_test().error().message(), "the secret key does not match the public key");
}

// The one SLH-DSA round (its signatures take the better part of a second):
// generate, save, load (one self-test signature), sign twice, and the
// negative cases of verification.
TEST(SlhDsaKeyPair, GeneratesSavesLoadsSignsAndVerifies) {
  const Alg alg = Alg::SlhDsaSha2_128s;
  TempDir dir;
  const KeyPair k = fresh(alg);
  EXPECT_EQ(k.public_key.size(), 32u);
  EXPECT_EQ(k.secret_key.size(), 64u);
  // The standard layout: SK.seed, SK.prf, PK.seed, PK.root.
  EXPECT_TRUE(std::equal(k.public_key.begin(), k.public_key.end(), k.secret_key.begin() + 32));
  ASSERT_TRUE(save_key_file(k, dir.path("slh.json")).ok());
  auto loaded = load_key_file(dir.path("slh.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, k);
  // The search covers the exact text on disk, including the space after the colon, so a change in
  // the JSON layout fails here even if loading still works.
  EXPECT_NE(read_text(dir.path("slh.json")).find("\"alg\": \"slh-dsa-sha2-128s\""), std::string::npos);

  const ByteView msg = bytes_of(kMessage);
  const Bytes s1 = *loaded->sign(msg);
  const Bytes s2 = *loaded->sign(msg);
  EXPECT_EQ(s1.size(), 7856u);
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(crypto::verify(alg, k.public_key, msg, s1));
  EXPECT_TRUE(crypto::verify(alg, k.public_key, msg, s2));

  const KeyPair ml = fresh(Alg::MlDsa44);
  const Bytes ml_sig = *ml.sign(msg);
  Bytes short_pk(k.public_key.begin(), k.public_key.end() - 1);
  Bytes long_sig = s1;
  long_sig.push_back(0);
  Bytes flipped(msg.begin(), msg.end());
  flipped.back() ^= 0x01;
  Bytes bad_sig = s1;
  // An SLH-DSA-SHA2-128s signature holds 16 bytes of randomiser, 2912 of FORS and 4928 of
  // hypertree, 7856 in all. Byte 7000 is past 16 + 2912 = 2928, so the change falls in the
  // hypertree part.
  bad_sig[7000] ^= 0x01;
  const Bytes other_ctx_sig =
      *crypto::slhdsa::sign_deterministic(k.secret_key, msg, bytes_of("quorveler-v2"));
  struct Case {
    const char* what;
    Alg alg;
    ByteView pk, msg, sig;
  };
  const Case cases[] = {
      {"public key one byte short", alg, short_pk, msg, s1},
      {"signature one byte long", alg, k.public_key, msg, long_sig},
      {"empty signature", alg, k.public_key, msg, {}},
      {"signature under another algorithm", alg, k.public_key, msg, ml_sig},
      {"an ML-DSA pair named as SLH-DSA", alg, ml.public_key, msg, ml_sig},
      {"an SLH-DSA pair named as ML-DSA", Alg::MlDsa44, k.public_key, msg, s1},
      {"message changed in one bit", alg, k.public_key, flipped, s1},
      {"signature changed in one bit", alg, k.public_key, msg, bad_sig},
      {"context other than quorveler-v1", alg, k.public_key, msg, other_ctx_sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(crypto::verify(c.alg, c.pk, c.msg, c.sig)) << c.what;

  KeyPair cut = k;
  cut.secret_key.pop_back();
  EXPECT_EQ(cut.sign(msg).error().message(), "bad sk len");
}

TEST(KeyPair, DebugFormShowsAlgorithmAndAddressButNeverTheSecretKey) {
  const KeyPair k = fresh(Alg::MlDsa44);
  const std::string want = "KeyPair { alg: MlDsa44, address: " + k.address().to_hex() + " }";
  EXPECT_EQ(k.debug(), want);
  EXPECT_EQ(fmt::format("{}", k), want);
  std::ostringstream os;
  os << k;
  EXPECT_EQ(os.str(), want);
  EXPECT_EQ(k.address(), Address::from_pubkey(0x01, k.public_key));
  // No run of the secret key's hex appears in any form.
  const std::string sk_hex = hex::encode(ByteView(k.secret_key).first(16));
  // Searching this one string is enough, as the checks above hold the debug, fmt and stream forms
  // equal to it.
  EXPECT_EQ(want.find(sk_hex), std::string::npos);

  // The secret key's own text forms show its length only.
  EXPECT_EQ(fmt::format("{}", k.secret_key), "<secret, 2560 bytes>");
  std::ostringstream ss;
  ss << k.secret_key;
  EXPECT_EQ(ss.str(), "<secret, 2560 bytes>");
  // GoogleTest has its own choice of printer and by default lists a container's elements, so the
  // stream check above does not cover this path. A failed comparison of keys would otherwise print
  // their bytes in the test log.
  EXPECT_EQ(::testing::PrintToString(k.secret_key), "<secret, 2560 bytes>");
}

TEST(KeyPair, EqualityComparesEveryMember) {
  const KeyPair k = fresh(Alg::MlDsa44);
  KeyPair c = k;
  EXPECT_EQ(c, k);
  c.secret_key.back() ^= 1;
  EXPECT_FALSE(c == k);
  // Restoring the copy before each change leaves exactly one member different, so a comparison
  // that skipped that member would be caught.
  c = k;
  c.public_key[0] ^= 1;
  EXPECT_FALSE(c == k);
  c = k;
  c.alg = Alg::MlDsa65;
  EXPECT_FALSE(c == k);
}

}  // namespace
}  // namespace qvl
