/*
 * Checks how a node's configuration is read from JSON, written back and turned into derived
 * amounts. Most tests start from one minimal text, extend it or set fields on the parsed result,
 * then compare values or error messages. Reading also resolves file paths against the folder of
 * the configuration's own path, so the path passed beside the text matters even though that file
 * is never opened. The later tests rely on this when they write a configuration out and read it
 * back, and when they compute faucet units and block retention.
 */
#include "node/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace qvl::node {
namespace {

// Holds just the five required members. The peers list may be empty but must be present, as the
// first case of the reading table shows.
const std::string kMinimal =
    R"({"genesis":"genesis.json","data_dir":"data","listen":"0.0.0.0:26656","rpc":"127.0.0.1:8080","peers":[]})";

// kMinimal with `extra` members added at the end.
std::string with(const std::string& extra) {
  // Cuts the closing brace and puts it back after the addition. Nothing is merged, so a member
  // that is already there appears twice, which is how the duplicate field case is made.
  return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}";
}

// Folds success and failure into one string, so that a table row can expect either "ok" or part of
// an error.
std::string load_error(const std::string& text) {
  auto c = Config::from_text(text, "node.json");
  return c.ok() ? "ok" : c.error().message();
}

TEST(Config, MinimalFileTakesTheDefaults) {
  auto c = Config::from_text(kMinimal, "node.json");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->genesis, "genesis.json");
  EXPECT_EQ(c->data_dir, "data");
  EXPECT_TRUE(c->peers.empty());
  EXPECT_EQ(c->faucet_coins, 1000u);
  EXPECT_EQ(c->retain_days, 2u);
  EXPECT_EQ(c->snapshot_interval, 500u);
  EXPECT_FALSE(c->history);
  EXPECT_FALSE(c->trust_proxy);
  EXPECT_TRUE(c->trusted_proxies.empty());
  // Optional members that are absent stay empty instead of taking a default value, so code can
  // tell unset from zero.
  EXPECT_FALSE(c->validator_key || c->faucet_key || c->trusted_checkpoint || c->retain_blocks ||
               c->cors_origins);
}

TEST(Config, ReadingTable) {
  struct Case {
    std::string text;
    std::string message;  // "ok", or a part of the error
  };
  // Null is accepted for the optional members but refused for faucet_coins, which has a default
  // and is not optional. Unknown members pass, at the top level and inside the checkpoint. Proxies
  // must be literal IP addresses: a host name is refused, and so is 10.0.0.256.
  const std::vector<Case> cases = {
      {R"({"genesis":"g","data_dir":"d","listen":"l","rpc":"r"})", "missing field `peers`"},
      {R"({"genesis":"g","data_dir":"d","listen":"l","peers":[]})", "missing field `rpc`"},
      {with(
           R"("validator_key":null,"faucet_key":null,"trusted_checkpoint":null,"retain_blocks":null,"cors_origins":null)"),
       "ok"},
      {with(R"("comment":{"any":["thing",1]})"), "ok"},
      {with(R"("peers":["a:1"])"), "duplicate field `peers`"},
      {with(R"("faucet_coins":-1)"), "invalid value"},
      {with(R"("faucet_coins":1.5)"), "invalid type"},
      {with(R"("faucet_coins":"5")"), "invalid type"},
      {with(R"("faucet_coins":null)"), "invalid type"},
      {with(R"("history":1)"), "invalid type"},
      {with(R"("trusted_proxies":["10.0.0.1","::1"])"), "ok"},
      {with(R"("trusted_proxies":["10.0.0.256"])"), "invalid IP address syntax"},
      {with(R"("trusted_proxies":["example.com"])"), "invalid IP address syntax"},
      {with(R"("trusted_checkpoint":{"height":5})"), "missing field `hash`"},
      {with(R"("trusted_checkpoint":{"height":5,"hash":"AB","note":1})"), "ok"},
      {kMinimal + " x", "trailing"},
      {"", "unexpected end of input"},
  };
  for (const Case& c : cases) {
    const std::string got = load_error(c.text);
    if (c.message == "ok") {
      EXPECT_EQ(got, "ok") << c.text;
    } else {
      EXPECT_NE(got.find(c.message), std::string::npos) << c.text << " gave " << got;
      EXPECT_NE(got.find("line 1 column"), std::string::npos) << got;
    }
  }
}

// Joining is textual: an absolute value replaces the folder, and ".." is kept as written without
// being resolved.
TEST(Config, RelativePathsJoinTheFilesFolder) {
  struct Case {
    std::string config_path;
    std::string value;
    std::string joined;
  };
  for (const Case& c : {Case{"nodes/a/node.json", "genesis.json", "nodes/a/genesis.json"},
                        Case{"node.json", "genesis.json", "genesis.json"},
                        Case{"/etc/q/node.json", "../g.json", "/etc/q/../g.json"},
                        Case{"nodes/a/node.json", "/abs/data", "/abs/data"}}) {
    EXPECT_EQ(join_to_config_folder(c.config_path, c.value), c.joined) << c.config_path << " " << c.value;
  }
  // Reading applies the same join to the genesis, data and key paths. The addresses contain
  // slashes here so that a join applied to them by mistake would show.
  auto cfg = Config::from_text(
      R"({"genesis":"g.json","data_dir":"/abs/data","listen":"x/y:1","rpc":"r/s:2","peers":["p/q:3"],"validator_key":"k","faucet_key":"f"})",
      "nodes/a/node.json");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->genesis, "nodes/a/g.json");
  EXPECT_EQ(cfg->data_dir, "/abs/data");
  EXPECT_EQ(cfg->validator_key, "nodes/a/k");
  EXPECT_EQ(cfg->faucet_key, "nodes/a/f");
  EXPECT_EQ(cfg->listen, "x/y:1");  // addresses are never joined
  EXPECT_EQ(cfg->rpc, "r/s:2");
  EXPECT_EQ(cfg->peers, std::vector<std::string>{"p/q:3"});
}

