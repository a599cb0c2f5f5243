// Preparing node folders: the files init_validator and init_node write
// (golden files with the random keys masked), their refusals, and what a
// failure half way leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "crypto/keypair.h"
#include "support/temp_dir.h"
#include "tools/files.h"
#include "tools/node_setup.h"
#include "types/key_file.h"
#include "util/hex.h"

namespace qvl::tools {
namespace {

namespace fs = std::filesystem;

// These tests run init_validator and init_node in temporary folders and read back what lands on
// disk. validator_run and node_run hold the fixed arguments and return the status with the printed
// text; the files are then compared with golden copies, after mask_keys has replaced values that
// come from fresh random keys. The init_node tests first need a network genesis, which
// write_network_genesis makes by running init_validator. The refusal tests look at the folder as
// well as the message, since the files left behind decide whether a second run is accepted.
std::string slurp_setup(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Golden files are read from the source tree by way of QVL_SOURCE_DIR, not from the test's working
// directory.
std::string golden_setup(const char* name) {
  return slurp_setup(std::string(QVL_SOURCE_DIR) + "/node/tests/tools/golden/" + name);
}

// Public keys, addresses and hashes made of fresh keys, shown as their kind.
std::string mask_keys(std::string text) {
  // 3,904 hex digits are the 1,952 bytes of an ML-DSA-65 public key. The single blank after the
  // colon matches the indented JSON the tools write.
  text = std::regex_replace(text, std::regex("\"pubkey\": \"[0-9a-f]{3904}\""),
                            "\"pubkey\": \"<ml-dsa-65 key>\"");
  // An address is 66 hex digits, 01 or 02 and then 64 more; a hash is 64. The word boundaries make
  // each pattern match a whole run of digits, so the tail of an address is not taken for a hash.
  text = std::regex_replace(text, std::regex("\\b0[12][0-9a-f]{64}\\b"), "<address>");
  text = std::regex_replace(text, std::regex("\\b[0-9a-f]{64}\\b"), "<hash>");
  return text;
}

// Status and output travel together so that a refusal can also be checked for having printed
// nothing.
struct SetupRun {
  Status status;
  std::string printed;
};

// Stake and faucet are whole coins. Chain id, validator name and the number before `print` are
// constant, so only the fresh keys and what derives from them differ between runs, and mask_keys
// covers those.
SetupRun validator_run(const std::string& dir, uint64_t stake = 100'000, uint64_t faucet = 1'000'000,
                       bool public_rpc = false) {
  std::ostringstream print;
  Status s = init_validator(dir, "quorveler-testnet-1", "founder", stake, faucet, public_rpc,
                            1'765'000'000'123, print);
  return {s, print.str()};
}

// Neither net nor net/node exists beforehand, so this also shows that init_validator makes the
// parent folders.
TEST(InitValidator, GoldenFiles) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path("net/node");
  SetupRun r = validator_run(dir);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(mask_keys(slurp_setup(dir + "/genesis.json")), golden_setup("init-validator.genesis.json"));
  EXPECT_EQ(slurp_setup(dir + "/node.json"), golden_setup("init-validator.node.json"));
  std::string printed = golden_setup("init-validator.out");
  // The golden output says DIR where the folder's name is printed, as the real path is known only
  // at run time.
  for (size_t at; (at = printed.find("DIR")) != std::string::npos;) printed.replace(at, 3, dir);
  EXPECT_EQ(mask_keys(r.printed), printed);

  // The keys are real, owner-only, and the ones the genesis and output name.
  const KeyPair validator = load_key_file(dir + "/validator.key.json").value();
  const KeyPair faucet = load_key_file(dir + "/faucet.key.json").value();
  EXPECT_EQ(validator.alg, Alg::MlDsa65);
  EXPECT_EQ(faucet.alg, Alg::MlDsa44);
  // The mask 0777 drops the file-type bits from st_mode and leaves the permissions; 0600 is read
  // and write for the owner alone.
  struct stat st;
  ASSERT_EQ(::stat((dir + "/validator.key.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Genesis g = Genesis::load(dir + "/genesis.json").value();
  // Masked text cannot show a wrong key, since each address looks alike. These checks compare the
  // real values: the genesis must carry the key saved in validator.key.json and the faucet's
  // address, and the unmasked output must name the validator's address and the genesis hash.
  EXPECT_EQ(g.validators.at(0).pubkey, validator.public_key);
  EXPECT_EQ(g.accounts.at(0).address, faucet.address());
  EXPECT_EQ(g.params.downtime_window, 10'000u);
  EXPECT_NE(r.printed.find("  validator address  " + validator.address().to_hex() + "\n"), std::string::npos);
  EXPECT_NE(r.printed.find("  genesis hash       " + hex::encode(g.hash()) + "\n"), std::string::npos);
  // The node's own reader takes the node.json.
  EXPECT_TRUE(node::Config::load(dir + "/node.json").ok());
}

// A faucet of 0 means none at all: no key file, no genesis account and no faucet_key in the
// config. Public RPC makes the node listen on all interfaces. The stake of 1,000 is accepted here,
// while 999 is refused in the next test, which fixes the r_min boundary.
TEST(InitValidator, NoFaucetAndPublicRpc) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path("node");
  SetupRun r = validator_run(dir, 1000, 0, true);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_FALSE(fs::exists(dir + "/faucet.key.json"));
  const Genesis g = Genesis::load(dir + "/genesis.json").value();
  EXPECT_TRUE(g.accounts.empty());
  const node::Config c = json::from_text<node::Config>(slurp_setup(dir + "/node.json")).value();
  EXPECT_FALSE(c.faucet_key);
  EXPECT_EQ(c.rpc, "0.0.0.0:8545");
  EXPECT_NE(r.printed.find("(API on port 8545)"), std::string::npos);
}

TEST(InitValidator, Refusals) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path("node");
  // A stake below r_min: the keys are written, then the genesis check fails;
  // genesis.json and node.json are not written, and a rerun is refused.
  SetupRun low = validator_run(dir, 999);
  ASSERT_FALSE(low.status.ok());
  EXPECT_EQ(low.status.error().message(), "validator founder stake is below r_min");
  // Nothing was left beside the node folder either.
  EXPECT_EQ(tmp.names(), (std::set<std::string>{"node"}));
  std::set<std::string> inside;
  for (const auto& e : fs::directory_iterator(dir)) inside.insert(e.path().filename().string());
  EXPECT_EQ(inside, (std::set<std::string>{"validator.key.json", "faucet.key.json"}));
  EXPECT_EQ(low.printed, "");
  // The stake is fine this time. The key left by the failed run is what blocks it, because an
  // existing validator key is not overwritten.
  SetupRun again = validator_run(dir);
  ASSERT_FALSE(again.status.ok());
  EXPECT_EQ(again.status.error().message(), dir + " already has a validator key; refusing to overwrite");

  // Amounts whose units do not fit 64 bits: refused before anything is made.
  const std::string big = tmp.path("big");
  // A coin is 100,000,000 units and 2^64 - 1 is 18446744073709551615, so 184467440737 whole coins
  // are the most that fit; one more would overflow.
  SetupRun huge = validator_run(big, 184'467'440'738);
  ASSERT_FALSE(huge.status.ok());
  EXPECT_EQ(huge.status.error().message(),
            "a stake of 184467440738 coins is too large (at most 184467440737 coins)");
  SetupRun huge_faucet = validator_run(big, 1000, UINT64_MAX);
  ASSERT_FALSE(huge_faucet.status.ok());
  // Covers both runs above: neither the stake nor the faucet refusal made the folder.
  EXPECT_FALSE(fs::exists(big));

  // A cap overflow of the genesis itself.
  SetupRun over = validator_run(tmp.path("over"), 100'000'000, 1);
  ASSERT_FALSE(over.status.ok());
  EXPECT_EQ(over.status.error().message(), "genesis allocates more than the 100,000,000 coin cap");
}

// Only a validator key guards the folder. A genesis.json or node.json without one is replaced, and
// loading both afterwards proves that "old" is gone.
TEST(InitValidator, ReplacesGenesisAndConfigWithoutAKey) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path("node");
  ASSERT_TRUE(write_plain(dir + "/genesis.json", "old").ok());
  ASSERT_TRUE(write_plain(dir + "/node.json", "old").ok());
  ASSERT_TRUE(validator_run(dir).status.ok());
  EXPECT_TRUE(Genesis::load(dir + "/genesis.json").ok());
  EXPECT_TRUE(node::Config::load(dir + "/node.json").ok());
}

// A validated genesis of a network to join.
std::string write_network_genesis(const testkit::TempDir& tmp) {
  const std::string net = tmp.path("net");
  std::ostringstream print;
  EXPECT_TRUE(
      init_validator(net, "quorveler-testnet-1", "founder", 100'000, 0, false, 1'765'000'000'123, print)
          .ok());
  // Extra white space: the copy must keep the bytes as they are.
  const std::string path = tmp.path("shared genesis.json");
  EXPECT_TRUE(write_plain(path, slurp_setup(net + "/genesis.json") + "\n\n").ok());
  return path;
}

// The second peer argument holds two addresses joined by a comma, so the golden node.json also
// fixes how such an entry is written.
SetupRun node_run(const std::string& dir, const std::string& genesis, bool validator,
                  std::optional<node::Checkpoint> checkpoint = std::nullopt) {
  std::ostringstream print;
  Status s = init_node(dir, genesis, {"a:1", "b:2,c:3"}, checkpoint, validator, print);
  return {s, print.str()};
}

TEST(InitNode, GoldenFiles) {
  testkit::TempDir tmp;
  const std::string genesis = write_network_genesis(tmp);
  const std::string plain = tmp.path("plain");
  // The checkpoint hash is not even hex, which shows that init_node records it without judging it.
  SetupRun r = node_run(plain, genesis, false, node::Checkpoint{120, "not-checked-here"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  // The shared genesis ends in extra newlines, so parsing and writing it anew would fail this
  // comparison.
  EXPECT_EQ(slurp_setup(plain + "/genesis.json"), slurp_setup(genesis));
  EXPECT_EQ(slurp_setup(plain + "/node.json"), golden_setup("init-node.node.json"));
  const Genesis g = Genesis::load(genesis).value();
  EXPECT_EQ(r.printed, "Node for 'quorveler-testnet-1' set up in " + plain + " (genesis hash " +
                           hex::encode(g.hash()) + ")\nStart it: quorveler run --config " + plain +
                           "/node.json\n");
  EXPECT_FALSE(fs::exists(plain + "/validator.key.json"));

  const std::string val = tmp.path("val");
  SetupRun v = node_run(val, genesis, true);
  ASSERT_TRUE(v.status.ok()) << v.status.error().message();
  EXPECT_EQ(slurp_setup(val + "/node.json"), golden_setup("init-node.validator.node.json"));
  const KeyPair key = load_key_file(val + "/validator.key.json").value();
  EXPECT_EQ(key.alg, Alg::MlDsa65);
  EXPECT_EQ(
      v.printed.rfind(
          "validator key created: " + key.address().to_hex() + " (fund it, then `quorveler bond`)\n", 0),
      0u);
}

TEST(InitNode, Refusals) {
  testkit::TempDir tmp;
  const std::string genesis = write_network_genesis(tmp);

  // Here node.json is the guard, unlike init_validator, which looks for the validator key.
  const std::string dir = tmp.path("node");
  ASSERT_TRUE(node_run(dir, genesis, false).status.ok());
  SetupRun again = node_run(dir, genesis, false);
  ASSERT_FALSE(again.status.ok());
  EXPECT_EQ(again.status.error().message(), dir + " already has a node.json");

  // A genesis that does not load: the folder is made, nothing put into it.
  const std::string bad = tmp.path("bad-genesis.json");
  ASSERT_TRUE(write_plain(bad, "{\"chain_id\":1}").ok());
  const std::string fresh = tmp.path("fresh/node");
  SetupRun r = node_run(fresh, bad, false);
  ASSERT_FALSE(r.status.ok());
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));
  SetupRun missing = node_run(tmp.path("m"), tmp.path("nowhere.json"), false);
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().message(),
            "cannot read " + tmp.path("nowhere.json") + ": No such file or directory");

  // A validator key already there: the genesis is copied, then the key save
  // is refused and no node.json written.
  const std::string keyed = tmp.path("keyed");
  // "{}" is no usable key file; its existence is enough for the refusal.
  ASSERT_TRUE(write_plain(keyed + "/validator.key.json", "{}").ok());
  SetupRun k = node_run(keyed, genesis, true);
  ASSERT_FALSE(k.status.ok());
  EXPECT_EQ(k.status.error().message(),
            "refusing to overwrite existing key file " + keyed + "/validator.key.json");
  EXPECT_TRUE(fs::exists(keyed + "/genesis.json"));
  EXPECT_FALSE(fs::exists(keyed + "/node.json"));
}

// Source and destination are the same file here. A copy that emptied the destination before
// reading the source would destroy the genesis.
TEST(InitNode, GenesisInsideTheTargetStaysIntact) {
  testkit::TempDir tmp;
  const std::string genesis = write_network_genesis(tmp);
  const std::string dir = tmp.path("node");
  const std::string inside = dir + "/genesis.json";
  ASSERT_TRUE(write_plain(inside, slurp_setup(genesis)).ok());
  ASSERT_TRUE(node_run(dir, inside, false).status.ok());
  EXPECT_EQ(slurp_setup(inside), slurp_setup(genesis));
  // Named by another spelling of the same path, too.
  const std::string dir2 = tmp.path("node2");
  ASSERT_TRUE(write_plain(dir2 + "/genesis.json", slurp_setup(genesis)).ok());
  // The "/./" makes the two names differ as text while they mean one file, so comparing path
  // strings would not be enough.
  ASSERT_TRUE(node_run(dir2, dir2 + "/./genesis.json", false).status.ok());
  EXPECT_EQ(slurp_setup(dir2 + "/genesis.json"), slurp_setup(genesis));
}

}  // namespace
}  // namespace qvl::tools
