// init-local: a complete local test network of N validators in one new
// folder: the faucet key, the genesis, and per node a folder with its
// validator key and node.json. Node i listens on 127.0.0.1:26656+i and
// serves its API on 127.0.0.1:8545+i; every node peers with all others.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "crypto/keypair.h"
#include "genesis/genesis.h"
#include "main/args.h"
#include "main/commands.h"
#include "main/json_file.h"
#include "node/config.h"
#include "types/key_file.h"

namespace qvl::cli {

namespace {

constexpr uint64_t kPeerPort = 26656;
constexpr uint64_t kApiPort = 8545;
// API ports run from 8545 and peer ports from 26656: beyond this many nodes
// the two ranges would meet (and far below 65535 the peer ports end).
constexpr uint64_t kMaxLocalNodes = kPeerPort - kApiPort;

std::string port_text(uint64_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

Outcome init_local(const Cmd& c) {
  const uint64_t n = c.num("validators");
  const std::string& dir = c.text("dir");
  const uint64_t heartbeat_secs = c.num("heartbeat_secs");
  // Refused before anything is written: ports that would leave the range or
  // overlap, and a heartbeat whose milliseconds do not fit.
  if (n > kMaxLocalNodes) {
    return fails(
        "--validators {} is too many for one machine: API ports run from {} and peer ports from {}, so at "
        "most {} "
        "nodes fit without their ports overlapping",
        n, kApiPort, kPeerPort, kMaxLocalNodes);
  }
  if (heartbeat_secs > UINT64_MAX / 1000) return fails("--heartbeat-secs {} is too large", heartbeat_secs);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0)
    return fails("{} already exists; remove it or choose another --dir", dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failure(ec.message());

  QVL_ASSIGN(const KeyPair faucet, KeyPair::generate(Alg::MlDsa44));
  QVL_TRY(save_key_file(faucet, dir + "/faucet.key.json"));
  Genesis g;
  g.chain_id = "quorveler-localnet";
  for (uint64_t i = 0; i < n; ++i) {
    const std::string node_dir = dir + "/node" + std::to_string(i);
    std::filesystem::create_directory(node_dir, ec);
    if (ec) return Failure(ec.message());
    QVL_ASSIGN(const KeyPair v, KeyPair::generate(Alg::MlDsa65));
    QVL_TRY(save_key_file(v, node_dir + "/validator.key.json"));
    g.validators.push_back(
        GenesisValidator{"node" + std::to_string(i), v.alg, v.public_key, 1'000'000'000'000});
  }
  g.genesis_time_ms = now_ms();
  g.params = ChainParams{2000, 600'000, 1'800'000, heartbeat_secs * 1000, 100'000'000'000, 10'000};
  g.accounts.push_back(GenesisAccount{faucet.address(), 100'000'000'000'000, "testnet faucet"});
  QVL_TRY(write_json(dir + "/genesis.json", g.to_pretty()));

  for (uint64_t i = 0; i < n; ++i) {
    node::Config cfg;
    cfg.genesis = "../genesis.json";
    cfg.data_dir = "data";
    cfg.listen = port_text(kPeerPort + i);
    cfg.rpc = port_text(kApiPort + i);
    for (uint64_t j = 0; j < n; ++j) {
      if (j != i) cfg.peers.push_back(port_text(kPeerPort + j));
    }
    cfg.validator_key = "validator.key.json";
    if (i == 0) cfg.faucet_key = "../faucet.key.json";
    cfg.faucet_coins = 1000;
    cfg.retain_days = 22;
    cfg.snapshot_interval = c.num("snapshot_interval");
    QVL_TRY(write_json(dir + "/node" + std::to_string(i) + "/node.json", node::to_pretty_text(cfg)));
  }

  std::printf("created %llu-validator local network in %s\n", static_cast<unsigned long long>(n),
              dir.c_str());
  for (uint64_t i = 0; i < n; ++i) {
    std::printf("  quorveler run --config %s/node%llu/node.json   (API http://127.0.0.1:%llu)\n", dir.c_str(),
                static_cast<unsigned long long>(i), static_cast<unsigned long long>(kApiPort + i));
  }
  return {};
}

}  // namespace qvl::cli