TEST(Config, LoadNamesAnUnreadableFile) {
  auto c = Config::load("/nonexistent/node.json");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "reading /nonexistent/node.json: No such file or directory");
}

TEST(Config, PrettyWriterRoundTripsByteForByte) {
  Config c = *Config::from_text(kMinimal, "node.json");
  const std::string minimal = to_pretty_text(c);
  // The unset optional members up to retain_blocks are written as null, while cors_origins,
  // history, trust_proxy and trusted_proxies are left out at their defaults.
  EXPECT_EQ(
      minimal,
      "{\n  \"genesis\": \"genesis.json\",\n  \"data_dir\": \"data\",\n  \"listen\": \"0.0.0.0:26656\",\n"
      "  \"rpc\": \"127.0.0.1:8080\",\n  \"peers\": [],\n  \"validator_key\": null,\n  \"faucet_key\": "
      "null,\n"
      "  \"faucet_coins\": 1000,\n  \"retain_days\": 2,\n  \"trusted_checkpoint\": null,\n"
      "  \"snapshot_interval\": 500,\n  \"retain_blocks\": null\n}");
  c.peers = {"a:1", "b:2"};
  c.validator_key = "keys/v.json";
  c.trusted_checkpoint = Checkpoint{7, std::string(64, 'a')};
  c.retain_blocks = 0;
  c.cors_origins = std::vector<std::string>{"https://x"};
  c.history = true;
  c.trust_proxy = true;
  c.trusted_proxies = {*IpAddress::parse("10.1.2.3"), *IpAddress::parse("2001:db8::1")};
  // The path node.json has no folder, so reading back leaves relative paths alone. With
  // nodes/a/node.json, genesis.json would come back as nodes/a/genesis.json and the comparison
  // would fail.
  for (const Config& v : {*Config::from_text(kMinimal, "node.json"), c}) {
    const std::string text = to_pretty_text(v);
    auto back = Config::from_text(text, "node.json");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(to_pretty_text(*back), text);
  }
  const std::string full = to_pretty_text(c);
  EXPECT_NE(full.find("\"trusted_checkpoint\": {\n    \"height\": 7,\n    \"hash\": \"aaaa"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("\"trusted_proxies\": [\n    \"10.1.2.3\",\n    \"2001:db8::1\"\n  ]\n}"),
            std::string::npos);
}

TEST(Config, DerivedValues) {
  Config c = *Config::from_text(kMinimal, "node.json");
  // One coin is 100,000,000 units, so the default 1,000 coins give 100,000,000,000.
  EXPECT_EQ(*c.faucet_units(), 100'000'000'000u);
  c.faucet_coins = 184'467'440'737;
  EXPECT_EQ(*c.faucet_units(), 18'446'744'073'700'000'000u);
  // One coin more would need 18,446,744,073,800,000,000 units, above the 64-bit maximum of
  // 18,446,744,073,709,551,615, so an error is returned instead of a wrapped amount.
  c.faucet_coins = 184'467'440'738;
  EXPECT_FALSE(c.faucet_units().ok());

  struct Case {
    bool validator;
    uint64_t days;
    std::optional<uint64_t> retain_blocks;
    uint64_t blocks;  // with 1,000 ms blocks
    std::optional<uint64_t> raised_from;
  };
  // Two days of 1,000 ms blocks are 2 * 86,400 = 172,800 blocks. A validator's non-zero days below
  // 22 are raised to 22, and raised_from keeps the configured number. Zero days stay zero, and an
  // explicit retain_blocks is used as given, even for a validator.
  for (const Case& k :
       {Case{false, 2, {}, 172'800, {}}, Case{true, 5, {}, 22 * 86'400, 5},
        Case{false, 5, {}, 5 * 86'400, {}}, Case{true, 0, {}, 0, {}}, Case{true, 21, {}, 22 * 86'400, 21},
        Case{true, 22, {}, 22 * 86'400, {}}, Case{true, 5, 77, 77, {}}}) {
    c.validator_key = k.validator ? std::optional<std::string>("k") : std::nullopt;
    c.retain_days = k.days;
    c.retain_blocks = k.retain_blocks;
    auto r = c.retention(1000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->blocks, k.blocks) << k.days;
    EXPECT_EQ(r->raised_from, k.raised_from) << k.days;
  }
  // The last row left a validator key and retain_blocks = 77 behind. An explicit block count takes
  // precedence over days, so it is cleared for the checks on days below.
  c.validator_key.reset();
  c.retain_blocks.reset();
  // The smallest number of days whose length in milliseconds no longer fits in 64 bits.
  c.retain_days = UINT64_MAX / 86'400'000 + 1;
  EXPECT_FALSE(c.retention(1000).ok());
  c.retain_days = 2;
  // A block time of zero gives no block count, so it must be an error.
  EXPECT_FALSE(c.retention(0).ok());
}

}  // namespace
}  // namespace qvl::node
