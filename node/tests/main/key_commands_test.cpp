// keygen, address, genesis, genesis-hash and write_json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "genesis/genesis.h"
#include "main/json_file.h"
#include "wallet_fixture.h"

namespace qvl::cli {
namespace {

using testing::CommandRun;
using testing::WalletFixture;

using KeyCommands = WalletFixture;

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a comparison
// with real content then fails.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

mode_t mode_of(const std::string& p) {
  // Zeroed first, so that a failed stat yields mode 0, which matches none of the modes expected
  // below.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

// The address command serves as the reference for what keygen prints, so both must derive the same
// address from the saved file.
TEST_F(KeyCommands, KeygenWritesAPrivateKeyOnceAndPrintsBothForms) {
  const CommandRun r = run("keygen --out {D}/w.json");
  ASSERT_EQ(r.status, 0) << r.error;
  // Readable and writable by the owner alone, since the file holds the secret key.
  EXPECT_EQ(mode_of(path("w.json")), 0600u);
  const std::string first = slurp(path("w.json"));
  const std::string test_form = run("address --key {D}/w.json").out;
  const std::string main_form = run("address --key {D}/w.json --mainnet").out;
  const std::string hex_form = run("address --key {D}/w.json --mainnet --hex").out;
  // The substr calls below cut the last character, which is right only if it is the newline.
  ASSERT_EQ(test_form.back(), '\n');
  EXPECT_EQ(r.out, "address " + test_form.substr(0, test_form.size() - 1) + "  (mainnet form " +
                       main_form.substr(0, main_form.size() - 1) + ")\nkey saved to " + path("w.json") +
                       " - back it up and keep it private\n");
  // The count includes the closing newline, which leaves 66 characters for the address.
  EXPECT_EQ(hex_form.size(), 67u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(main_form.rfind("qvlr1", 0), 0u);

  // Uses another algorithm, so an overwrite would be sure to change the content compared at the
  // end.
  const CommandRun again = run("keygen --alg ml-dsa-65 --out {D}/w.json");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.error, "refusing to overwrite existing key file " + path("w.json"));
  EXPECT_TRUE(again.out.empty());
  EXPECT_EQ(slurp(path("w.json")), first);
}

TEST_F(KeyCommands, KeygenRefusals) {
  // keygen does not create missing folders, unlike genesis, which writes to deep/er/g.json in the
  // next test.
  const CommandRun missing = run("keygen --out {D}/no/such/k.json");
  EXPECT_EQ(missing.status, 1);
  // Checks only the part before the system's own error text.
  EXPECT_EQ(missing.error.rfind("cannot create key file " + path("no/such/k.json") + ": ", 0), 0u)
      << missing.error;
  EXPECT_FALSE(std::filesystem::exists(dir() / "no"));
  // Algorithm names are case-sensitive.
  const CommandRun alg = run("keygen --alg ML-DSA-44 --out {D}/x.json");
  EXPECT_EQ(alg.error, "unknown algorithm 'ML-DSA-44' (use ml-dsa-44, ml-dsa-65, slh-dsa-sha2-128s)");
}

TEST_F(KeyCommands, GenesisBuildsChecksAndWrites) {
  // A public-key file is enough for a genesis validator: the builder never
  // needs another validator's secret key.
  const KeyPair third = make_key("third.json", Alg::MlDsa65);
  {
    std::ofstream f(path("pub.json"));
    f << R"({"alg":"ml-dsa65","pubkey":")" << hex::encode(third.public_key) << R"("})";
  }
  // These names contain the separators of NAME=KEYFILE:STAKE. The first "=" ends the name and the
  // last ":" starts the stake, so "x:y={D}/with:colon.json:2.5" gives the name x:y, the file
  // with:colon.json and the stake 2.5.
  std::filesystem::copy_file(path("n.json"), path("b=c.json"));
  std::filesystem::copy_file(path("s.json"), path("with:colon.json"));
  const CommandRun r =
      run("genesis --chain-id quorveler-localnet --validator a={D}/b=c.json:10000 --validator "
          "x:y={D}/with:colon.json:2.5 "
          "--validator p={D}/pub.json:1000 --faucet-key {K} --r-min-coins 1 --out {D}/deep/er/g.json");
  ASSERT_EQ(r.status, 0) << r.error;
  auto g = Genesis::load(path("deep/er/g.json"));
  ASSERT_TRUE(g.ok()) << g.error().message();
  ASSERT_EQ(g->validators.size(), 3u);
  EXPECT_EQ(g->validators[0].name, "a");
  // A coin has 8 decimal places: 10000 coins are 10000 * 100,000,000 = 1,000,000,000,000 units,
  // and 2.5 coins are 250,000,000.
  EXPECT_EQ(g->validators[0].stake, 1'000'000'000'000u);
  EXPECT_EQ(g->validators[1].name, "x:y");
  EXPECT_EQ(g->validators[1].stake, 250'000'000u);
  EXPECT_EQ(g->validators[2].pubkey, third.public_key);
  ASSERT_EQ(g->accounts.size(), 1u);
  EXPECT_EQ(g->accounts[0].address, key.address());
  EXPECT_EQ(g->accounts[0].balance, 100'000'000'000'000u);
  EXPECT_EQ(g->accounts[0].note, "testnet faucet");
  // One hour is 3,600,000 ms, so the default 504 hours of unbonding come to 1,814,400,000 ms.
  EXPECT_EQ(g->params.epoch_ms, 3'600'000u);
  EXPECT_EQ(g->params.unbonding_ms, 1'814'400'000u);
  EXPECT_EQ(g->params.heartbeat_ms, 30'000u);
  // The run lowers the minimum to 1 coin because the stake of 2.5 would fall below the default of
  // 1000.
  EXPECT_EQ(g->params.r_min, 100'000'000u);
  const std::string hash = hex::encode(g->hash());
  EXPECT_EQ(r.out, "genesis written to " + path("deep/er/g.json") + " (hash " + hash + ")\n");

  const CommandRun h = run("genesis-hash --genesis {D}/deep/er/g.json");
  ASSERT_EQ(h.status, 0) << h.error;
  // The hash stands alone on standard output and the chain goes to standard error, so a script can
  // capture the hash directly.
  EXPECT_EQ(h.out, hash + "\n");
  EXPECT_EQ(h.err, "chain quorveler-localnet (addresses tqvlr1...)\n");
}

TEST_F(KeyCommands, GenesisRefusalsWriteNothing) {
  // The two overflow rows pass the 64-bit limit of 18,446,744,073,709,551,615 by little:
  // 184467440738 coins * 100,000,000 is 18,446,744,073,800,000,000, and 5124095576031 hours *
  // 3,600,000 is 18,446,744,073,711,600,000.
  struct Case {
    std::string options;
    std::string error;
  } const cases[] = {
      {"--validator a", "use NAME=KEYFILE:STAKE_COINS"},
      {"--validator a={N}", "use NAME=KEYFILE:STAKE_COINS"},
      {"--validator a={D}/none.json:1",
       "cannot read key file " + path("none.json") + ": No such file or directory"},
      {"--validator a={N}:1.5x",
       "bad amount '1.5x': it is not a number; write an amount as digits with at most 8 decimal places, such "
       "as 12.5"},
      {"--validator a={N}:10000 --heartbeat-secs 1",
       "epoch_ms and block_time_ms must be positive, and heartbeat_ms >= block_time_ms"},
      {"--validator a={N}:10000 --heartbeat-secs 601",
       "heartbeat_ms must not exceed the emission interval cap"},
      {"--validator a={N}:10000 --faucet-key {K} --faucet-coins 184467440738",
       "--faucet-coins 184467440738 is too large"},
      {"--validator a={N}:10000 --epoch-hours 5124095576031", "--epoch-hours 5124095576031 is too large"},
      {"--validator a={N}:999", "validator a stake is below r_min"},
  };
  for (const Case& c : cases) {
    const CommandRun r = run("genesis --chain-id c " + c.options + " --out {D}/g.json");
    EXPECT_EQ(r.status, 1) << c.options;
    EXPECT_EQ(r.error, c.error) << c.options;
    // All rows share one output path, so a file left by any of them would be noticed.
    EXPECT_FALSE(std::filesystem::exists(dir() / "g.json")) << c.options;
  }
  // --faucet-coins alone adds no account.
  ASSERT_EQ(run("genesis --chain-id c --validator a={N}:10000 --faucet-coins 5 --out {D}/g.json").status, 0);
  EXPECT_TRUE(Genesis::load(path("g.json"))->accounts.empty());
}

// The chain id decides the prefix: quorveler-1 gets qvlr1, while quorveler-localnet above gets
// tqvlr1.
TEST_F(KeyCommands, GenesisHashNamesTheMainPrefixOnlyForTheMainChain) {
  ASSERT_EQ(run("genesis --chain-id quorveler-1 --validator a={N}:10000 --out {D}/m.json").status, 0);
  EXPECT_EQ(run("genesis-hash --genesis {D}/m.json").err, "chain quorveler-1 (addresses qvlr1...)\n");
  const CommandRun bad = run("genesis-hash --genesis {D}/none.json");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.empty());
}

TEST_F(KeyCommands, WriteJsonReplacesWholeAndKeepsTheMode) {
  const std::string p = path("a/b/doc.json");
  // Neither a nor a/b exists yet, so write_json has to create both. The text is stored without an
  // added newline.
  ASSERT_TRUE(write_json(p, "{\n  \"x\": 1\n}").ok());
  EXPECT_EQ(slurp(p), "{\n  \"x\": 1\n}");
  ::chmod(p.c_str(), 0640);
  // The new text is shorter than the old one, so any bytes left over would show.
  ASSERT_TRUE(write_json(p, "[]").ok());
  EXPECT_EQ(slurp(p), "[]");
  EXPECT_EQ(mode_of(p), 0640u);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir() / "a/b")) ++entries;
  // Just doc.json may remain; a leftover temporary file would make it 2.
  EXPECT_EQ(entries, 1u);
  // A folder in the way fails, and the old file is not touched.
  std::filesystem::create_directories(dir() / "c/doc.json");
  // Here the target name is a folder. In the next case the parent is a regular file, so no folder
  // can be made there.
  EXPECT_FALSE(write_json(path("c/doc.json"), "[]").ok());
  std::ofstream(path("file")) << "keep";
  EXPECT_FALSE(write_json(path("file/x.json"), "[]").ok());
  EXPECT_EQ(slurp(path("file")), "keep");
}

}  // namespace
}  // namespace qvl::cli
