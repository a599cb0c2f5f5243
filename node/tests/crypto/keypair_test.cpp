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
using testkit::TempDir;

ByteView bytes_of(std::string_view s) { return as_bytes(s); }

const std::string kMessage = "QVL-TEST-v1 a canonical byte string";

// ML-DSA key pairs are cheap to make; each test that needs one makes its own.
KeyPair fresh(Alg alg) {
  auto k = KeyPair::generate(alg);
  EXPECT_TRUE(k.ok()) << k.error().message();
  return std::move(k).value();
}

// A fresh folder per test, removed afterwards.

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string upper_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The key file as `save` must write it.
std::string key_file_text(std::string_view alg, std::string_view pk_hex, std::string_view sk_hex) {
  return fmt::format("{{\n  \"alg\": \"{}\",\n  \"public_key\": \"{}\",\n  \"secret_key\": \"{}\"\n}}",
                     alg, pk_hex, sk_hex);
}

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
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(s1->size(), alg.signature_size());
  EXPECT_EQ(s2->size(), alg.signature_size());
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(crypto::verify(alg, k.public_key, bytes_of(kMessage), *s1));
  EXPECT_TRUE(crypto::verify(alg, k.public_key, bytes_of(kMessage), *s2));
}

class MlDsaKeyPair : public ::testing::TestWithParam<Alg::Value> {};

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
  flipped[3] ^= 0x01;
  Bytes bad_sig = sig;
  bad_sig[100] ^= 0x80;
  const Bytes other_ctx_sig =
      *mldsa::sign(alg == Alg::MlDsa44 ? mldsa::ParamSet::MlDsa44 : mldsa::ParamSet::MlDsa65,
                   k.secret_key, msg, bytes_of("quorveler-v2"));
  const Bytes no_ctx_sig =
      *mldsa::sign(alg == Alg::MlDsa44 ? mldsa::ParamSet::MlDsa44 : mldsa::ParamSet::MlDsa65,
                   k.secret_key, msg, {});

  struct Case {
    const char* what;
    Alg alg;
    ByteView pk, msg, sig;
  };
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
  ASSERT_TRUE(crypto::verify(alg, k.public_key, msg, sig));
  for (const auto& c : cases) EXPECT_FALSE(crypto::verify(c.alg, c.pk, c.msg, c.sig)) << c.what;
}

TEST_P(MlDsaKeyPair, SigningRefusesASecretKeyOfTheWrongLength) {
  const Alg alg = GetParam();
  KeyPair k = fresh(alg);
  for (size_t len : {size_t{0}, alg.secret_key_size() - 1, alg.secret_key_size() + 1, size_t{64}}) {
    KeyPair cut = k;
    cut.secret_key.resize(len);
    auto s = cut.sign(bytes_of(kMessage));
    ASSERT_FALSE(s.ok()) << len;
    EXPECT_EQ(s.error().message(), "bad sk len");
    EXPECT_EQ(cut.self_test().error().message(), "bad sk len");
  }
}

