// ML-DSA behaviour beyond byte-exactness (which the accumulated known-answer
// test and the comparison with @noble/post-quantum cover): sizes, hedging,
// the context rules, refused secret keys, a failing random source, and
// verification refusing non-canonical hint encodings, and prepared keys
// answering as the plain verification does.
#include "crypto/mldsa.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/verify.h"

namespace qvl::crypto::mldsa {
namespace {

const Bytes kCtx(as_bytes("quorveler-v1").begin(), as_bytes("quorveler-v1").end());

Bytes msg(std::string_view s) { return Bytes(as_bytes(s).begin(), as_bytes(s).end()); }

Seed seed_of(uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

class MlDsa : public ::testing::TestWithParam<ParamSet> {
 protected:
  ParamSet set() const { return GetParam(); }
  Keys keys(uint8_t b = 7) const { return keygen_internal(set(), seed_of(b)); }
};

TEST_P(MlDsa, KeysAndHedgedSignaturesHaveTheStandardSizesAndVerify) {
  auto k = keygen(set());
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->public_key.size(), sizes(set()).public_key);
  EXPECT_EQ(k->secret_key.size(), sizes(set()).secret_key);
  const Bytes m = msg("transfer 10 to alice");
  auto a = sign(set(), k->secret_key, m, kCtx);
  auto b = sign(set(), k->secret_key, m, kCtx);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), sizes(set()).signature);
  EXPECT_NE(*a, *b) << "two hedged signatures of one message are equal";
  EXPECT_TRUE(verify(set(), k->public_key, m, kCtx, *a));
  EXPECT_TRUE(verify(set(), k->public_key, m, kCtx, *b));
  EXPECT_FALSE(verify(set(), keys().public_key, m, kCtx, *a)) << "verifies under another key";
}

TEST_P(MlDsa, DeterministicSigningIsZeroRndAndPureModeIsTheFormattedMessage) {
  const Keys k = keys();
  const Bytes m = msg("block 42");
  auto det = sign_deterministic(set(), k.secret_key, m, kCtx);
  auto zero = sign_with_rnd(set(), k.secret_key, m, kCtx, Rnd{});
  Bytes formatted{0, static_cast<uint8_t>(kCtx.size())};
  formatted.insert(formatted.end(), kCtx.begin(), kCtx.end());
  formatted.insert(formatted.end(), m.begin(), m.end());
  auto internal = sign_internal(set(), k.secret_key, formatted, Rnd{});
  ASSERT_TRUE(det.ok() && zero.ok() && internal.ok());
  EXPECT_EQ(*det, *zero);
  EXPECT_EQ(*det, *internal);
  EXPECT_TRUE(verify_internal(set(), k.public_key, formatted, *det));
  EXPECT_FALSE(verify_internal(set(), k.public_key, m, *det)) << "the pure-mode prefix is not bound";

  Rnd rnd;
  rnd.fill(0x5a);
  auto hedged = sign_with_rnd(set(), k.secret_key, m, kCtx, rnd);
  ASSERT_TRUE(hedged.ok());
  EXPECT_NE(*hedged, *det);
  EXPECT_TRUE(verify(set(), k.public_key, m, kCtx, *hedged));
}

TEST_P(MlDsa, ContextUpTo255Bytes) {
  const Keys k = keys();
  const Bytes m = msg("m");
  for (size_t len : {size_t{0}, size_t{1}, size_t{255}}) {
    const Bytes ctx(len, 0xc3);
    auto sig = sign_deterministic(set(), k.secret_key, m, ctx);
    ASSERT_TRUE(sig.ok()) << len;
    EXPECT_TRUE(verify(set(), k.public_key, m, ctx, *sig)) << len;
  }
  auto empty_ctx_sig = sign_deterministic(set(), k.secret_key, m, {});
  ASSERT_TRUE(empty_ctx_sig.ok());
  EXPECT_FALSE(verify(set(), k.public_key, m, Bytes{0}, *empty_ctx_sig))
      << "empty and one zero byte are one context";

  const Bytes too_long(256, 0xc3);
  auto sig = sign_deterministic(set(), k.secret_key, m, too_long);
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().message(), "ML-DSA.Sign: context longer than 255 bytes");
  EXPECT_FALSE(verify(set(), k.public_key, m, too_long, *empty_ctx_sig));
}

