// The desktop app in a real window under a virtual X server, with this
// tree's quorveler-node as its node, following a one-validator chain of its
// own: the window opens on the embedded wallet page from the app's scheme
// under its content policy, desktop_status answers through the bridge, the
// overlay's status bar shows the node's height rising and points the wallet
// at the app's node, its settings menu turns a setting on that settings.json
// then holds, Earn opens its screen, a wallet created in the window is there
// after the app has quit and started again, closing the window keeps the app
// and its node running where a status-notifier host shows the menu-bar icon
// (a private session bus with a fake host), and quits it where none does,
// and Quit stops the node; with no session bus at all the app starts
// without a warning; on the shipped network, whose seeds cannot be reached,
// the bar, its panel and the menu say "No peer reachable". Then every page of the
// site loads in that window with no policy violation, console error or
// uncaught error, every request it makes is to the app or to loopback and
// answered, and every link to the app's own pages names a served page and,
// with a fragment, an element of it.
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "../core/private_bus.h"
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

// The driver's "name: value" lines; a name it did not print reads as
// "(not printed)", so that a run cut short fails on its checks.
class Lines {
 public:
  explicit Lines(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) m_[line.substr(0, colon)] = line.substr(colon + 2);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  std::string at(const std::string& name) const {
    const auto it = m_.find(name);
    return it == m_.end() ? "(not printed)" : it->second;
  }
  bool has(const std::string& name) const { return m_.contains(name); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::map<std::string, std::string> m_;
};

std::string member(const std::string& json, const std::string& name) {
  auto v = json::parse(json);
  if (!v.ok()) return "(not JSON: " + json + ")";
  const json::Value* m = v->find(name);
  return m ? (m->is_string() ? std::string(m->as_string()) : json::write(*m)) : "(absent)";
}

// `env` with the variable `name` set to `value` (in place of its entry).
std::vector<std::string> with(std::vector<std::string> env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  env.push_back(name + "=" + value);
  return env;
}

// The driver's number for `name` (a screenshot's size in bytes, a count);
// anything else, such as a snapshot's error, fails with the driver's words.
long number_at(const Lines& lines, const std::string& name) {
  const std::string text = lines.at(name);
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    ADD_FAILURE() << name << ": " << text;
    return -1;
  }
  return value;
}

// Replaces the one `from` in `text` (a line of a file init-local wrote).
::testing::AssertionResult replace_once(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "not exactly one " << from << " in " << text;
  text.replace(at, from.size(), to);
  return ::testing::AssertionSuccess();
}

// One chain for the suite: its validator, and the app's folders and
// profile (the tests run in order on the same data directory).
class AppWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_.emplace();
    set_up(*dir_);
  }
  static void TearDownTestSuite() {
    if (validator_) {
      validator_->kill(SIGTERM);
      EXPECT_NE(validator_->wait_for(10s).status, -1) << "the validator stops";
    }
    validator_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the chain was not set up";
  }
  static void set_up(TempDir& dir);

  static inline std::optional<TempDir> dir_;
  static inline std::optional<cli::testing::Child> validator_;
  static inline std::optional<Genesis> genesis_;
  static inline std::vector<std::string> env_;
  static inline bool ready_ = false;
};