TEST_P(MlDsaKeyPair, SelfTestRefusesASecretKeyOfAnotherPair) {
  KeyPair k = fresh(GetParam());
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

// Every behaviour of the key file, as one table over one ML-DSA-44 pair:
// each row writes a file (or saves one) and names what load or save gives.
TEST(KeyFile, Table) {
  TempDir dir;
  const KeyPair k = fresh(Alg::MlDsa44);
  const KeyPair other = fresh(Alg::MlDsa44);
  const KeyPair k65 = fresh(Alg::MlDsa65);
  const std::string pk = hex::encode(k.public_key);
  const std::string sk = hex::encode(k.secret_key);
  const std::string file = key_file_text("ml-dsa44", pk, sk);

  // save: the exact text, mode 0600, and a second save refused.
  {
    const std::string path = dir.path("saved.json");
    ASSERT_TRUE(save_key_file(k, path).ok());
    EXPECT_EQ(read_text(path), file);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string before = read_text(path);
    Status again = save_key_file(other, path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "refusing to overwrite existing key file " + path);
    EXPECT_EQ(read_text(path), before);
  }
  // The ML-DSA-65 key file.
  {
    const std::string path = dir.path("k65.json");
    ASSERT_TRUE(save_key_file(k65, path).ok());
    const std::string text = read_text(path);
    const std::string pk65 = hex::encode(k65.public_key), sk65 = hex::encode(k65.secret_key);
    EXPECT_EQ(pk65.size(), 3904u);
    EXPECT_EQ(sk65.size(), 8064u);
    EXPECT_EQ(text, key_file_text("ml-dsa65", pk65, sk65));  // all lowercase
  }
  // Save refusals that are not an existing key file.
  {
    write_text(dir.path("other.txt"), "not a key");
    std::filesystem::create_symlink(dir.path("other.txt"), dir.path("link.json"));
    std::filesystem::create_symlink(dir.path("nowhere"), dir.path("dangling.json"));
    std::filesystem::create_directory(dir.path("folder"));
    struct Case {
      std::string path, message;
    };
    const Case cases[] = {
        {dir.path("link.json"), "refusing to overwrite existing key file " + dir.path("link.json")},
        {dir.path("dangling.json"), "refusing to overwrite existing key file " + dir.path("dangling.json")},
        {dir.path("folder"), "refusing to overwrite existing key file " + dir.path("folder")},
        {dir.path("missing/key.json"),
         "cannot create key file " + dir.path("missing/key.json") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
      Status st = save_key_file(k, c.path);
      ASSERT_FALSE(st.ok()) << c.path;
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_EQ(read_text(dir.path("other.txt")), "not a key");
    EXPECT_FALSE(std::filesystem::exists(dir.path("nowhere")));
  }

  // load: each row is a file's text; `json` rows expect the JSON reader's
  // message, which ends with the position (" at line L column C").
  const std::string cut_pk = pk.substr(0, pk.size() - 2);
  const std::string cut_sk = sk.substr(0, sk.size() - 2);
  const std::string other_sk = hex::encode(other.secret_key);
  // rho, K and tr take the first 128 bytes; s1 coefficients packed as 7
  // stand for -5, outside [-2, 2].
  std::string bad_s1_sk = sk;
  bad_s1_sk.replace(256, 2, "ff");
  auto obj = [](std::string_view a, std::string_view p, std::string_view s) {
    return fmt::format(R"({{"alg":{},"public_key":"{}","secret_key":"{}"}})", a, p, s);
  };
  struct Row {
    const char* what;
    std::string text;
    std::string message;  // empty: loads as `k`
    bool json = false;
  };
  const std::string damaged = "key file {} is damaged: ";
  const Row rows[] = {
      {"as saved", file, ""},
      {"compact, members in another order",
       R"({"secret_key":")" + sk + R"(","alg":"ml-dsa44","public_key":")" + pk + R"("})", ""},
      {"an extra member of any well-formed value",
       R"({"note":{"a":[1,2.5,null]},"alg":"ml-dsa44","public_key":")" + pk + R"(","secret_key":")" + sk +
           R"(","x":true})",
       ""},
      {"upper-case hex", obj(R"("ml-dsa44")", upper_case(pk), upper_case(sk)), ""},
      {"the algorithm as a one-member object", obj(R"({"ml-dsa44":null})", pk, sk), ""},
      {"white space after the object", file + "\n\t \n", ""},
      {"the array form", R"(["ml-dsa44",")" + pk + R"(",")" + sk + R"("])", ""},
      {"array form too short", R"(["ml-dsa44",")" + pk + R"("])",
       "invalid length 2, expected struct KeyPair with 3 elements", true},
      {"array form too long", R"(["ml-dsa44",")" + pk + R"(",")" + sk + R"(",1])",
       "invalid length 4, expected 3 elements in sequence", true},
      {"missing secret_key", R"({"alg":"ml-dsa44","public_key":")" + pk + R"("})",
       "missing field `secret_key`", true},
      {"missing alg", R"({"public_key":")" + pk + R"(","secret_key":")" + sk + R"("})",
       "missing field `alg`", true},
      {"repeated public_key",
       R"({"alg":"ml-dsa44","public_key":")" + pk + R"(","public_key":")" + pk + R"(","secret_key":")" + sk +
           R"("})",
       "duplicate field `public_key`", true},
      {"the command-line name", obj(R"("ml-dsa-44")", pk, sk), "unknown variant `ml-dsa-44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`", true},
      {"the algorithm in upper case", obj(R"("ML-DSA44")", pk, sk), "unknown variant `ML-DSA44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`", true},
      {"not an object", R"("ml-dsa44")", "invalid type: string \"ml-dsa44\", expected struct KeyPair", true},
      {"text after the object", file + " {}", "trailing characters after the JSON value", true},
      {"empty file", "", "unexpected end of input", true},
      {"odd hex", obj(R"("ml-dsa44")", pk + "0", sk), "Odd number of digits", true},
      {"0x prefix", obj(R"("ml-dsa44")", pk, "0x" + sk.substr(2)), "Invalid character 'x' at position 1", true},
      {"a non-hex digit", obj(R"("ml-dsa44")", pk.substr(0, 10) + "g" + pk.substr(11), sk),
       "Invalid character 'g' at position 10", true},
      {"public key cut short", obj(R"("ml-dsa44")", cut_pk, sk),
       damaged + "the public key has the wrong length for MlDsa44"},
      {"an ML-DSA-65 public key named ml-dsa44", obj(R"("ml-dsa44")", hex::encode(k65.public_key), sk),
       damaged + "the public key has the wrong length for MlDsa44"},
      {"a 44 key named ml-dsa65", obj(R"("ml-dsa65")", pk, sk),
       damaged + "the public key has the wrong length for MlDsa65"},
      {"the secret key of another pair", obj(R"("ml-dsa44")", pk, other_sk),
       damaged + "the secret key does not match the public key"},
      {"secret key cut short", obj(R"("ml-dsa44")", pk, cut_sk), damaged + "bad sk len"},
      {"empty secret key", obj(R"("ml-dsa44")", pk, ""), damaged + "bad sk len"},
      {"a secret key the scheme refuses (s1 out of range)", obj(R"("ml-dsa44")", pk, bad_s1_sk),
       damaged + "ML-DSA.Sign: malformed secret key"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string path = dir.path(fmt::format("row{}.json", n++));
    write_text(path, row.text);
    auto r = load_key_file(path);
    if (row.message.empty()) {
      ASSERT_TRUE(r.ok()) << row.what << ": " << r.error().message();
      EXPECT_EQ(*r, k) << row.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << row.what;
    const std::string& got = r.error().message();
    if (row.json) {
      EXPECT_EQ(got.substr(0, row.message.size() + 9), row.message + " at line ") << row.what << ": " << got;
    } else {
      EXPECT_EQ(got, fmt::format(fmt::runtime(row.message), path)) << row.what;
    }
  }

  // Files that cannot be read.
  {
    const std::string missing = dir.path("absent.json");
    EXPECT_EQ(load_key_file(missing).error().message(),
              "cannot read key file " + missing + ": No such file or directory");
    EXPECT_EQ(load_key_file(dir.path("folder")).error().message(),
              "cannot read key file " + dir.path("folder") + ": Is a directory");
    const std::string huge = dir.path("huge.json");
    write_text(huge, std::string((1u << 20) + 1, ' '));
    EXPECT_EQ(load_key_file(huge).error().message(), "cannot read key file " + huge + ": File too large");
    if (::geteuid() != 0) {  // root reads any file
      const std::string locked = dir.path("locked.json");
      write_text(locked, file);
      ::chmod(locked.c_str(), 0);
      EXPECT_EQ(load_key_file(locked).error().message(),
                "cannot read key file " + locked + ": Permission denied");
    }
  }
}

