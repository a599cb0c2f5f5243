// A one-validator local chain of this tree's own quorveler-node, made as
// `make run` makes one (init-local) but on loopback ports of the system's
// choosing, with a network profile for the app that names it as the seed
// peer, the reference node and (optionally) the faucet. The validator runs
// from construction until destruction.
#pragma once

#include <regex>
#include <string>

#include <fmt/format.h>

#include "desktop_support.h"
#include "genesis/genesis.h"
#include "main/process.h"
#include "support/ports.h"
#include "util/hex.h"

namespace qvl::desktop::testing {

struct LocalChainOptions {
  uint64_t heartbeat_secs = 2;
  // Genesis parameters changed before the chain starts (0: init-local's).
  uint64_t block_time_ms = 0;
  uint64_t epoch_ms = 0;
  bool faucet_in_profile = false;
};

class LocalChain {
 public:
  LocalChain(const testkit::TempDir& dir, const std::string& node_bin, LocalChainOptions o = {})
      : dir_(dir) {
    const auto init = cli::testing::run_program(
        node_bin, {"init-local", "--validators", "1", "--heartbeat-secs", std::to_string(o.heartbeat_secs), "--dir",
                   dir.path("chain")},
        std::chrono::seconds(60), {"NO_COLOR=1"});
    if (init.status != 0) throw std::runtime_error("init-local failed: " + init.err);
    if (o.block_time_ms || o.epoch_ms) {
      std::string g = testkit::read_text(dir.path("chain/genesis.json"));
      if (o.block_time_ms) g = set_number(g, "block_time_ms", o.block_time_ms);
      if (o.epoch_ms) g = set_number(g, "epoch_ms", o.epoch_ms);
      write_file(dir.path("chain/genesis.json"), g);
    }
    const std::string cfg = dir.path("chain/node0/node.json");
    peer = fmt::format("127.0.0.1:{}", testkit::unused_loopback_port());
    api = fmt::format("http://127.0.0.1:{}", testkit::unused_loopback_port());
    std::string text = testkit::read_text(cfg);
    text = std::regex_replace(text, std::regex(R"("listen": "[^"]*")"), "\"listen\": \"" + peer + "\"");
    text = std::regex_replace(text, std::regex(R"("rpc": "[^"]*")"), "\"rpc\": \"" + api.substr(7) + "\"");
    write_file(cfg, text);

    genesis_text = testkit::read_text(dir.path("chain/genesis.json"));
    const Genesis genesis = Genesis::parse(genesis_text).value();
    chain_id = genesis.chain_id;
    genesis_hash = hex::encode(genesis.hash());
    write_file(dir.path("profile.json"),
               fmt::format(R"({{"profile_version": 1, "name": "Local chain", "chain_id": "{}", "genesis_hash": "{}",
                 "seed_peers": ["{}"], {}"reference_api": "{}", "default_p2p_port": {},
                 "default_rpc_port": {}, "genesis": {}}})",
                           chain_id, genesis_hash, peer, o.faucet_in_profile ? "\"faucet_api\": \"" + api + "\", " : "",
                           api, testkit::unused_loopback_port(), testkit::unused_loopback_port(), genesis_text));
    validator_ = std::make_unique<cli::testing::Child>(node_bin, std::vector<std::string>{"run", "--config", cfg},
                                                        std::vector<std::string>{"NO_COLOR=1"});
  }

  std::string profile_path() const { return dir_.path("profile.json"); }
  // Reads the validator's output so far, so that it never blocks on a full
  // pipe; a test that runs the chain for long calls it as it waits.
  const std::string& drain() { return validator_->out(); }

  std::string peer;  // host:port
  std::string api;   // http://host:port
  std::string genesis_text;
  std::string chain_id;
  std::string genesis_hash;

 private:
  static std::string set_number(const std::string& text, const std::string& name, uint64_t value) {
    return std::regex_replace(text, std::regex("\"" + name + "\": [0-9]+"), fmt::format("\"{}\": {}", name, value));
  }

  const testkit::TempDir& dir_;
  std::unique_ptr<cli::testing::Child> validator_;
};

}  // namespace qvl::desktop::testing
