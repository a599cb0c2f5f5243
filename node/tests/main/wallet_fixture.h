// A fake node and a folder of key files for the wallet command tests: the
// command line is parsed and dispatched in this process, against a loopback
// server answering /status, /account, /name, /asset and /tx like a node.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "crypto/keypair.h"
#include "json/json.h"
#include "main/args.h"
#include "main/program.h"
#include "test_server.h"
#include "types/key_file.h"
#include "types/tx.h"
#include "util/hex.h"

namespace qvl::cli::testing {

// Runs wallet command lines inside a test and gathers what each one printed and how it ended.
// SetUp writes fresh key files and starts a server whose handler is answer(); run() fills in the
// placeholders, parses, dispatches and captures both streams; the log readers below it then show
// what reached the server. Replies are built from the fixture's public members at each request, so
// a test edits those between runs. The hex permission and the seen address prefixes live outside
// the fixture, so they are reset around each test.
struct CommandRun {
  int status = 0;  // 0, 1 (a failure) or 2 (a usage error)
  std::string out;
  std::string err;    // what the command wrote on standard error
  std::string error;  // the failure's message
};

class WalletFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side apart, and the test name separates
    // the tests within one.
    dir_ = std::filesystem::temp_directory_path() /
           ("qvl-wallet-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    key = make_key("k.json", Alg::MlDsa44);
    sponsor = make_key("s.json", Alg::MlDsa44);
    new_key = make_key("n.json", Alg::MlDsa65);
    // Filler bytes of the right length stand in for a public key, so these two addresses can
    // receive but no key file here signs for them.
    other = Address::from_pubkey(1, Bytes(Alg(Alg::MlDsa44).public_key_size(), 0x42));
    bob = Address::from_pubkey(2, Bytes(Alg(Alg::MlDsa65).public_key_size(), 0x07));
    // The bytes run 1, 8, 15 and so on, so a reversed or shifted hash does not compare equal.
    for (size_t i = 0; i < genesis_hash.size(); ++i) genesis_hash[i] = static_cast<uint8_t>(i * 7 + 1);
    server_ = std::make_unique<TestServer>([this](const SeenRequest& r) { return answer(r); });
    clear_seen_hrps();
  }
  void TearDown() override {
    // The handler captures this, so the server goes before anything it could still read.
    server_.reset();
    clear_seen_hrps();
    set_allow_hex(false);
    std::filesystem::remove_all(dir_);
  }