// A FIFO with no writer, a device, a symbolic link to a FIFO: refused
// before reading, so load never waits. A load that blocks is released after
// five seconds by opening the FIFO for writing, so the test fails instead of
// hanging.
TEST(KeyFile, WhatIsNotARegularFileIsRefusedUnread) {
  TempDir dir;
  const std::string fifo = dir.path("key.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir.path("key.json"));
  for (const std::string& path : {fifo, dir.path("key.json"), std::string("/dev/zero")}) {
    auto loaded = testkit::load_without_blocking(fifo, path, [&] { return load_key_file(path); });
    if (!loaded) continue;
    auto& r = *loaded;
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "cannot read key file " + path + ": it is not a regular file");
  }
}

// A save that fails part way (here writes past RLIMIT_FSIZE, as on a full
// disk) leaves no file, neither partial at the final name nor temporary
// beside it, so a retry succeeds and writes the usual bytes.
TEST(KeyFile, AFailedSaveLeavesNoFileAndARetrySucceeds) {
  TempDir dir;
  const KeyPair k = fresh(Alg::MlDsa44);
  const std::string path = dir.path("key.json");
  Status failed;
  {
    void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 4096;  // the ML-DSA-44 key file is 7,783 bytes
    ::setrlimit(RLIMIT_FSIZE, &lim);
    failed = save_key_file(k, path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "cannot create key file " + path + ": File too large");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("")));

  ASSERT_TRUE(save_key_file(k, path).ok());
  EXPECT_EQ(read_text(path),
            key_file_text("ml-dsa44", hex::encode(k.public_key), hex::encode(k.secret_key)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*load_key_file(path), k);
}

// A relative path is used and reported as given.
TEST(KeyFile, RelativePathsAreReportedAsGiven) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path(""));
  const KeyPair k = fresh(Alg::MlDsa44);
  Status first = save_key_file(k, "key.json");
  Status second = save_key_file(k, "key.json");
  auto loaded = load_key_file("key.json");
  auto absent = load_key_file("./absent.json");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(second.error().message(), "refusing to overwrite existing key file key.json");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, k);
  EXPECT_EQ(absent.error().message(), "cannot read key file ./absent.json: No such file or directory");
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
  EXPECT_EQ(want.find(sk_hex), std::string::npos);

  // The secret key's own text forms show its length only.
  EXPECT_EQ(fmt::format("{}", k.secret_key), "<secret, 2560 bytes>");
  std::ostringstream ss;
  ss << k.secret_key;
  EXPECT_EQ(ss.str(), "<secret, 2560 bytes>");
  EXPECT_EQ(::testing::PrintToString(k.secret_key), "<secret, 2560 bytes>");
}

TEST(KeyPair, EqualityComparesEveryMember) {
  const KeyPair k = fresh(Alg::MlDsa44);
  KeyPair c = k;
  EXPECT_EQ(c, k);
  c.secret_key.back() ^= 1;
  EXPECT_FALSE(c == k);
  c = k;
  c.public_key[0] ^= 1;
  EXPECT_FALSE(c == k);
  c = k;
  c.alg = Alg::MlDsa65;
  EXPECT_FALSE(c == k);
}

}  // namespace
}  // namespace qvl
