// ML-DSA against implementations outside this binary, run under Node:
// - @noble/post-quantum (tools/oracle/mldsa_oracle.mjs): byte-equal keys and
//   deterministic signatures, each side verifying the other's hedged
//   signatures, and a table of malformed inputs that both sides refuse;
// - our own WebAssembly builds, with SIMD and without (tools/oracle/
//   mldsa_wasm.mjs): keys and hedged signatures made there, with its
//   imported random source, verify here, and the other way round.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/mldsa.h"
#include "support/oracle.h"
#include "util/hex.h"
#include "wasm_builds.h"

namespace qvl::crypto::mldsa {
namespace {

namespace fs = std::filesystem;

// Runs `COMMAND REQUESTS_FILE` (COMMAND: an oracle script under Node, with
// its arguments) with one request per line and returns its answer lines.
std::vector<std::string> run_node(const std::string& command, const std::vector<std::string>& requests) {
  // Unique per process and call: CTest runs the tests of this binary at once.
  static int calls = 0;
  const fs::path in = fs::path(::testing::TempDir()) / ("mldsa_node_requests_" + std::to_string(getpid()) +
                                                        "_" + std::to_string(++calls) + ".tsv");
  {
    // The stream lives in its own block so that it is flushed and closed before the command
    // starts; otherwise Node could read a file that is still partly in the buffer.
    std::ofstream f(in);
    for (const auto& r : requests) f << r << '\n';
  }
  // popen hands this string to a shell, so the quotes keep a temporary path with spaces in one
  // argument.
  const std::string cmd = command + " '" + in.string() + "'";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result fails the callers' check on the number of answers, so a command that never
  // started is not taken for success.
  if (p == nullptr) return out;
  std::string line;
  char buf[65536];
  // An answer may straddle two reads, so `line` carries over from one chunk to the next. Only a
  // newline completes an answer; text after the last newline is not returned.
  while (size_t n = fread(buf, 1, sizeof buf, p)) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        out.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it is cleared before the next answer is
        // collected.
        line.clear();
      } else {
        line += buf[i];
      }
    }
  }
  // pclose waits for the command and returns its wait status, where 0 means a normal exit with
  // code 0. The check does not stop the function, so the request file is still removed.
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << cmd;
  fs::remove(in);
  return out;
}

const char* set_name(ParamSet p) { return p == ParamSet::MlDsa44 ? "44" : "65"; }
ParamSet other(ParamSet p) { return p == ParamSet::MlDsa44 ? ParamSet::MlDsa65 : ParamSet::MlDsa44; }

// Deterministic pseudo-random test data.
class Stream {
 public:
  // The label alone fixes the stream, and each draw continues where the last one ended. Adding,
  // removing or reordering draws therefore changes the data of the later cases.
  explicit Stream(std::string_view label) { xof_.absorb(as_bytes(label)); }
  Bytes bytes(size_t n) {
    Bytes b(n);
    xof_.squeeze(b);
    return b;
  }
  // Returns a value from 0 to n - 1, so n must not be 0. Four bytes are read in little-endian
  // order: 01 02 00 00 gives 513, and below(300) then returns 213. The last byte is widened to
  // uint32_t because shifting a promoted int by 24 could reach the sign bit.
  size_t below(size_t n) {
    Bytes b = bytes(4);
    return (b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24) % n;
  }

 private:
  Shake128 xof_;
};

struct Case {
  ParamSet set;
  Seed seed;
  Bytes message, ctx;
  Keys keys;
  Bytes det_sig, hedged_sig;
};

// `what` appears only in failure messages and is not sent to the oracle.
struct VerifyQuery {
  std::string what;
  ParamSet set;
  Bytes pk, msg, ctx, sig;
};

// Fields are separated by tabs and byte strings are in hex, so no data byte can be mistaken for a
// separator or a line end. An empty message or context is simply an empty field.
std::string request(const VerifyQuery& q) {
  return "verify\t" + std::string(set_name(q.set)) + "\t" + hex::encode(q.pk) + "\t" + hex::encode(q.msg) +
         "\t" + hex::encode(q.ctx) + "\t" + hex::encode(q.sig);
}