  KeyPair make_key(const std::string& name, Alg alg) {
    auto kp = KeyPair::generate(alg);
    EXPECT_TRUE(kp.ok());
    EXPECT_TRUE(save_key_file(*kp, path(name)).ok());
    return *kp;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::string url() const { return server_->url(); }

  // Runs one command line ("{K}", "{S}", "{N}", "{RPC}", "{A}", "{B}",
  // "{Ahex}" stand for the key files, the node and addresses).
  // Without an --rpc of its own the line is sent to the fake node.
  CommandRun run(std::string line) {
    // The placeholder is added before substitution, so the loop below turns it into the server's
    // address like one written by the test.
    if (line.find("--rpc") == std::string::npos && takes_rpc(line)) line += " --rpc {RPC}";
    // The closing brace is part of each key, so {A} does not match inside {Amain} or {Ahex}.
    const std::map<std::string, std::string> subst = {{"{K}", path("k.json")},
                                                      {"{S}", path("s.json")},
                                                      {"{N}", path("n.json")},
                                                      {"{RPC}", url()},
                                                      {"{D}", dir_.string()},
                                                      {"{A}", other.to_bech32("tqvlr")},
                                                      {"{Amain}", other.to_bech32("qvlr")},
                                                      {"{B}", bob.to_bech32("tqvlr")},
                                                      {"{Ahex}", other.to_hex()}};
    std::vector<std::string> args{"quorveler-node"};
    std::istringstream is(line);
    std::string w;
    // The line is split before substitution: a temporary path with spaces stays one argument, but
    // quotes in the line have no effect.
    while (is >> w) {
      for (const auto& [k, v] : subst) {
        // Searches again from the start after each replacement, so a value must not contain its
        // own placeholder or the loop would not end.
        for (size_t at = w.find(k); at != std::string::npos; at = w.find(k)) w.replace(at, k.size(), v);
      }
      args.push_back(w);
    }
    clear_seen_hrps();
    CommandRun r;
    auto parsed = parse_command_line(args);
    // A line that ends in the parser returns before capture starts, so out and err stay empty and
    // the text is in error.
    if (auto* e = std::get_if<ParseExit>(&parsed)) {
      r.status = e->status;
      r.error = e->err;
      return r;
    }
    const Cli& cli = std::get<Cli>(parsed);
    // Set on every parsed run, so a line without the option switches off what an earlier line
    // allowed.
    set_allow_hex(cli.allow_hex);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Outcome o = dispatch(cli);
    // Text still in the stdio buffers has to reach the capture before it is read.
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    if (!o.ok()) {
      r.status = 1;
      r.error = o.error().message;
    }
    return r;
  }

  // Skips leading words that start with "--" and takes the next as the command name, so an option
  // placed before the name must be a single word. Commands with a signer count even if they do not
  // list rpc themselves; an unknown name gives false and its line is left as written.
  static bool takes_rpc(const std::string& line) {
    std::istringstream is(line);
    std::string name;
    while (is >> name && name.starts_with("--")) {
    }
    for (const CmdDecl& c : commands()) {
      if (c.name != name) continue;
      if (c.signer) return true;
      for (const ArgDecl& a : c.args) {
        if (a.id == "rpc") return true;
      }
    }
    return false;
  }

  std::vector<SeenRequest> requests() const { return server_->requests(); }
  // Entries look like "GET /status", in the server's order, and cover all runs of the test so far.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The transactions posted to /tx, as the node would read them.
  std::vector<types::Tx> posted() const {
    std::vector<types::Tx> out;
    for (const auto& r : server_->requests()) {
      if (r.target != "/tx") continue;
      auto tx = types::read_tx(r.body);
      // An unreadable body fails the test but is left out of the result, which may then be shorter
      // than the number of posts.
      EXPECT_TRUE(tx.ok()) << r.body;
      if (tx.ok()) out.push_back(*tx);
    }
    return out;
  }
  // The `kind` member of the last posted body, compact.
  std::string posted_kind() const {
    std::string body;
    for (const auto& r : server_->requests()) {
      // No break here: a later post overwrites an earlier one.
      if (r.target == "/tx") body = r.body;
    }
    auto v = json::parse(body);
    if (!v.ok() || !v->find("kind")) return "<none>";
    return json::write(*v->find("kind"));
  }

  // The node's answers; tests change these before running a command.
  std::string chain_id = "quorveler-localnet";
  // Spliced unquoted after the genesis hash, so it must be empty or begin with a comma.
  std::string status_extra = R"(,"base_fee_per_byte":10)";
  // The key is whatever follows "/account/" in the request; an address missing here gets
  // account_default.
  std::map<std::string, std::string> accounts;  // hex -> answer body
  std::string account_default = R"({"nonce":7,"key_on_chain":false})";
  std::string tx_answer = R"({"tx_hash":"abc123","tx_id":"01","witness_hash":"02"})";
  Hash genesis_hash{};

  KeyPair key, sponsor, new_key;
  Address other, bob;

 private:
  Reply answer(const SeenRequest& r) {
    // The lock only keeps answers apart from each other; tests write the members without it, so
    // they should not do so while a command runs.
    std::lock_guard lock(mu_);
    if (r.target == "/status") {
      return reply(200, R"({"chain_id":")" + chain_id + R"(","genesis_hash":")" + hex::encode(genesis_hash) +
                            "\"" + status_extra + "}");
    }
    if (r.target.starts_with("/account/")) {
      const auto it = accounts.find(r.target.substr(9));
      return reply(200, it == accounts.end() ? account_default : it->second);
    }
    // Must stay ahead of the prefix test below, which would otherwise answer for bob with a null
    // address.
    if (r.target == "/name/bob") {
      return reply(200, R"({"name":"bob","address":")" + bob.to_hex() + R"(","display":")" +
                            bob.to_bech32("tqvlr") + R"(","height":3,"proof":null})");
    }
    if (r.target.starts_with("/name/")) return reply(200, R"({"name":"x","address":null})");
    if (r.target == "/asset/1") {
      return reply(
          200, R"({"id":1,"decimals":2,"symbol":"EUR","name":"Euro","issuer":")" + other.to_hex() + "\"}");
    }
    // An unknown asset is a 404, unlike an unknown name, which is a 200 with a null address.
    if (r.target.starts_with("/asset/")) return reply(404, R"({"error":"no such asset"})");
    if (r.target == "/tx") return reply(200, tx_answer);
    return reply(404, R"({"error":"not found"})");
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  // Declared last and so destroyed first, while the mutex and answer data its handler uses still
  // exist.
  std::unique_ptr<TestServer> server_;
};

}  // namespace qvl::cli::testing
