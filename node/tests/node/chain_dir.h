// A test chain on disk for nodes started with node::start: a genesis file
// with real validator keys, their key files, a faucet key, and one data
// directory per node, all under one folder. Block time and heartbeat are
// short so that a test sees many heights in a few seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "genesis/genesis.h"
#include "harness.h"
#include "node/config.h"
#include "node/guards.h"
#include "support/eventually.h"
#include "types/key_file.h"
#include "util/file.h"

namespace qvl::nodetest {

// The faucet's key number (validators are 1..n).
inline constexpr uint64_t kFaucetKey = 100;

class ChainDir {
 public:
  // `root` must exist; the chain's files go into it.
  ChainDir(std::string root, size_t validators, uint64_t block_time_ms, uint64_t heartbeat_ms)
      : root_(std::move(root)) {
    for (size_t i = 0; i < validators; ++i) keys.push_back(key_of(i + 1));
    genesis = genesis_of(keys, block_time_ms);
    genesis.params.heartbeat_ms = heartbeat_ms;
    genesis.params.downtime_window = 10'000;
    // A genesis a moment ago: the chain's first block follows at once.
    genesis.genesis_time_ms = node::now_ms() - 1000;
    faucet = key_of(kFaucetKey);
    genesis.accounts.push_back(GenesisAccount{faucet.address(), 1'000'000'000'000'000ULL, "faucet"});
    write(path("genesis.json"), genesis.to_pretty());
    for (size_t i = 0; i < keys.size(); ++i) save_key(keys[i], key_path(i));
    save_key(faucet, path("faucet.key"));
  }

  std::string path(const std::string& name) const { return (std::filesystem::path(root_) / name).string(); }
  std::string key_path(size_t i) const { return path("v" + std::to_string(i) + ".key"); }
  std::string data_dir(size_t i) const { return path("node" + std::to_string(i)); }

  // The configuration of node `i`: validator i's key unless `validator` is
  // false, listening on a port the system picks.
  node::Config config(size_t i, std::vector<std::string> peers = {}, bool validator = true,
                      bool with_faucet = false) const {
    node::Config c;
    c.genesis = path("genesis.json");
    c.data_dir = data_dir(i);
    c.listen = "127.0.0.1:0";
    c.rpc = "127.0.0.1:0";
    c.peers = std::move(peers);
    if (validator) c.validator_key = key_path(i);
    if (with_faucet) c.faucet_key = path("faucet.key");
    c.retain_blocks = 0;
    return c;
  }

  std::vector<KeyPair> keys;
  KeyPair faucet;
  Genesis genesis;

 private:
  static void write(const std::string& p, const std::string& text) {
    Status s = files::create_file(p, as_bytes(text), 0600);
    if (!s.ok()) fault("writing " + p + ": " + s.error().message());
  }
  static void save_key(const KeyPair& k, const std::string& p) {
    Status s = save_key_file(k, p);
    if (!s.ok()) fault("saving key " + p + ": " + s.error().message());
  }

  std::string root_;
};

// Log lines from any thread.
class LogLines {
 public:
  node::LogSink sink() {
    return [this](node::LogLevel l, const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back({l, line});
    };
  }
  bool has(const std::string& fragment) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.line.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::optional<node::LogLevel> level_of(const std::string& fragment) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.line.find(fragment) != std::string::npos) return l.level;
    return std::nullopt;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.line);
    return out;
  }

 private:
  struct Line {
    node::LogLevel level;
    std::string line;
  };
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

using testkit::eventually;

}  // namespace qvl::nodetest