TEST_P(MlDsa, SecretKeysOfTheWrongSizeOrOutOfRangeAreRefused) {
  const Keys k = keys();
  const Bytes m = msg("m");
  Bytes shorter(k.secret_key.begin(), k.secret_key.end() - 1);
  Bytes longer(k.secret_key.begin(), k.secret_key.end());
  longer.push_back(0);
  const Keys other =
      keygen_internal(set() == ParamSet::MlDsa44 ? ParamSet::MlDsa65 : ParamSet::MlDsa44, seed_of(7));
  const Bytes other_set(other.secret_key.begin(), other.secret_key.end());
  for (const Bytes& sk : {Bytes{}, shorter, longer, other_set}) {
    auto sig = sign_deterministic(set(), sk, m, kCtx);
    ASSERT_FALSE(sig.ok()) << sk.size();
    EXPECT_EQ(sig.error().message(), "bad sk len");
  }
  // The first s1 coefficient packed as eta - 7 (ML-DSA-44, 3 bits) or
  // eta - 15 (ML-DSA-65, 4 bits), both below -eta.
  Bytes bad(k.secret_key.begin(), k.secret_key.end());
  bad[128] |= set() == ParamSet::MlDsa44 ? 0x07 : 0x0f;
  auto sig = sign_deterministic(set(), bad, m, kCtx);
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().message(), "ML-DSA.Sign: malformed secret key");
}

TEST_P(MlDsa, FailingRandomSourceFailsKeyGenerationAndSigning) {
  RandomSource broken = [](std::span<uint8_t>) { return false; };
  auto k = keygen(set(), broken);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "ML-DSA.KeyGen: random number generator failed");
  auto sig = sign(set(), keys().secret_key, msg("m"), kCtx, broken);
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().message(), "ML-DSA.Sign: random number generator failed");
}

// A signature's hint part lists, per polynomial, the positions of its ones
// in increasing order, then omega - (total) zero bytes, then the K running
// counts. Re-encodings that decode to the same hint vector must be refused:
// a lax decoder would accept them, since the signature stays otherwise valid.
TEST_P(MlDsa, NonCanonicalHintEncodingsAreRefused) {
  const size_t k_rows = set() == ParamSet::MlDsa44 ? 4 : 6;
  const size_t omega = set() == ParamSet::MlDsa44 ? 80 : 55;
  const Keys k = keys();
  // A signature with room for one more hint and two hints in its first row.
  Bytes sig, m;
  for (int i = 0; sig.empty(); ++i) {
    m = msg("hint search " + std::to_string(i));
    auto s = sign_deterministic(set(), k.secret_key, m, kCtx);
    ASSERT_TRUE(s.ok());
    const uint8_t* counts = s->data() + s->size() - k_rows;
    if (counts[0] >= 2 && counts[k_rows - 1] < omega) sig = *s;
  }
  ASSERT_TRUE(verify(set(), k.public_key, m, kCtx, sig));
  const size_t h0 = sig.size() - omega - k_rows;  // first hint byte
  const size_t counts = sig.size() - k_rows;

  Bytes swapped = sig;
  std::swap(swapped[h0], swapped[h0 + 1]);

  Bytes duplicate = sig;  // row 0's first position listed twice
  duplicate.insert(duplicate.begin() + static_cast<ptrdiff_t>(h0), sig[h0]);
  duplicate.erase(duplicate.begin() + static_cast<ptrdiff_t>(h0 + omega));
  for (size_t i = 0; i < k_rows; ++i) ++duplicate[counts + i];

  Bytes padding = sig;  // a non-zero byte after the last position
  padding[h0 + omega - 1] = 1;

  Bytes past_omega = sig;
  past_omega[counts + k_rows - 1] = static_cast<uint8_t>(omega + 1);

  Bytes decreasing = sig;  // row 0 claims more positions than rows 0 and 1
  decreasing[counts] = static_cast<uint8_t>(sig[counts + 1] + 1);

  for (const auto& [what, bad] : {std::pair{"swapped positions", swapped},
                                  {"duplicate position", duplicate},
                                  {"non-zero padding", padding},
                                  {"count above omega", past_omega},
                                  {"decreasing counts", decreasing}}) {
    ASSERT_EQ(bad.size(), sig.size()) << what;
    EXPECT_FALSE(verify(set(), k.public_key, m, kCtx, bad)) << what;
  }
}