// Bits count from the lowest bit of byte 0, so bit 803 is mask 0x08 in byte 100. The byte index
// wraps at the size, which means `b` must not be empty.
Bytes flip_bit(Bytes b, size_t bit) {
  b[bit / 8 % b.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
  return b;
}

// The malformed variants of a valid (pk, msg, ctx, sig), each of which must
// fail to verify.
std::vector<VerifyQuery> negatives(const Case& c, Stream& rnd) {
  const Bytes& pk = c.keys.public_key;
  const Bytes& sig = c.hedged_sig;
  auto shorter = [](Bytes b) {
    b.pop_back();
    return b;
  };
  auto longer = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  // The changed context has to differ from the signed one even when that is empty, where there is
  // no byte to alter. Otherwise one bit of its first byte flips, turning a leading 'q' into 'Q'.
  Bytes other_ctx = c.ctx;
  if (other_ctx.empty())
    other_ctx = Bytes(as_bytes("quorveler-v1").begin(), as_bytes("quorveler-v1").end());
  else
    other_ctx[0] ^= 0x20;
  // An empty message has no bit to flip, and below(0) would divide by zero, so it becomes a single
  // zero byte.
  Bytes msg = c.message.empty() ? Bytes{0} : flip_bit(c.message, rnd.below(8 * c.message.size()));
  // The hint entry aims at the last eight bytes of the signature, where the running counts and the
  // end of the position list lie. With 2420 bytes and a first draw of 3, it hits byte 2416.
  return {
      {"public key one byte short", c.set, shorter(pk), c.message, c.ctx, sig},
      {"public key one byte long", c.set, longer(pk), c.message, c.ctx, sig},
      {"signature one byte short", c.set, pk, c.message, c.ctx, shorter(sig)},
      {"signature one byte long", c.set, pk, c.message, c.ctx, longer(sig)},
      {"empty signature", c.set, pk, c.message, c.ctx, {}},
      {"flipped bit in public key", c.set, flip_bit(pk, rnd.below(8 * pk.size())), c.message, c.ctx, sig},
      {"flipped bit in signature", c.set, pk, c.message, c.ctx, flip_bit(sig, rnd.below(8 * sig.size()))},
      {"flipped bit in hint bytes", c.set, pk, c.message, c.ctx,
       flip_bit(sig, 8 * (sig.size() - 1 - rnd.below(8)) + rnd.below(8))},
      {"message changed", c.set, pk, msg, c.ctx, sig},
      {"another context", c.set, pk, c.message, other_ctx, sig},
      {"context of 256 bytes", c.set, pk, c.message, Bytes(256, 'q'), sig},
      {"the other parameter set", other(c.set), pk, c.message, c.ctx, sig},
  };
}

// Requests are queued in a fixed order, sent in one Node run, and the answers are read back by
// position. The loops that queue and the loops that check must therefore stay in step.
TEST(MlDsaOracle, AgreesWithNoble) {
  ASSERT_TRUE(test::npm_oracle_installed("@noble/post-quantum"));
  constexpr int kCasesPerSet = 50;
  constexpr int kNegativeCasesPerSet = 6;
  const Bytes kChainContext(as_bytes("quorveler-v1").begin(), as_bytes("quorveler-v1").end());

  Stream rnd("mldsa differential test v1");
  std::vector<Case> cases;
  for (ParamSet set : {ParamSet::MlDsa44, ParamSet::MlDsa65}) {
    for (int i = 0; i < kCasesPerSet; ++i) {
      Case c;
      c.set = set;
      Bytes s = rnd.bytes(32);
      std::copy(s.begin(), s.end(), c.seed.begin());
      // The first case of each set has an empty message and the second a long one spanning many
      // sponge blocks; the others have 0 to 299 bytes.
      const size_t msg_len = i == 0 ? 0 : i == 1 ? 4000 : rnd.below(300);
      c.message = rnd.bytes(msg_len);
      // Case 4 gets the longest allowed context, and must be tested before the `i % 3 == 1`
      // branch, which it would also match. Cases with `i % 3 == 2` keep an empty context.
      if (i % 3 == 0)
        c.ctx = kChainContext;
      else if (i == 4)
        c.ctx = rnd.bytes(255);
      else if (i % 3 == 1)
        c.ctx = rnd.bytes(rnd.below(64));
      c.keys = keygen_internal(set, c.seed);
      auto det = sign_deterministic(set, c.keys.secret_key, c.message, c.ctx);
      auto hedged = sign(set, c.keys.secret_key, c.message, c.ctx);
      ASSERT_TRUE(det.ok() && hedged.ok());
      c.det_sig = *det;
      c.hedged_sig = *hedged;
      cases.push_back(std::move(c));
    }
  }

  std::vector<std::string> requests;
  std::vector<VerifyQuery> neg;
  for (const Case& c : cases) {
    const std::string set = set_name(c.set), sk = hex::encode(c.keys.secret_key);
    const std::string msg = hex::encode(c.message), ctx = hex::encode(c.ctx);
    requests.push_back("keygen\t" + set + "\t" + hex::encode(c.seed));
    requests.push_back("sign\t" + set + "\t" + sk + "\t" + msg + "\t" + ctx);
    requests.push_back("sign_random\t" + set + "\t" + sk + "\t" + msg + "\t" + ctx);
    requests.push_back(request({"", c.set, c.keys.public_key, c.message, c.ctx, c.hedged_sig}));
  }
  // Cases are stored set by set, so this takes indices 0 to 5 and 50 to 55. These include the
  // empty and the long message, empty contexts and the 255-byte one.
  for (int set = 0; set < 2; ++set)
    for (int i = 0; i < kNegativeCasesPerSet; ++i)
      for (VerifyQuery& q : negatives(cases[set * kCasesPerSet + i], rnd)) neg.push_back(std::move(q));
  for (const VerifyQuery& q : neg) requests.push_back(request(q));

  const std::vector<std::string> answers = run_node(test::node_oracle_command("mldsa_oracle.mjs"), requests);
  // This must stop the test, since the loops below index `answers` without a bounds check.
  ASSERT_EQ(answers.size(), requests.size()) << "the oracle did not answer every request";

  // Each case consumes four answers: keygen, sign, sign_random, verify. The malformed queries
  // follow from index 400.
  size_t at = 0;
  for (const Case& c : cases) {
    const std::string label = std::string("ML-DSA-") + set_name(c.set) + " seed " + hex::encode(c.seed);
    const std::string& kg = answers[at++];
    EXPECT_EQ(kg, hex::encode(c.keys.public_key) + "\t" + hex::encode(c.keys.secret_key)) << label;
    EXPECT_EQ(answers[at++], hex::encode(c.det_sig)) << label << ": deterministic signature";
    // A hedged signature differs from run to run, so it cannot be compared byte for byte; it is
    // checked by verifying it and by its difference from the deterministic one.
    auto noble_sig = hex::decode(answers[at++]);
    ASSERT_TRUE(noble_sig.ok()) << label;
    EXPECT_NE(*noble_sig, c.det_sig) << label << ": noble's hedged signature is not hedged";
    EXPECT_TRUE(verify(c.set, c.keys.public_key, c.message, c.ctx, *noble_sig))
        << label << ": noble's signature";
    EXPECT_EQ(answers[at++], "true") << label << ": noble refuses our hedged signature";
    EXPECT_TRUE(verify(c.set, c.keys.public_key, c.message, c.ctx, c.hedged_sig)) << label;
  }
  for (const VerifyQuery& q : neg) {
    EXPECT_EQ(answers[at++], "false") << "noble accepts: " << q.what;
    EXPECT_FALSE(verify(q.set, q.pk, q.msg, q.ctx, q.sig)) << "we accept: " << q.what;
  }
}

using test_wasm::kWasmBuilds;
using test_wasm::wasm_module;
using test_wasm::WasmBuild;

// Empty fields are kept and the result has at least one element: "a," gives "a" and "", and an
// empty string gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

class MlDsaWasm : public ::testing::TestWithParam<WasmBuild> {};

// For each parameter set, one Node run makes a key pair, and a second signs with that key and
// verifies a native signature. The wasm secret key goes back as the hex it came in, so only its
// public half is decoded here.
TEST_P(MlDsaWasm, KeysAndSignaturesCrossBetweenWasmAndNative) {
  const fs::path module = wasm_module(GetParam());
  ASSERT_TRUE(fs::exists(module)) << module << " is missing: run `make wasm` first";
  const std::string runner = test::node_oracle_command("mldsa_wasm.mjs", "'" + module.string() + "'");
  const Bytes ctx(as_bytes("quorveler-v1").begin(), as_bytes("quorveler-v1").end());
  const Bytes m(as_bytes("QVL-TX signing bytes").begin(), as_bytes("QVL-TX signing bytes").end());
  const std::string m_hex = hex::encode(m), ctx_hex = hex::encode(ctx);

  for (ParamSet set : {ParamSet::MlDsa44, ParamSet::MlDsa65}) {
    const std::string op = std::string("ml_dsa") + set_name(set);
    // Keys from the wasm build's random source.
    const auto generated = run_node(runner, {op + "_generate"});
    ASSERT_EQ(generated.size(), 1u);
    const auto pk_sk = split(generated[0], ',');
    ASSERT_EQ(pk_sk.size(), 2u) << generated[0].substr(0, 200);
    auto wasm_pk = hex::decode(pk_sk[0]);
    ASSERT_TRUE(wasm_pk.ok());
    ASSERT_EQ(wasm_pk->size(), sizes(set).public_key);

    auto native = keygen(set);
    ASSERT_TRUE(native.ok());
    auto native_sig = sign(set, native->secret_key, m, ctx);
    ASSERT_TRUE(native_sig.ok());
    const std::string native_pk_hex = hex::encode(native->public_key);
    const std::string native_sig_hex = hex::encode(*native_sig);
    // Bit 800 is the lowest bit of byte 100. The length stays right, so the refusal has to come
    // from the content.
    const std::string tampered_hex = hex::encode(flip_bit(*native_sig, 8 * 100));

    // The two signing requests are identical on purpose: only fresh randomness can make their
    // answers differ.
    const auto answers = run_node(
        runner, {
                    op + "_sign_hedged\t" + pk_sk[1] + "," + m_hex + "," + ctx_hex,
                    op + "_sign_hedged\t" + pk_sk[1] + "," + m_hex + "," + ctx_hex,
                    op + "_verify\t" + native_pk_hex + "," + m_hex + "," + ctx_hex + "," + native_sig_hex,
                    op + "_verify\t" + native_pk_hex + "," + m_hex + "," + ctx_hex + "," + tampered_hex,
                });
    ASSERT_EQ(answers.size(), 4u);
    auto wasm_sig1 = hex::decode(answers[0]);
    auto wasm_sig2 = hex::decode(answers[1]);
    ASSERT_TRUE(wasm_sig1.ok() && wasm_sig2.ok()) << answers[0].substr(0, 200);
    EXPECT_NE(*wasm_sig1, *wasm_sig2) << op << ": the wasm build's signatures are not hedged";
    EXPECT_TRUE(verify(set, *wasm_pk, m, ctx, *wasm_sig1)) << op << ": wasm signature refused natively";
    EXPECT_TRUE(verify(set, *wasm_pk, m, ctx, *wasm_sig2)) << op;
    // The signature was made under a non-empty context, so verifying with an empty one must fail;
    // this shows that the wasm build binds the context.
    EXPECT_FALSE(verify(set, *wasm_pk, m, Bytes{}, *wasm_sig1)) << op;
    EXPECT_EQ(answers[2], "true") << op << ": native signature refused in wasm";
    EXPECT_EQ(answers[3], "false") << op << ": tampered signature accepted in wasm";
  }
}

// The build's name becomes the test name suffix, so it must be unique and use only characters that
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Builds, MlDsaWasm, ::testing::ValuesIn(kWasmBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvl::crypto::mldsa
