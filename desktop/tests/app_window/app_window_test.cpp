// The desktop app in a real window under a virtual X server, with this
// tree's quorveler-node as its node, following a one-validator chain of its
// own: the window opens on the embedded wallet page from the app's scheme
// under its content policy, desktop_status answers through the bridge, the
// overlay's status bar shows the node's height rising and points the wallet
// at the app's node, its settings menu turns a setting on that settings.json
// then holds, Earn opens its screen, a wallet created in the window is there
// after the app has quit and started again, closing the window keeps the app
// and its node running, and Quit stops the node.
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

// Replaces the one `from` in `text` (a line of a file init-local wrote).
::testing::AssertionResult replace_once(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "not exactly one " << from << " in " << text;
  text.replace(at, from.size(), to);
  return ::testing::AssertionSuccess();
}

TEST(AppWindow, TheWalletInTheWindowAcrossAQuitAndARestart) {
  TempDir dir;
  const auto init = run_program(QVL_NODE_BIN, {"init-local", "--validators", "1", "--dir", dir.path("chain")}, 60s,
                                {"NO_COLOR=1"});
  ASSERT_EQ(init.status, 0) << init.err;
  // A block every second, empty ones too, so that the bar has a rising
  // height to show within seconds.
  std::string genesis_text = read_text(dir.path("chain/genesis.json"));
  ASSERT_TRUE(replace_once(genesis_text, "\"block_time_ms\": 2000", "\"block_time_ms\": 500"));
  ASSERT_TRUE(replace_once(genesis_text, "\"heartbeat_ms\": 30000", "\"heartbeat_ms\": 1000"));
  std::ofstream(dir.path("chain/genesis.json")) << genesis_text;
  const Genesis genesis = Genesis::parse(genesis_text).value();
  // The chain's validator on loopback ports the system chose, its output in
  // a file; the child is stopped by its pid when the test ends.
  const uint16_t validator_p2p = unused_loopback_port();
  std::string node_json = read_text(dir.path("chain/node0/node.json"));
  ASSERT_TRUE(replace_once(node_json, "127.0.0.1:26656", fmt::format("127.0.0.1:{}", validator_p2p)));
  ASSERT_TRUE(replace_once(node_json, "127.0.0.1:8545", fmt::format("127.0.0.1:{}", unused_loopback_port())));
  std::ofstream(dir.path("chain/node0/node.json")) << node_json;
  cli::testing::Child validator("/bin/sh", {"-c", fmt::format("exec '{}' run --config '{}' >'{}' 2>&1", QVL_NODE_BIN,
                                                              dir.path("chain/node0/node.json"),
                                                              dir.path("chain/node0/node.log"))});
  ASSERT_GT(validator.pid(), 0);
  // A chain of its own whose one seed peer is that validator: the app's
  // node follows it, and nothing outside the test is dialled.
  std::ofstream(dir.path("profile.json"))
      << fmt::format(R"({{"profile_version": 1, "name": "Window test", "chain_id": "{}", "genesis_hash": "{}",
          "seed_peers": ["127.0.0.1:{}"], "default_p2p_port": {}, "default_rpc_port": {}, "genesis": {}}})",
                     genesis.chain_id, hex::encode(genesis.hash()), validator_p2p, unused_loopback_port(),
                     unused_loopback_port(), genesis_text);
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
  // The overlay: the bar follows the node, in sync with its one peer.
  const std::string bar1 = member(r.at("bar_first"), "node"), bar2 = member(r.at("bar_second"), "node");
  EXPECT_TRUE(bar1.starts_with("In sync · height ") && bar1.ends_with(" · 1 peer")) << bar1;
  EXPECT_TRUE(bar2.starts_with("In sync · height ") && bar2.ends_with(" · 1 peer")) << bar2;
  EXPECT_NE(bar1, bar2) << "the height rises";
  EXPECT_EQ(member(r.at("bar_second"), "dot"), "ok");
  EXPECT_EQ(member(r.at("bar_second"), "net"), "✓ Window test (matches network)");
  const std::string api_base = member(member(status, "status"), "api_base");
  EXPECT_TRUE(api_base.starts_with("http://127.0.0.1:")) << api_base;
  EXPECT_EQ(member(r.at("wallet_node"), "desktop"), api_base);
  EXPECT_EQ(member(r.at("wallet_node"), "stored"), api_base) << "the overlay points the wallet at the app's node";
  EXPECT_EQ(member(r.at("wallet_node"), "field"), api_base);
  EXPECT_TRUE(member(r.at("wallet_node"), "conn").starts_with(genesis.chain_id + " · block ")) << r.at("wallet_node");
  EXPECT_EQ(r.at("menu"), R"(["keep_running_bg=true","autostart=false","prevent_sleep=false"])");
  EXPECT_NE(r.at("setting_saved_ms"), "timed out");
  EXPECT_EQ(r.at("menu_closed"), "true");
  EXPECT_EQ(member(r.at("earn"), "open"), "true");
  EXPECT_EQ(member(r.at("earn"), "heading"), "Become a testnet validator");
  EXPECT_EQ(member(r.at("earn"), "disabled_before_ack"), "true");
  EXPECT_EQ(member(r.at("earn"), "enabled_after_ack"), "true") << "the node is in sync";
  EXPECT_EQ(r.at("earn_closed"), "true");
  EXPECT_GT(std::stoi(r.at("settings_screenshot")), 10'000);
  EXPECT_GT(std::stoi(r.at("earn_screenshot")), 10'000);
  EXPECT_EQ(json::parse(read_text(dir.path("app/settings.json"))).value().find("prevent_sleep")->as_bool(), true)
      << read_text(dir.path("app/settings.json"));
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
  std::printf("first start: the bar shows a height at %s ms, a higher one at %s ms\n", r.at("bar_height_ms").c_str(),
              r.at("bar_rises_ms").c_str());
  validator.kill(SIGTERM);
  EXPECT_NE(validator.wait_for(10s).status, -1) << "the validator stops";
}

}  // namespace
}  // namespace qvl::desktop
