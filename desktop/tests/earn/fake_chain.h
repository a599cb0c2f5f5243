// Test doubles of onboarding's chain: a fake quorveler-node whose keygen,
// address, send and bond log what they were asked, and a loopback server
// standing in for the node's HTTP API and the faucet, whose ledger follows
// that log (a send moves coins, a bond stakes them).
#pragma once

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/desktop_support.h"
#include "desktop/src/earn/earn.h"
#include "main/test_server.h"

namespace qvl::desktop::testing {

inline constexpr uint64_t kCoin = 100'000'000;

// keygen writes the key's address into the key file (the validator's when
// --alg is given, the funding key's otherwise); address prints it back.
// Every command but `run` appends its arguments as one line to `commands`.
class EarnNode {
 public:
  EarnNode() {
    write_file(program(), R"SH(#!/bin/sh
here=$(dirname "$0")
case "$1" in
  keygen|send|bond) echo "$*" >> "$here/commands" ;;
esac
if [ -f "$here/fail-$1" ]; then cat "$here/fail-$1" >&2; exit 1; fi
case "$1" in
  keygen)
    if [ "$2" = --alg ]; then out=$5; who=tqvlr1validatoraddress000000000000; else out=$3; who=tqvlr1fundingaddress00000000000000; fi
    printf '%s' "$who" > "$out"; exit 0 ;;
  address) echo "address: $(cat "$3")"; exit 0 ;;
  send|bond) exit 0 ;;
esac
echo "run $$" >> "$here/runs"
exec sleep 600
)SH");
    ::chmod(program().c_str(), 0755);
  }
  std::string program() const { return dir_.path("quorveler-node"); }
  std::string commands_file() const { return dir_.path("commands"); }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::ifstream in(commands_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int runs() const {
    std::ifstream in(dir_.path("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // `command` fails with `message` on its standard error.
  void fail(const std::string& command, const std::string& message) {
    write_file(dir_.path("fail-" + command), message);
  }

 private:
  testkit::TempDir dir_;
};

inline const std::string kValidatorAddr = "tqvlr1validatoraddress000000000000";
inline const std::string kFundingAddr = "tqvlr1fundingaddress00000000000000";

// The node's API and the faucet. Each faucet request takes the next reply
// of `faucet_replies` (a grant of `grant` units when it is empty); a grant
// is credited at once unless `grants_arrive` is false. `bond_lands` false
// keeps a bond off the chain.
class FakeChain {
 public:
  explicit FakeChain(const EarnNode& node)
      : node_(node), server_([this](const cli::testing::SeenRequest& r) { return handle(r); }) {}

  std::string url() const { return server_.url(); }
  uint16_t port() const { return static_cast<uint16_t>(server_.port()); }

  void set_balance(const std::string& address, uint64_t units) {
    std::lock_guard lock(mu_);
    balances_[address] = units;
  }
  void set_staked(const std::string& address, uint64_t units) {
    std::lock_guard lock(mu_);
    staked_[address] = units;
  }
  void list_validator(const std::string& address) {
    std::lock_guard lock(mu_);
    listed_.insert(address);
  }
  void queue_faucet(cli::testing::Reply reply) {
    std::lock_guard lock(mu_);
    faucet_replies_.push_back(std::move(reply));
  }
  uint64_t balance(const std::string& address) {
    std::lock_guard lock(mu_);
    follow_commands();
    return balances_[address];
  }
  std::vector<std::string> faucet_requests() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.target.rfind("/faucet/", 0) == 0) out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  uint64_t grant = 1000 * kCoin;
  std::atomic<bool> grants_arrive{true};
  std::atomic<bool> bond_lands{true};

 private:
  static std::string coins(uint64_t units) { return fmt::format("{}.{:08}", units / kCoin, units % kCoin); }

  // Applies the node program's sends and bonds logged since the last look.
  void follow_commands() {
    const std::vector<std::string> all = node_.commands();
    for (; seen_commands_ < all.size(); ++seen_commands_) {
      std::istringstream words(all[seen_commands_]);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      auto arg = [&](const std::string& name) {
        for (size_t i = 0; i + 1 < w.size(); ++i) {
          if (w[i] == name) return w[i + 1];
        }
        return std::string();
      };
      auto units = [](const std::string& c) {
        const size_t dot = c.find('.');
        return std::stoull(c.substr(0, dot)) * kCoin + (dot == std::string::npos ? 0 : std::stoull(c.substr(dot + 1)));
      };
      if (w[0] == "send") {
        const std::string from = testkit::read_text(arg("--key"));
        const uint64_t amount = units(arg("--amount"));
        balances_[from] -= amount + kCoin / 1000;
        balances_[arg("--to")] += amount;
      } else if (w[0] == "bond" && bond_lands) {
        const std::string who = testkit::read_text(arg("--key"));
        balances_[who] -= 1000 * kCoin;
        staked_[who] += 1000 * kCoin;
      }
    }
  }

  cli::testing::Reply handle(const cli::testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    follow_commands();
    if (r.method == "GET" && r.target.rfind("/account/", 0) == 0) {
      const std::string a = r.target.substr(9);
      return cli::testing::reply(200, fmt::format(R"({{"address": "{}", "balance": "{}", "balance_units": {}, "staked": "{}"}})",
                                                  a, coins(balances_[a]), balances_[a], coins(staked_[a])));
    }
    if (r.method == "GET" && r.target == "/validators") {
      std::string list;
      for (const std::string& a : listed_) list += fmt::format(R"({}{{"display": "{}", "stake": "1000"}})", list.empty() ? "" : ",", a);
      return cli::testing::reply(200, "{\"validators\": [" + list + "]}");
    }
    if (r.method == "POST" && r.target.rfind("/faucet/", 0) == 0) {
      cli::testing::Reply reply = cli::testing::reply(200, R"({"tx": "ab"})");
      if (!faucet_replies_.empty()) {
        reply = faucet_replies_.front();
        faucet_replies_.pop_front();
      }
      if (reply.status == 200 && grants_arrive) balances_[r.target.substr(8)] += grant;
      return reply;
    }
    return cli::testing::reply(404, R"({"error": "not found"})");
  }

  const EarnNode& node_;
  std::mutex mu_;
  std::map<std::string, uint64_t> balances_;
  std::map<std::string, uint64_t> staked_;
  std::set<std::string> listed_;
  std::deque<cli::testing::Reply> faucet_replies_;
  size_t seen_commands_ = 0;
  cli::testing::TestServer server_;  // last: it stops before the state goes
};

}  // namespace qvl::desktop::testing
