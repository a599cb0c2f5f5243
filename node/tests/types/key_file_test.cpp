#include "types/key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "util/hex.h"

namespace qvl {
namespace {

using testkit::read_text;
using testkit::TempDir;

// ML-DSA key pairs are cheap to make; each test that needs one makes its own.
KeyPair fresh_pair(Alg alg) {
  auto k = KeyPair::generate(alg);
  EXPECT_TRUE(k.ok()) << k.error().message();
  return std::move(k).value();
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
  return fmt::format("{{\n  \"alg\": \"{}\",\n  \"public_key\": \"{}\",\n  \"secret_key\": \"{}\"\n}}", alg,
                     pk_hex, sk_hex);
}

// Every behaviour of the key file, as one table over one ML-DSA-44 pair:
// each row writes a file (or saves one) and names what load or save gives.
TEST(KeyFile, Table) {
  TempDir dir;
  const KeyPair k = fresh_pair(Alg::MlDsa44);
  const KeyPair other = fresh_pair(Alg::MlDsa44);
  const KeyPair k65 = fresh_pair(Alg::MlDsa65);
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
      {"missing alg", R"({"public_key":")" + pk + R"(","secret_key":")" + sk + R"("})", "missing field `alg`",
       true},
      {"repeated public_key",
       R"({"alg":"ml-dsa44","public_key":")" + pk + R"(","public_key":")" + pk + R"(","secret_key":")" + sk +
           R"("})",
       "duplicate field `public_key`", true},
      {"the command-line name", obj(R"("ml-dsa-44")", pk, sk),
       "unknown variant `ml-dsa-44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`", true},
      {"the algorithm in upper case", obj(R"("ML-DSA44")", pk, sk),
       "unknown variant `ML-DSA44`, expected one of `ml-dsa44`, `ml-dsa65`, `slh-dsa-sha2-128s`", true},
      {"not an object", R"("ml-dsa44")", "invalid type: string \"ml-dsa44\", expected struct KeyPair", true},
      {"text after the object", file + " {}", "trailing characters after the JSON value", true},
      {"empty file", "", "unexpected end of input", true},
      {"odd hex", obj(R"("ml-dsa44")", pk + "0", sk), "Odd number of digits", true},
      {"0x prefix", obj(R"("ml-dsa44")", pk, "0x" + sk.substr(2)), "Invalid character 'x' at position 1",
       true},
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
  const KeyPair k = fresh_pair(Alg::MlDsa44);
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
  EXPECT_EQ(read_text(path), key_file_text("ml-dsa44", hex::encode(k.public_key), hex::encode(k.secret_key)));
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
  const KeyPair k = fresh_pair(Alg::MlDsa44);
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

}  // namespace
}  // namespace qvl
