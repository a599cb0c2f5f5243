// SLH-DSA-SHA2-128s against an independent implementation,
// @noble/post-quantum, run under Node by tools/oracle/slhdsa_oracle.mjs.
//
// Signing costs about two seconds in the oracle, so the signature cases are
// few; key generation is checked over many random seeds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "crypto/slhdsa.h"
#include "support/oracle.h"
#include "util/hex.h"

namespace qvl::crypto::slhdsa {
namespace {

namespace fs = std::filesystem;

// An empty field is written as a dash because requests are split by spaces: plain hex of nothing
// would leave two spaces in a row and blur the field count.
std::string hx(ByteView b) { return b.empty() ? "-" : hex::encode(b); }

// Sends the requests to the oracle script and returns its answer lines.
std::vector<std::string> ask_oracle(const std::vector<std::string>& requests) {
  EXPECT_TRUE(test::npm_oracle_installed("@noble/post-quantum"));
  // The process id and the test name keep parallel test processes, and the tests within one
  // process, from sharing a requests file.
  fs::path dir =
      fs::temp_directory_path() / ("qvl-slhdsa-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(dir);
  fs::path in = dir / "requests.txt";
  {
    // The inner scope closes the stream, which flushes it, before the shell opens the file.
    std::ofstream f(in);
    for (auto& r : requests) f << r << '\n';
  }
  // popen gives a pipe in one direction only, so requests go in through a file and answers come
  // back through the pipe.
  std::string cmd = test::node_oracle_command("slhdsa_oracle.mjs") + " < '" + in.string() + "'";
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return lines;
  }
  // Output is gathered to its end before it is split, so an answer that straddles two reads stays
  // whole. One signature alone is 7856 bytes, or 15712 hex digits.
  char buf[65536];
  size_t got;
  std::string all, cur;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, got);
  // pclose waits for the command to end, so the directory is removed only once nothing reads from
  // it. A status of 0 means a normal exit with code 0.
  int rc = ::pclose(p);
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << "oracle failed: " << cmd;
  std::istringstream s(all);
  while (std::getline(s, cur)) lines.push_back(cur);
  EXPECT_EQ(lines.size(), requests.size()) << "oracle answered " << lines.size() << " of " << requests.size();
  // The expectation above records a short answer but does not stop the test. Padding with empty
  // strings lets callers still index one answer per request.
  lines.resize(requests.size());
  return lines;
}

// Reproducible pseudo-random bytes: SHA-256 of a label and a counter.
class Stream {
 public:
  explicit Stream(std::string label) : label_(std::move(label)) {}
  // Each call starts on a fresh hash block and drops the unused tail: next(48) consumes two
  // counter values, makes 64 bytes and discards 16. Later values therefore depend on the sizes and
  // order of all earlier draws, and inserting a draw changes every case after it.
  Bytes next(size_t n) {
    Bytes out;
    while (out.size() < n) {
      Sha256 s;
      s.update(as_bytes(label_));
      uint8_t c[8];
      // The counter goes in with its most significant byte first: the shift is 56 for i = 0 and 0
      // for i = 7.
      for (int i = 0; i < 8; ++i) c[i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));
      ++counter_;
      s.update(c);
      Hash h = s.finish();
      out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(n);
    return out;
  }
  size_t below(size_t n) {
    Bytes b = next(4);
    return (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]) % n;
  }

 private:
  std::string label_;
  uint64_t counter_ = 0;
};

// Splits 48 bytes into SK.seed, SK.prf and PK.seed, in that order, 16 bytes each.
Keys keys_from(const Bytes& seeds) {
  auto k = keygen(ByteView(seeds).subspan(0, 16), ByteView(seeds).subspan(16, 16),
                  ByteView(seeds).subspan(32, 16));
  EXPECT_TRUE(k.ok());
  return *k;
}

const Bytes kNodeContext(as_bytes("quorveler-v1").begin(), as_bytes("quorveler-v1").end());