void AppWindow::set_up(TempDir& dir) {
  const auto init = run_program(QVL_NODE_BIN, {"init-local", "--validators", "1", "--dir", dir.path("chain")}, 60s,
                                {"NO_COLOR=1"});
  ASSERT_EQ(init.status, 0) << init.err;
  // A block every second, empty ones too, so that the bar has a rising
  // height to show within seconds.
  std::string genesis_text = read_text(dir.path("chain/genesis.json"));
  ASSERT_TRUE(replace_once(genesis_text, "\"block_time_ms\": 2000", "\"block_time_ms\": 500"));
  ASSERT_TRUE(replace_once(genesis_text, "\"heartbeat_ms\": 30000", "\"heartbeat_ms\": 1000"));
  std::ofstream(dir.path("chain/genesis.json")) << genesis_text;
  genesis_ = Genesis::parse(genesis_text).value();
  const Genesis& genesis = *genesis_;
  // The chain's validator on loopback ports the system chose, its output in
  // a file; the child is stopped by its pid when the test ends.
  const uint16_t validator_p2p = unused_loopback_port();
  std::string node_json = read_text(dir.path("chain/node0/node.json"));
  ASSERT_TRUE(replace_once(node_json, "127.0.0.1:26656", fmt::format("127.0.0.1:{}", validator_p2p)));
  ASSERT_TRUE(replace_once(node_json, "127.0.0.1:8545", fmt::format("127.0.0.1:{}", unused_loopback_port())));
  std::ofstream(dir.path("chain/node0/node.json")) << node_json;
  validator_.emplace("/bin/sh", std::vector<std::string>{
                                    "-c", fmt::format("exec '{}' run --config '{}' >'{}' 2>&1", QVL_NODE_BIN,
                                                      dir.path("chain/node0/node.json"),
                                                      dir.path("chain/node0/node.log"))});
  ASSERT_GT(validator_->pid(), 0);
  // A chain of its own whose one seed peer is that validator: the app's
  // node follows it, and nothing outside the test is dialled.
  std::ofstream(dir.path("profile.json"))
      << fmt::format(R"({{"profile_version": 1, "name": "Window test", "chain_id": "{}", "genesis_hash": "{}",
          "seed_peers": ["127.0.0.1:{}"], "default_p2p_port": {}, "default_rpc_port": {}, "genesis": {}}})",
                     genesis.chain_id, hex::encode(genesis.hash()), validator_p2p, unused_loopback_port(),
                     unused_loopback_port(), genesis_text);
  env_ = {
      "QUORVELER_DATA_DIR=" + dir.path("app"),     "QUORVELER_PROFILE=" + dir.path("profile.json"),
      "QUORVELER_NODE_BIN=" QVL_NODE_BIN,           "QUORVELER_MACHINE_DIR=" + dir.path("machine"),
      "HOME=" + dir.path("home"),                   "XDG_CONFIG_HOME=" + dir.path("home/.config"),
      "NO_AT_BRIDGE=1",                             "NO_COLOR=1",
      // No session bus unless a test gives one: none in the environment,
      // and a runtime folder without the per-user bus socket.
      "DBUS_SESSION_BUS_ADDRESS=",                  "XDG_RUNTIME_DIR=" + dir.path("runtime"),
  };
  std::filesystem::create_directories(dir.path("runtime"));
  std::filesystem::permissions(dir.path("runtime"), std::filesystem::perms::owner_all);
  ready_ = true;
}