// A prepared key gives the plain verification's answer: for valid
// signatures, each kind of damage, another key's signature, a wrong
// context, and under the other parameter set's sizes.
TEST_P(MlDsa, PreparedKeysAnswerAsPlainVerification) {
  const Keys k = keys(), other = keys(9);
  auto prepared = prepare(set(), k.public_key);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->params(), set());
  EXPECT_EQ(Bytes(prepared->public_key().begin(), prepared->public_key().end()), k.public_key);
  const Bytes m = msg("vote 7");
  const Bytes sig = *sign(set(), k.secret_key, m, kCtx);
  struct Case {
    const char* what;
    Bytes message, ctx, sig;
  };
  std::vector<Case> cases{{"valid", m, kCtx, sig},
                          {"other message", msg("vote 8"), kCtx, sig},
                          {"other context", m, Bytes{}, sig},
                          {"long context", m, Bytes(256, 1), sig},
                          {"other key's signature", m, kCtx, *sign(set(), other.secret_key, m, kCtx)},
                          {"short", m, kCtx, Bytes(sig.begin(), sig.end() - 1)},
                          {"empty", m, kCtx, Bytes{}}};
  for (size_t at : {size_t{0}, size_t{40}, sig.size() / 2, sig.size() - 1}) {
    Bytes bad = sig;
    bad[at] ^= 1;
    cases.push_back({"flipped bit", m, kCtx, bad});
  }
  for (const Case& c : cases) {
    const bool plain = verify(set(), k.public_key, c.message, c.ctx, c.sig);
    EXPECT_EQ(verify(*prepared, c.message, c.ctx, c.sig), plain) << c.what;
    EXPECT_EQ(plain, std::string(c.what) == "valid") << c.what;
  }

  const ParamSet unlike = set() == ParamSet::MlDsa44 ? ParamSet::MlDsa65 : ParamSet::MlDsa44;
  auto wrong = prepare(unlike, k.public_key);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "ML-DSA: bad public key length");
  EXPECT_FALSE(prepare(set(), Bytes(k.public_key.begin(), k.public_key.end() - 1)).ok());
}

// One prepared key, and its copies, serve many threads at once.
TEST_P(MlDsa, PreparedKeyIsSharedAcrossThreads) {
  const Keys k = keys();
  const PreparedKey prepared = *prepare(set(), k.public_key);
  std::vector<Bytes> msgs, sigs;
  for (int i = 0; i < 32; ++i) {
    msgs.push_back(msg("tx " + std::to_string(i)));
    sigs.push_back(*sign_deterministic(set(), k.secret_key, msgs.back(), kCtx));
  }
  std::vector<int> accepted(4, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&, t, copy = prepared] {
      for (size_t i = 0; i < msgs.size(); ++i)
        accepted[t] += verify(t % 2 ? copy : prepared, msgs[i], kCtx, sigs[(i + t % 2) % sigs.size()]);
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(accepted, (std::vector<int>{32, 0, 32, 0}));
}

// The one judge keeps the keys it verified under last, prepared: a key seen
// again, and every key after more than the cache holds went through it,
// gets the plain verification's answer.
TEST_P(MlDsa, TheJudgeAnswersAsPlainVerificationForKeysSeenAgain) {
  const Alg alg = set() == ParamSet::MlDsa44 ? Alg(Alg::MlDsa44) : Alg(Alg::MlDsa65);
  struct Signed {
    Bytes pk, good, bad;
  };
  std::vector<Signed> all;
  const Bytes m = msg("transfer");
  for (int i = 0; i < 520; ++i) {  // more keys than the cache holds
    Seed seed{};
    seed[0] = static_cast<uint8_t>(i);
    seed[1] = static_cast<uint8_t>(i >> 8);
    const Keys k = keygen_internal(set(), seed);
    Signed s{k.public_key, *sign_deterministic(set(), k.secret_key, m, kCtx), {}};
    s.bad = s.good;
    s.bad[s.bad.size() / 3] ^= 4;
    all.push_back(std::move(s));
  }
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < all.size(); ++i) {
      const Signed& s = all[i];
      for (int again = 0; again < 2; ++again) {
        EXPECT_TRUE(crypto::verify(alg, s.pk, m, s.good)) << i;
        EXPECT_FALSE(crypto::verify(alg, s.pk, m, s.bad)) << i;
        EXPECT_FALSE(crypto::verify(alg, all[(i + 1) % all.size()].pk, m, s.good)) << i;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, MlDsa, ::testing::Values(ParamSet::MlDsa44, ParamSet::MlDsa65),
                         [](const auto& info) {
                           return info.param == ParamSet::MlDsa44 ? "MlDsa44" : "MlDsa65";
                         });

}  // namespace
}  // namespace qvl::crypto::mldsa
