// SHA3-256, SHAKE128/256, SHA-256, HMAC-SHA-256 and MGF1-SHA-256: published
// examples, a differential run against Python's hashlib over every input
// length 0..700 and a few long inputs, and the incremental interfaces
// against the one-shot functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/keccak_x4.h"
#include "crypto/sha256.h"
#include "util/cpu.h"
#include "util/fault.h"
#include "util/hex.h"

namespace qvl::crypto {
namespace {

std::string hx(ByteView b) { return hex::encode(b); }
Bytes rep(uint8_t byte, size_t n) { return Bytes(n, byte); }
Bytes txt(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Dereferences the result unchecked, so it is only for literals known to be valid hex.
Bytes unhex(std::string_view s) { return *hex::decode(s); }

// The size of the output buffer sets how many bytes are squeezed. A value of bits other than 128
// selects SHAKE256.
Bytes shake(int bits, ByteView in, size_t n) {
  Bytes out(n);
  bits == 128 ? shake128(in, out) : shake256(in, out);
  return out;
}

TEST(Hash, PublishedExamples) {
  const Bytes a3 = rep(0xa3, 200);  // the FIPS 202 example message of 1600 bits
  // The rows hold finished digests. The lambdas are called on the spot to copy a fixed-size Hash
  // into Bytes, so that outputs of different lengths share one type.
  struct Case {
    const char* what;
    Bytes got;
    const char* want;
  } cases[] = {
      {"sha3 empty",
       [] {
         Hash h = sha3({});
         return Bytes(h.begin(), h.end());
       }(),
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3 abc",
       [] {
         Hash h = sha3(as_bytes("abc"));
         return Bytes(h.begin(), h.end());
       }(),
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3 a3x200",
       [&] {
         Hash h = sha3(a3);
         return Bytes(h.begin(), h.end());
       }(),
       "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {"shake128 empty", shake(128, {}, 32),
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"shake256 empty", shake(256, {}, 64),
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
       "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"shake128 a3x200", shake(128, a3, 32),
       "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {"shake256 a3x200", shake(256, a3, 32),
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"},
      {"sha256 empty",
       [] {
         Hash h = sha256({});
         return Bytes(h.begin(), h.end());
       }(),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc",
       [] {
         Hash h = sha256(as_bytes("abc"));
         return Bytes(h.begin(), h.end());
       }(),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 two blocks",
       [] {
         // The message is 56 bytes. With the 0x80 byte and the eight-byte length it needs 65, one
         // more than a block, so the padding spills into a second block.
         Hash h = sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
         return Bytes(h.begin(), h.end());
       }(),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256 million a",
       [] {
         // A million bytes is exactly 15625 blocks of 64, so the padding fills a block of its own.
         Hash h = sha256(rep('a', 1000000));
         return Bytes(h.begin(), h.end());
       }(),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // MGF1-SHA-256("bar", 50), the example of the MGF1 literature.
      {"mgf1 bar 50",
       [] {
         // 50 bytes take two SHA-256 outputs: 32 bytes of the first and 18 of the second.
         Bytes m(50);
         mgf1_sha256(as_bytes("bar"), m);
         return m;
       }(),
       "382576a7841021cc28fc4c0948753fb8312090cea942ea4c4e735d10dc724b155f9f6069f289d61daca0cb814502ef04eae"
       "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hx(c.got), c.want) << c.what;
}

TEST(Hash, HmacRfc4231) {
  // Longer than the 64-byte block, so HMAC must replace the key by its hash first. Cases 6 and 7
  // depend on that step.
  const Bytes big_key = rep(0xaa, 131);
  struct Case {
    int number;
    Bytes key, data;
    const char* mac;
  } cases[] = {
      {1, rep(0x0b, 20), txt("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, txt("Jefe"), txt("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, rep(0xaa, 20), rep(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), rep(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {6, big_key, txt("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, big_key,
       txt("This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hx(hmac_sha256(c.key, c.data)), c.mac) << "test case " << c.number;
}

// The inputs of tools/oracle/hash_oracle.py: n bytes of the splitmix64
// stream seeded with n * 2^32 + salt.
Bytes oracle_message(size_t n, uint64_t salt = 0) {
  // Length and salt sit in separate halves of the seed, so a shorter message is not simply a
  // prefix of a longer one. The script must derive the same stream: a change here without the same
  // change there makes every comparison fail.
  uint64_t state = (uint64_t{n} << 32) + salt;
  Bytes out;
  // Whole eight-byte words are appended, which can overshoot by up to seven bytes. For n = 10 the
  // loop makes 16 bytes and the resize below cuts them to 10.
  out.reserve(n + 8);
  while (out.size() < n) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Low byte first, independent of the machine's byte order.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(z >> (8 * i)));
  }
  out.resize(n);
  return out;
}

// Returns the script's whole output, or an empty string if it could not be started or exited with
// an error. The caller tests for empty, so failure needs no other signal.
std::string run_oracle() {
  const std::string cmd = std::string(QVL_PYTHON) + " " + QVL_SOURCE_DIR + "/tools/oracle/hash_oracle.py";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[1 << 16];
  // Reads until the end of the output before pclose, so the script is not cut off while still
  // writing.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // A non-zero exit discards what was read, since a partial list could otherwise pass as a
  // complete one.
  if (pclose(pipe) != 0) return {};
  return out;
}

TEST(Hash, AgreesWithHashlibOnEveryLength) {
  const std::string oracle = run_oracle();
  ASSERT_FALSE(oracle.empty()) << "tools/oracle/hash_oracle.py did not run (python3 is required)";
  std::istringstream lines(oracle);
  std::string fn, line;
  size_t in_len, out_len;
  std::map<std::string, int> checked;
  // Messages are kept by length, because the plain hash and SHAKE lines of one length all use the
  // same input with salt 0.
  std::map<size_t, Bytes> messages;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string want;
    // A line holds the function, two lengths and the expected hex. The second length is usually
    // the output size.
    ASSERT_TRUE(f >> fn >> in_len >> out_len) << line;
    f >> want;  // empty for an empty output
    std::string got;
    if (fn == "hmac-sha256") {
      // For HMAC the two numbers are the key length and the data length. The salts 1 and 2 keep
      // key and data different even when their lengths are equal.
      got = hx(hmac_sha256(oracle_message(in_len, 1), oracle_message(out_len, 2)));
    } else if (fn == "mgf1-sha256") {
      Bytes mask(out_len);
      mgf1_sha256(oracle_message(in_len, 3), mask);
      got = hx(mask);
    } else {
      auto it = messages.find(in_len);
      if (it == messages.end()) it = messages.emplace(in_len, oracle_message(in_len)).first;
      const Bytes& m = it->second;
      if (fn == "sha3-256")
        got = hx(sha3_256(m));
      else if (fn == "sha256")
        got = hx(sha256(m));
      else if (fn == "shake128")
        got = hx(shake(128, m, out_len));
      else if (fn == "shake256")
        got = hx(shake(256, m, out_len));
      else
        FAIL() << "unknown oracle line " << line;
    }
    ASSERT_EQ(got, want) << fn << " of " << in_len << " bytes, " << out_len << " out";
    // Counted per function so that the totals below notice an oracle that printed too few lines.
    ++checked[fn];
  }
  // 701 short lengths and 3 long ones; five output lengths per SHAKE.
  EXPECT_EQ(checked["sha3-256"], 704);
  EXPECT_EQ(checked["sha256"], 704);
  EXPECT_EQ(checked["shake128"], 704 * 5);
  EXPECT_EQ(checked["shake256"], 704 * 5);
  // operator[] yields 0 for a function that never appeared, so a missing group fails here.
  EXPECT_GT(checked["hmac-sha256"], 0);
  EXPECT_GT(checked["mgf1-sha256"], 0);
}

// Splits `m` at random points; the pieces, absorbed one by one, must give
// the one-shot result.
std::vector<ByteView> random_pieces(const Bytes& m, std::mt19937& rng) {
  // The pieces are views into m, which must outlive them. An empty m gives no pieces at all.
  std::vector<ByteView> pieces;
  size_t at = 0;
  while (at < m.size()) {
    // About a third of the draws allow up to 399 bytes, enough to span several blocks; the rest
    // are 0 to 8, which leaves partly filled blocks. A draw of 0 adds an empty piece and the loop
    // simply draws again.
    size_t n = std::min<size_t>(m.size() - at, rng() % 3 == 0 ? rng() % 400 : rng() % 9);
    pieces.push_back(ByteView(m).subspan(at, n));
    at += n;
  }
  return pieces;
}

template <typename Sponge>
void check_sponge(void (*once)(ByteView, std::span<uint8_t>), std::mt19937& rng) {
  // 136 and 168 are the block sizes of SHAKE256 and SHAKE128. The lengths on either side test a
  // block that is nearly full, exactly full and just passed.
  for (size_t len : {0, 1, 7, 8, 135, 136, 137, 167, 168, 169, 500, 1000}) {
    const Bytes m = oracle_message(len, 9);
    // 700 bytes run past four blocks of SHAKE128 (672) and five of SHAKE256 (680), so squeezing
    // has to permute again several times.
    Bytes want(700);
    once(m, want);
    Sponge s;
    for (ByteView piece : random_pieces(m, rng)) s.absorb(piece);
    Bytes got(700);
    size_t at = 0;
    while (at < got.size()) {
      size_t n = std::min<size_t>(got.size() - at, rng() % 200);
      s.squeeze(std::span(got).subspan(at, n));
      at += n;
    }
    ASSERT_EQ(hx(got), hx(want)) << "input length " << len;
  }
}

TEST(Hash, IncrementalAbsorbAndSqueezeMatchOneShot) {
  // A fixed seed makes the same splits on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  check_sponge<Shake128>(shake128, rng);
  check_sponge<Shake256>(shake256, rng);
  // 55 is the longest input whose SHA-256 padding still fits the same block (55 + 1 + 8 = 64); 56
  // needs another. 136 is the SHA3-256 block size.
  for (size_t len : {0, 55, 56, 63, 64, 65, 136, 137, 1000}) {
    const Bytes m = oracle_message(len, 5);
    Sha3_256 s3;
    Sha256 s2;
    for (ByteView piece : random_pieces(m, rng)) {
      s3.update(piece);
      s2.update(piece);
    }
    EXPECT_EQ(s3.finish(), sha3_256(m)) << len;
    EXPECT_EQ(s2.finish(), sha256(m)) << len;
  }
}

TEST(Hash, EmptyPiecesAndOutputsAreHarmless) {
  Bytes none;  // its data() may be null
  // These calls have no result to compare; they only have to return normally with nothing to read
  // or write.
  shake128(as_bytes("abc"), none);
  shake256(none, none);
  Shake128 s;
  s.absorb(none);
  s.squeeze(none);
  Sha256 h;
  h.update(as_bytes("a"));
  // An empty update in the middle must leave the state as it was.
  h.update(none);
  EXPECT_EQ(h.finish(), sha256(as_bytes("a")));
  Bytes mask;
  mgf1_sha256(none, mask);
  // HMAC fills a short key with zeros up to the 64-byte block, and a key of exactly 64 bytes is
  // used as it is, so both calls work with the same block.
  EXPECT_EQ(hmac_sha256(none, none), hmac_sha256(Bytes(64, 0), none)) << "an empty key is 64 zero bytes";
}

TEST(Hash, ForkedStateContinuesIndependently) {
  Sha3_256 prefix;
  prefix.update(as_bytes("QVL-"));
  // A copy takes the absorbed bytes with it, so a shared prefix is hashed once. The original is
  // not finished, and neither copy affects the other.
  Sha3_256 a = prefix, b = prefix;
  a.update(as_bytes("TX"));
  b.update(as_bytes("VOTE"));
  EXPECT_EQ(a.finish(), sha3(as_bytes("QVL-TX")));
  EXPECT_EQ(b.finish(), sha3(as_bytes("QVL-VOTE")));
}

TEST(Hash, MisuseAfterTheEndIsAFault) {
  Shake128 s;
  uint8_t out[4];
  // The first squeeze ends the input. Bytes absorbed later could not belong to the message already
  // padded, so they are refused, as is an update after finish().
  s.squeeze(out);
  EXPECT_THROW(s.absorb(as_bytes("x")), InternalFault);
  Sha256 h;
  (void)h.finish();
  EXPECT_THROW(h.update(as_bytes("x")), InternalFault);
}

TEST(Hash, Sha256ImplementationsAgree) {
  if (!sha256_available(Sha256Impl::kShaNi)) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937_64 rng(11);
  for (size_t blocks : {1, 2, 3, 17}) {
    // The compression function takes whole blocks and adds no padding, so the data is an exact
    // multiple of 64 bytes.
    Bytes data(64 * blocks);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint32_t a[8], b[8];
    // Both start from the same random state instead of the standard initial value, as a later
    // block of a long message would.
    for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
    sha256_compress(Sha256Impl::kPortable, a, data.data(), blocks);
    sha256_compress(Sha256Impl::kShaNi, b, data.data(), blocks);
    EXPECT_TRUE(std::equal(a, a + 8, b)) << blocks << " blocks";
  }
}

// Every kernel of the four- and eight-state permutations (eight states run
// as two groups of four below AVX-512) against the scalar one.
template <size_t W>
void check_lanes_against_scalar(void (*named)(cpu::Kernel, KeccakLanes<W>&), void (*own)(KeccakLanes<W>&)) {
  std::mt19937_64 rng(13 + W);
  KeccakLanes<W> start;
  // The two layouts are transposed: lane 2 of state 1 is scalar[1][2] here and lanes[2][1] in the
  // interleaved form.
  uint64_t scalar[W][25];
  for (int i = 0; i < 25; ++i)
    for (size_t j = 0; j < W; ++j) scalar[j][i] = start.lanes[i][j] = rng();
  for (size_t j = 0; j < W; ++j)
    for (int r = 0; r < 3; ++r) keccak_f1600(scalar[j]);
  int ran = 0;
  for (cpu::Kernel k : {cpu::Kernel::kPortable, cpu::Kernel::kAvx2, cpu::Kernel::kAvx512}) {
    if (!cpu::can_run(k)) {
      // Naming a kernel the processor cannot run has to throw before one of its instructions is
      // executed.
      EXPECT_THROW(named(k, start), InternalFault) << cpu::kernel_name(k);
      continue;
    }
    KeccakLanes<W> s = start;
    // Three rounds of the whole permutation feed each result back in, so a misplaced output lane
    // spoils the next input too.
    for (int r = 0; r < 3; ++r) named(k, s);
    for (int i = 0; i < 25; ++i)
      for (size_t j = 0; j < W; ++j)
        ASSERT_EQ(s.lanes[i][j], scalar[j][i]) << W << " states, " << cpu::kernel_name(k) << " lane " << i << " state " << j;
    ++ran;
  }
  // The portable kernel can run everywhere, so zero here would mean the loop compared nothing.
  EXPECT_GE(ran, 1);
  // The process's own choice gives the same.
  KeccakLanes<W> s = start;
  for (int r = 0; r < 3; ++r) own(s);
  for (int i = 0; i < 25; ++i)
    for (size_t j = 0; j < W; ++j) ASSERT_EQ(s.lanes[i][j], scalar[j][i]) << W << " states, lane " << i;
}

TEST(KeccakX4, EveryImplementationMatchesScalarPermutations) {
  // The same name is passed twice, and the parameter types pick the overload: the one that takes a
  // kernel, then the one that uses the process's choice.
  check_lanes_against_scalar<4>(keccak_f1600_x4, keccak_f1600_x4);
  check_lanes_against_scalar<8>(keccak_f1600_x8, keccak_f1600_x8);
}

template <typename X, typename One>
void check_shake_lanes(std::mt19937& rng) {
  // Stream j of the several-way sponge equals the single sponge on its
  // input, over lengths around the rate and outputs split at random points.
  constexpr size_t W = X::ways;
  for (size_t len : {0, 1, 33, 34, 135, 136, 137, 167, 168, 169, 400}) {
    std::array<Bytes, W> in;
    // Each stream has its own salt and thus its own input, so results swapped between streams
    // would be caught.
    for (size_t j = 0; j < W; ++j) in[j] = oracle_message(len, 100 + static_cast<int>(j));
    X x;
    size_t at = 0;
    while (at < len) {
      size_t n = std::min<size_t>(len - at, rng() % 150);
      std::array<ByteView, W> pieces;
      // Every stream gets a piece of the same length at the same offset, as the several-way sponge
      // requires.
      for (size_t j = 0; j < W; ++j) pieces[j] = ByteView(in[j]).subspan(at, n);
      x.absorb(pieces);
      at += n;
    }
    std::array<Bytes, W> out;
    // Two full blocks and five bytes, 341 for SHAKE128 and 277 for SHAKE256, so the output reaches
    // into a third block.
    for (auto& o : out) o.resize(2 * X::rate + 5);
    at = 0;
    while (at < out[0].size()) {
      size_t n = std::min<size_t>(out[0].size() - at, rng() % 200);
      std::array<std::span<uint8_t>, W> pieces;
      for (size_t j = 0; j < W; ++j) pieces[j] = std::span(out[j]).subspan(at, n);
      x.squeeze(pieces);
      at += n;
    }
    for (size_t j = 0; j < W; ++j) {
      One one;
      one.absorb(in[j]);
      Bytes want(out[j].size());
      one.squeeze(want);
      ASSERT_EQ(hx(out[j]), hx(want)) << W << " streams, input length " << len << ", stream " << j;
    }
  }
}

TEST(KeccakX4, ShakeStreamsMatchTheSingleSponge) {
  std::mt19937 rng(17);
  check_shake_lanes<Shake128x4, Shake128>(rng);
  check_shake_lanes<Shake256x4, Shake256>(rng);
  check_shake_lanes<Shake128x8, Shake128>(rng);
  check_shake_lanes<Shake256x8, Shake256>(rng);
}

// Four messages hashed side by side give each its own SHA3-256, whatever
// their lengths: equal ones, one ending a block early or late, an empty one.
TEST(KeccakX4, Sha3OfFourMessagesOfAnyLengths) {
  // The block size is 136: 135 bytes leave room for the padding, while 136 fill the block and need
  // another. Mixed rows such as 0, 136, 137, 400 make the four messages finish after different
  // numbers of blocks.
  const std::vector<std::array<size_t, 4>> shapes = {
      {0, 0, 0, 0},       {135, 135, 135, 135},    {136, 136, 136, 136}, {2500, 2500, 2500, 2500},
      {0, 136, 137, 400}, {2500, 181, 1493, 2500}, {271, 272, 273, 1},   {5000, 0, 3, 136}};
  for (const auto& shape : shapes) {
    std::array<Bytes, 4> in;
    std::array<ByteView, 4> views;
    std::array<Hash, 4> out;
    std::array<Hash*, 4> dest;
    for (int j = 0; j < 4; ++j) {
      in[j] = oracle_message(shape[j], 200 + j);
      views[j] = in[j];
      dest[j] = &out[j];
    }
    sha3_256_x4(views, dest);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], sha3_256(in[j])) << shape[j] << " bytes, message " << j;
  }
  // Any number of messages, four at a time.
  std::vector<Bytes> many;
  for (size_t i = 0; i < 9; ++i) many.push_back(oracle_message(100 * i + 7, 300 + static_cast<int>(i)));
  // Counts 0 to 9 cover no group, full groups and every remainder; 9 is two groups of four and one
  // message left over.
  for (size_t n = 0; n <= many.size(); ++n) {
    std::vector<ByteView> views(many.begin(), many.begin() + static_cast<long>(n));
    std::vector<Hash> out(n);
    sha3_256_all(views, out);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], sha3_256(many[i])) << n << " messages, " << i;
  }
  std::vector<Hash> one;
  // Two messages but no room for a digest: the counts must match.
  EXPECT_THROW(sha3_256_all(std::vector<ByteView>(2), one), InternalFault);
}

TEST(KeccakX4, UnequalLengthsAreAFault) {
  Shake128x4 s;
  // One permutation moves all four states together, so the streams have to reach the end of a
  // block at the same time. A stream that is one byte shorter, or an output one byte longer, is
  // refused.
  const Bytes a(34), b(33);
  EXPECT_THROW(s.absorb({a, a, b, a}), InternalFault);
  Bytes o1(10), o2(11);
  EXPECT_THROW(s.squeeze({o1, o1, o1, o2}), InternalFault);
}

}  // namespace
}  // namespace qvl::crypto
