// The desktop app in a real window under a virtual X server, with this
// tree's quorveler-node as its node: the window opens on the embedded
// wallet page from the app's scheme under its content policy, desktop_status
// answers through the bridge, a wallet created in the window is there after
// the app has quit and started again, closing the window keeps the app and
// its node running, and Quit stops the node.
#include <gtest/gtest.h>

#include <map>

#include "genesis/genesis.h"
#include "main/process.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "util/hex.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using cli::testing::run_program;
using testkit::read_text;
using testkit::TempDir;
using testkit::unused_loopback_port;

// The driver's "name: value" lines.
std::map<std::string, std::string> lines_of(const std::string& out) {
  std::map<std::string, std::string> m;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return m;
}

std::string member(const std::string& json, const std::string& name) {
  auto v = json::parse(json);
  if (!v.ok()) return "(not JSON: " + json + ")";
  const json::Value* m = v->find(name);
  return m ? (m->is_string() ? std::string(m->as_string()) : json::write(*m)) : "(absent)";
}

TEST(AppWindow, TheWalletInTheWindowAcrossAQuitAndARestart) {
  TempDir dir;
  const auto init = run_program(QVL_NODE_BIN, {"init-local", "--validators", "1", "--dir", dir.path("chain")}, 60s,
                                {"NO_COLOR=1"});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string genesis_text = read_text(dir.path("chain/genesis.json"));
  const Genesis genesis = Genesis::parse(genesis_text).value();
  // A chain of its own whose one seed peer is a loopback port nobody
  // listens on: the app's node runs and answers, and nothing outside the
  // test is dialled.
  std::ofstream(dir.path("profile.json"))
      << fmt::format(R"({{"profile_version": 1, "name": "Window test", "chain_id": "{}", "genesis_hash": "{}",
          "seed_peers": ["127.0.0.1:{}"], "default_p2p_port": {}, "default_rpc_port": {}, "genesis": {}}})",
                     genesis.chain_id, hex::encode(genesis.hash()), unused_loopback_port(), unused_loopback_port(),
                     unused_loopback_port(),
                     genesis_text);
  const std::vector<std::string> env = {
      "QUORVELER_DATA_DIR=" + dir.path("app"),     "QUORVELER_PROFILE=" + dir.path("profile.json"),
      "QUORVELER_NODE_BIN=" QVL_NODE_BIN,           "QUORVELER_MACHINE_DIR=" + dir.path("machine"),
      "HOME=" + dir.path("home"),                   "XDG_CONFIG_HOME=" + dir.path("home/.config"),
      "NO_AT_BRIDGE=1",                             "NO_COLOR=1",
  };

  const auto first = run_program(QVL_APP_DRIVER, {"first", QVL_APP_SCREENSHOT}, 150s, env);
  const auto r = lines_of(first.out);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(r.at("url"), "quorveler://localhost/wallet.html");
  EXPECT_EQ(member(r.at("policy"), "secure"), "true");
  EXPECT_EQ(member(r.at("policy"), "injected"), "false") << "an inline script added to the page does not run";
  EXPECT_EQ(member(r.at("policy"), "outside"), "refused") << "connect-src keeps the page on loopback";
  const std::string status = r.at("desktop_status");
  EXPECT_EQ(member(member(status, "status"), "phase"), "running") << status;
  EXPECT_EQ(member(member(status, "status"), "setup_error"), "null") << status;
  EXPECT_EQ(member(status, "data_dir"), dir.path("app"));
  EXPECT_EQ(member(status, "version"), "0.1.0");
  const std::string address = r.at("stored");
  EXPECT_EQ(address.size(), 68u) << "a JSON string of 66 hex characters: " << address;
  EXPECT_GT(std::stoi(r.at("screenshot")), 10'000);
  EXPECT_EQ(r.at("after_close"), "window hidden, node running");
  EXPECT_EQ(r.at("after_open"), "visible");
  EXPECT_EQ(r.at("menu_quit"), "clicked");
  EXPECT_EQ(r.at("exit"), "0");
  EXPECT_EQ(r.at("node_after_exit"), "gone") << "Quit stops the node";

  const auto second = run_program(QVL_APP_DRIVER, {"second"}, 150s, env);
  const auto r2 = lines_of(second.out);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(r2.at("stored"), address) << "the wallet is kept under the data directory";
  EXPECT_EQ(r2.at("locked"), "true") << "and the page asks for its password";
  EXPECT_EQ(r2.at("node_after_exit"), "gone");
  std::printf("launch to the wallet page: %s ms loaded, %s ms ready (second start)\n",
              r2.at("page_loaded_ms").c_str(), r2.at("wallet_ready_ms").c_str());
}

}  // namespace
}  // namespace qvl::desktop