TEST(SlhDsaOracle, KeysMatchForRandomSeeds) {
  Stream rnd("keygen cases");
  std::vector<Bytes> seeds;
  std::vector<std::string> req;
  // All fifty requests go into one batch, so Node starts once for the whole test.
  for (int i = 0; i < 50; ++i) {
    seeds.push_back(rnd.next(48));
    req.push_back("keygen " + hx(seeds.back()));
  }
  auto ans = ask_oracle(req);
  for (size_t i = 0; i < seeds.size(); ++i) {
    Keys k = keys_from(seeds[i]);
    EXPECT_EQ(hx(k.public_key) + " " + hx(k.secret_key), ans[i]) << "seeds " << hx(seeds[i]);
  }
}

// Deterministic signatures (opt_rand = PK.seed) and signatures with a given
// opt_rand are one byte string per input: both sides must produce it.
TEST(SlhDsaOracle, SignaturesWithFixedRandomnessMatch) {
  // Braced initialisers are evaluated left to right, so the draws below have a fixed order and the
  // cases are the same in each run.
  Stream rnd("signature cases");
  struct Case {
    Bytes seeds, msg, ctx, opt_rand;  // opt_rand empty: deterministic
  };
  // Two cases only: each costs the oracle about three seconds. The golden
  // vectors add a deterministic signature of a key-check message and one
  // under the empty context.
  std::vector<Case> cases = {
      {rnd.next(48), {}, kNodeContext, {}},
      {rnd.next(48), rnd.next(3000), rnd.next(255), rnd.next(16)},
  };
  std::vector<std::string> req;
  for (auto& c : cases) {
    Keys k = keys_from(c.seeds);
    req.push_back("sign " + hx(k.secret_key) + " " + hx(c.msg) + " " + hx(c.ctx) + " " +
                  (c.opt_rand.empty() ? std::string("det") : hx(c.opt_rand)));
  }
  auto ans = ask_oracle(req);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    Keys k = keys_from(c.seeds);
    // An empty opt_rand selects the other function rather than being passed on, because sign
    // accepts exactly 16 bytes.
    auto sig = c.opt_rand.empty() ? sign_deterministic(k.secret_key, c.msg, c.ctx)
                                  : sign(k.secret_key, c.msg, c.ctx, c.opt_rand);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(sig->size(), kSignatureSize);
    EXPECT_EQ(hx(*sig), ans[i]) << "case " << i;
    EXPECT_TRUE(verify(k.public_key, c.msg, c.ctx, *sig)) << "case " << i;
  }
}

// A randomised signature of each side verifies on the other.
TEST(SlhDsaOracle, RandomisedSignaturesCrossVerify) {
  Stream rnd("cross cases");
  Keys k = keys_from(rnd.next(48));
  Bytes msg = rnd.next(64);
  Bytes opt_rand = rnd.next(16);
  // This source replays bytes from the stream, so our signature is reproducible while the oracle
  // picks its own randomness. Returning true reports success; false would make signing fail.
  auto ours = sign_randomized(k.secret_key, msg, kNodeContext, [&](std::span<uint8_t> out) {
    std::copy(opt_rand.begin(), opt_rand.end(), out.begin());
    return true;
  });
  ASSERT_TRUE(ours.ok());
  auto ans = ask_oracle({
      "verify " + hx(k.public_key) + " " + hx(msg) + " " + hx(kNodeContext) + " " + hx(*ours),
      "sign " + hx(k.secret_key) + " " + hx(msg) + " " + hx(kNodeContext) + " random",
  });
  EXPECT_EQ(ans[0], "true");
  auto theirs = hex::decode(ans[1]);
  // The message shows only the start of the answer, which may be thousands of digits long.
  ASSERT_TRUE(theirs.ok()) << ans[1].substr(0, 200);
  // Different bytes show that the two sides used different randomness, so the check below is not a
  // repeat on our own signature.
  EXPECT_NE(*theirs, *ours);
  EXPECT_TRUE(verify(k.public_key, msg, kNodeContext, *theirs));
}