TEST_F(AppWindow, TheWalletInTheWindowAcrossAQuitAndARestart) {
  TempDir& dir = *dir_;
  const Genesis& genesis = *genesis_;
  // The first run on a desktop that shows the menu-bar icon: a private
  // session bus with a status-notifier host.
  desktop::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << bus.daemon_errors();
  ASSERT_TRUE(bus.start_service(QVL_FAKE_BUS_SERVICE, "watcher")) << bus.service_out();
  // In the C locale, as a shell or a service without LANG starts it.
  std::vector<std::string> env = with(env_, "DBUS_SESSION_BUS_ADDRESS", bus.address());
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE"})
    env = with(env, name, name == std::string_view("LANG") ? "C.UTF-8" : "");
  const auto first = run_program(QVL_APP_DRIVER, {"first", QVL_APP_SCREENSHOT}, 150s, env);
  const Lines r(first.out);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(bus.service_out().find("watcher_item: "), std::string::npos)
      << "the indicator registers with the host: " << bus.service_out();
  EXPECT_EQ(r.at("window_icon"), "quorveler-desktop");
  EXPECT_EQ(first.err, "") << "no warnings with a host on the bus";
  EXPECT_EQ(r.at("url"), "quorveler://localhost/wallet.html");
  EXPECT_EQ(member(r.at("policy"), "secure"), "true");
  EXPECT_EQ(member(r.at("policy"), "injected"), "false") << "an inline script added to the page does not run";
  EXPECT_EQ(member(r.at("policy"), "outside"), "refused") << "connect-src keeps the page on loopback";
  const std::string status = r.at("desktop_status");
  EXPECT_EQ(member(member(status, "status"), "phase"), "running") << status;
  EXPECT_EQ(member(member(status, "status"), "setup_error"), "null") << status;
  EXPECT_EQ(member(status, "data_dir"), dir.path("app"));
  EXPECT_EQ(member(status, "version"), "0.1.0");
  EXPECT_EQ(member(status, "background_unavailable"), "null") << "the host shows the icon";
  EXPECT_EQ(r.at("number_format"), R"(["1,000","1,234,567","en-US"])") << "grouped, as the page in a browser";
  const std::string address = r.at("stored");
  EXPECT_EQ(address.size(), 68u) << "a JSON string of 66 hex characters: " << address;
  EXPECT_GT(number_at(r, "screenshot"), 10'000);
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
  EXPECT_GT(number_at(r, "settings_screenshot"), 10'000);
  EXPECT_GT(number_at(r, "earn_screenshot"), 10'000);
  EXPECT_EQ(json::parse(read_text(dir.path("app/settings.json"))).value().find("prevent_sleep")->as_bool(), true)
      << read_text(dir.path("app/settings.json"));
  EXPECT_EQ(r.at("after_close"), "window hidden, node running");
  EXPECT_EQ(r.at("after_open"), "visible");
  EXPECT_EQ(r.at("menu_quit"), "clicked");
  EXPECT_EQ(r.at("exit"), "0");
  EXPECT_EQ(r.at("node_after_exit"), "gone") << "Quit stops the node";
  if (HasFailure()) std::printf("the first run's lines:\n%s\n", first.out.c_str());

  // The second without any session bus: a normal start says nothing on
  // standard error (no attempt to start a bus, no indicator warning).
  const auto second = run_program(QVL_APP_DRIVER, {"second"}, 150s, env_);
  const Lines r2(second.out);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.err, "") << "no warnings on a normal start";
  EXPECT_EQ(r2.at("stored"), address) << "the wallet is kept under the data directory";
  EXPECT_EQ(r2.at("locked"), "true") << "and the page asks for its password";
  EXPECT_EQ(r2.at("node_after_exit"), "gone");
  std::printf("launch to the wallet page: %s ms loaded, %s ms ready (second start)\n",
              r2.at("page_loaded_ms").c_str(), r2.at("wallet_ready_ms").c_str());
  std::printf("first start: the bar shows a height at %s ms, a higher one at %s ms\n", r.at("bar_height_ms").c_str(),
              r.at("bar_rises_ms").c_str());
}

TEST_F(AppWindow, WithoutAMenuBarIconClosingTheWindowQuitsAndTheMenuSaysWhy) {
  // Stock GNOME: a session bus, and no status-notifier host on it.
  desktop::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << bus.daemon_errors();
  const std::vector<std::string> env = with(env_, "DBUS_SESSION_BUS_ADDRESS", bus.address());
  const auto run = run_program(QVL_APP_DRIVER, {"notray", QVL_NO_TRAY_SCREENSHOT}, 150s, env);
  const Lines r(run.out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "") << "no warnings with a session bus and no host on it";
  const std::string why =
      "Off on this desktop: it shows no menu-bar icon (no status-notifier host: nothing owns "
      "org.kde.StatusNotifierWatcher on the session bus), so a hidden window could not be brought back. Closing the "
      "window quits Quorveler and stops its node. (On GNOME, the AppIndicator extension adds menu-bar icons.)";
  EXPECT_EQ(r.at("background_unavailable"), json::write(json::Value(why)));
  EXPECT_EQ(member(r.at("menu"), "disabled"), "true");
  EXPECT_EQ(member(r.at("menu"), "checked"), "false");
  EXPECT_EQ(member(r.at("menu"), "why"), why);
  EXPECT_GT(number_at(r, "screenshot"), 10'000);
  EXPECT_EQ(r.at("closing"), "node running");
  EXPECT_EQ(r.at("exit"), "0") << "closing the window ended the app";
  EXPECT_EQ(r.at("node_after_exit"), "gone") << "and stopped its node";
  EXPECT_EQ(json::parse(read_text(dir_->path("app/settings.json"))).value().find("keep_running_bg")->as_bool(), true)
      << "the setting stays for a desktop that shows the icon";
}

TEST_F(AppWindow, OnTheShippedNetworkWhoseSeedsCannotBeReachedTheWindowSaysNoPeerReachable) {
  // The profile the app ships, as the menu-installed app runs on it: its
  // seeds are placeholder hosts that no name server knows, so its node
  // reaches no peer. A data directory of its own.
  TempDir& dir = *dir_;
  std::vector<std::string> env = with(env_, "QUORVELER_PROFILE", QVL_SHIPPED_PROFILE);
  env = with(env, "QUORVELER_DATA_DIR", dir.path("shipped-app"));
  env = with(env, "QUORVELER_MACHINE_DIR", dir.path("shipped-machine"));
  const auto run = run_program(QVL_APP_DRIVER, {"nopeer", QVL_NO_PEER_SCREENSHOT}, 150s, env);
  const Lines r(run.out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_NE(r.at("no_peer_ms"), "timed out") << r.at("bar");
  const std::string bar = r.at("bar");
  EXPECT_TRUE(member(bar, "node").starts_with("No peer reachable \u00b7 height ")) << bar;
  EXPECT_EQ(member(bar, "dot"), "bad") << "not the green of a node in sync";
  EXPECT_EQ(member(bar, "open"), "true") << bar;
  const std::string panel = member(bar, "problem");
  for (const std::string& said : std::vector<std::string>{
           "No peer reachable.", "The node tried:", "seed-1.testnet.quorveler.example:26656",
           "These addresses are placeholders: no public test network runs yet.", "make desktop-run",
           "QUORVELER_PROFILE"})
    EXPECT_NE(panel.find(said), std::string::npos) << said << " in " << panel;
  EXPECT_TRUE(r.at("status_item").starts_with("Node: No peer reachable \u00b7 height ")) << r.at("status_item");
  // The page under the bar says so too, and speaks of the app, not of a browser or a phone.
  const std::string words = r.at("wallet_words");
  EXPECT_TRUE(member(words, "conn").ends_with(" \u00b7 no peer reachable")) << words;
  const std::string body = member(words, "body");
  EXPECT_NE(body.find("encrypted with your password in this app"), std::string::npos) << body;
  for (const char* wrong : {"this browser", "phone", "home screen", "Download wallet"})
    EXPECT_EQ(body.find(wrong), std::string::npos) << wrong << " in " << body;
  EXPECT_GT(number_at(r, "screenshot"), 10'000);
  EXPECT_EQ(r.at("exit"), "0");
  EXPECT_EQ(r.at("node_after_exit"), "gone");
  std::printf("no peer reachable shown %s ms after the start\n", r.at("no_peer_ms").c_str());
}

std::vector<std::string> strings_of(const std::string& json_text) {
  std::vector<std::string> out;
  auto v = json::parse(json_text);
  if (!v.ok() || !v->is_array()) return {"(not a JSON array: " + json_text + ")"};
  for (const json::Value& e : v->as_array()) out.push_back(e.is_string() ? std::string(e.as_string()) : json::write(e));
  return out;
}

TEST_F(AppWindow, EveryPageOfTheSiteLoadsCleanInTheWindow) {
  // The pages and the files they may miss: the list the Chromium test reads.
  const auto list = json::parse(read_text(QVL_PAGE_LIST)).value();
  std::vector<std::string> args = {"pages", QVL_PAGE_SHOTS};
  for (const json::Value& p : list.find("pages")->as_array()) args.emplace_back(p.as_string());
  std::vector<std::string> may_miss;
  for (const json::Value& p : list.find("may_miss")->as_array()) may_miss.emplace_back(p.as_string());
  ASSERT_EQ(args.size(), 2u + 13u) << "the thirteen pages";

  std::filesystem::create_directories(QVL_PAGE_SHOTS);
  const auto started = std::chrono::steady_clock::now();
  // A user's language (the test's own environment may have none: the
  // pages would then show numbers without grouping).
  std::vector<std::string> env = env_;
  env.push_back("LANG=en_US.UTF-8");
  const auto run = run_program(QVL_APP_DRIVER, args, 150s, env);
  const Lines r(run.out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string app = "quorveler://localhost/";
  // Loads the web view gave up because their page was left (the app's
  // first page among them, left as soon as it is ready).
  std::set<std::string> cancelled;
  for (const auto& [name, value] : r)
    if (name.starts_with("requests "))
      for (const std::string& req : strings_of(value))
        if (req.starts_with("cancelled ")) cancelled.insert(req.substr(10));
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& page = args[i];
    SCOPED_TRACE(page);
    ASSERT_NE(r.at("loaded " + page), "timed out");
    const std::string seen = r.at("page " + page);
    EXPECT_EQ(member(seen, "violations"), "[]") << seen;
    EXPECT_EQ(member(seen, "errors"), "[]") << seen;
    // The page's own account of what it loaded, and the web view's.
    std::vector<std::string> outside;
    for (const std::string& url : strings_of(member(seen, "resources")))
      if (!url.starts_with(app) && !url.starts_with("http://127.0.0.1:")) outside.push_back(url);
    EXPECT_EQ(outside, std::vector<std::string>{}) << seen;
    const auto requests = strings_of(r.has("requests " + page) ? r.at("requests " + page) : "[]");
    EXPECT_FALSE(requests.empty());
    for (const std::string& req : requests) {
      const size_t sp = req.find(' ');
      const std::string status = req.substr(0, sp), url = req.substr(sp + 1);
      EXPECT_TRUE(url.starts_with(app) || url.starts_with("http://127.0.0.1:")) << req;
      if (status == "cancelled") continue;
      const bool missed = status == "404" && url.starts_with(app) &&
                          std::ranges::count(may_miss, "/" + url.substr(app.size())) > 0;
      EXPECT_TRUE(status == "200" || missed) << req;
    }
  }
  // The web process's console, "[URL:LINE:COLUMN: ]CONSOLE SOURCE LEVEL TEXT":
  // besides the pages' own messages what the web view reports (a policy
  // that blocks a load, a script that does not parse, an uncaught error).
  // Its errors and warnings are these two only, and a fetch that the web
  // view cancelled because its page was left. The wallet page's policy
  // names manifest-src, which Chromium enforces and this web view does not
  // know (it falls back to default-src 'self', the same source); the
  // wallet's service worker needs http(s), not the app's scheme, and its
  // failure is the page's warning.
  const std::set<std::string> expected = {
      "CONSOLE SECURITY ERROR Unrecognized Content-Security-Policy directive 'manifest-src'.",
      "CONSOLE WARN the offline service worker is not registered: serviceWorker.register() must be called with a "
      "script URL whose protocol is either HTTP or HTTPS"};
  std::vector<std::string> console;
  std::istringstream lines(run.out + run.err);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("CONSOLE ");
    if (at == std::string::npos || (at > 0 && line.compare(at - 2, 2, ": ") != 0)) continue;
    const std::string message = line.substr(at);
    const bool loud = message.find(" ERROR ") != std::string::npos || message.starts_with("CONSOLE WARN") ||
                      message.find(" WARN ") != std::string::npos;
    const std::string fetch = "CONSOLE JS ERROR Fetch API cannot load ", checks = " due to access control checks.";
    if (message.starts_with(fetch) && message.ends_with(checks) &&
        cancelled.contains(message.substr(fetch.size(), message.size() - fetch.size() - checks.size())))
      continue;
    if (loud && !expected.contains(message)) console.push_back(line);
  }
  EXPECT_EQ(console, std::vector<std::string>{}) << run.out;
  EXPECT_EQ(member(r.at("links"), "bad"), "[]") << r.at("links");
  EXPECT_GT(std::stoi(member(r.at("links"), "checked")), 40) << r.at("links");
  std::printf("the %zu pages in the window: %lld ms in all; %s internal links to %s pages checked\n", args.size() - 2,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started).count()),
              member(r.at("links"), "checked").c_str(), member(r.at("links"), "targets").c_str());
}

}  // namespace
}  // namespace qvl::desktop