// Malformed and mismatched inputs, refused by both sides; the unaltered
// signature is accepted by both.
TEST(SlhDsaOracle, NegativeTableRefusedByBoth) {
  Stream rnd("negative cases");
  Keys k = keys_from(rnd.next(48));
  Keys other = keys_from(rnd.next(48));
  Bytes msg = rnd.next(40);
  auto good = sign(k.secret_key, msg, kNodeContext, rnd.next(16));
  ASSERT_TRUE(good.ok());
  const Bytes& pk = k.public_key;
  const Bytes& sig = *good;

  // Bits count from the least significant of each byte: bit 3 is mask 0x08 in byte 0, and 8 * 31 +
  // 7 is mask 0x80 in byte 31, the last of the public key. The argument is a copy, so the original
  // stays intact.
  auto flip = [](Bytes b, size_t bit) {
    b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    return b;
  };
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };
  auto grow = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  // Each case changes one field of the accepted input, so a refusal can be traced to it. Signature
  // offsets follow the layout: R in bytes 0 to 15, then 14 FORS trees of 208 bytes up to byte
  // 2927, then the hypertree. Byte 2916 thus lies in the last FORS path and byte 3000 in the first
  // WOTS+ signature.
  struct Case {
    std::string name;
    Bytes pk, msg, ctx, sig;
  };
  std::vector<Case> cases = {
      {"public key one byte short", cut(pk), msg, kNodeContext, sig},
      {"public key one byte long", grow(pk), msg, kNodeContext, sig},
      {"signature one byte short", pk, msg, kNodeContext, cut(sig)},
      {"signature one byte long", pk, msg, kNodeContext, grow(sig)},
      {"empty signature", pk, msg, kNodeContext, {}},
      {"bit flipped in PK.seed", flip(pk, 3), msg, kNodeContext, sig},
      {"bit flipped in PK.root", flip(pk, 8 * 31 + 7), msg, kNodeContext, sig},
      {"bit flipped in R", pk, msg, kNodeContext, flip(sig, 5)},
      {"bit flipped in a FORS secret", pk, msg, kNodeContext, flip(sig, 8 * 16 + 1)},
      {"bit flipped in a FORS path", pk, msg, kNodeContext, flip(sig, 8 * (16 + 2900))},
      {"bit flipped in a WOTS+ signature", pk, msg, kNodeContext, flip(sig, 8 * 3000 + 4)},
      {"bit flipped in the last path node", pk, msg, kNodeContext, flip(sig, 8 * kSignatureSize - 1)},
      {"bit flipped in the message", pk, flip(msg, 77), kNodeContext, sig},
      {"message one byte longer", pk, grow(msg), kNodeContext, sig},
      {"another context", pk, msg, Bytes(as_bytes("quorveler-v2").begin(), as_bytes("quorveler-v2").end()),
       sig},
      {"empty context", pk, msg, {}, sig},
      {"another key", other.public_key, msg, kNodeContext, sig},
      {"context of 256 bytes", pk, msg, Bytes(256, 'q'), sig},
  };
  // The unaltered signature is request 0, which shifts the table by one: case i is answered by
  // ans[i + 1].
  std::vector<std::string> req = {"verify " + hx(pk) + " " + hx(msg) + " " + hx(kNodeContext) + " " +
                                  hx(sig)};
  for (auto& c : cases)
    req.push_back("verify " + hx(c.pk) + " " + hx(c.msg) + " " + hx(c.ctx) + " " + hx(c.sig));
  auto ans = ask_oracle(req);
  // Without this acceptance, an oracle that refused everything would pass the whole table.
  EXPECT_EQ(ans[0], "true");
  EXPECT_TRUE(verify(pk, msg, kNodeContext, sig));
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    EXPECT_FALSE(verify(c.pk, c.msg, c.ctx, c.sig)) << c.name;
    // The oracle has two words for a refusal and either counts, while our verify returns plain
    // false even for wrong lengths and an overlong context.
    EXPECT_TRUE(ans[i + 1] == "false" || ans[i + 1] == "reject") << c.name << ": oracle says " << ans[i + 1];
  }
}

}  // namespace
}  // namespace qvl::crypto::slhdsa
