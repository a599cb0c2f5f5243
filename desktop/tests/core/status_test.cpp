// The status record, the status line, desktop_status and the poller
// against loopback servers that stand in for the node and a reference node.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "desktop/src/main/status_thread.h"
#include "desktop/src/node/http.h"
#include "desktop_support.h"
#include "private_bus.h"
#include "main/test_server.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using cli::testing::Reply;
using cli::testing::reply;
using cli::testing::SeenRequest;
using cli::testing::TestServer;
using testing::FakeNode;
using testing::make_core;
using testing::StepClock;
using testing::TestPlatform;
using testkit::TempDir;

// Phases other than running are shown as they are, whatever the remaining fields say: the stopped
// row has api_ok and synced set and still reads "stopped".
TEST(StatusLine, TheTextsOfEachState) {
  struct Case {
    std::string phase;
    bool api_ok, synced;
    uint64_t height, peers;
    std::optional<uint64_t> network;
    std::string line;
  };
  // The synced flag chooses the wording; the line does not compare heights itself. So 100 against
  // 103 reads "in sync" because the flag is set, and an unknown network height is shown as a
  // question mark. One peer gets the singular.
  const std::vector<Case> cases = {
      {"starting", false, false, 0, 0, {}, "Node: starting"},
      {"stopped", true, true, 5, 1, {}, "Node: stopped"},
      {"restarting", false, false, 0, 0, {}, "Node: restarting"},
      {"error", false, false, 0, 0, {}, "Node: error"},
      {"running", false, false, 9, 3, {}, "Node: starting\u2026"},
      {"running", true, true, 100, 2, 103, "Node: in sync \u00b7 height 100 \u00b7 2 peers"},
      {"running", true, false, 100, 2, 104, "Node: syncing 100/104 \u00b7 height 100 \u00b7 2 peers"},
      {"running", true, false, 100, 0, {}, "Node: syncing 100/? \u00b7 height 100 \u00b7 0 peers"},
      {"running", true, true, 7, 1, {}, "Node: in sync \u00b7 height 7 \u00b7 1 peer"},
  };
  for (const Case& c : cases) {
    StatusRecord s;
    s.phase = c.phase;
    s.api_ok = c.api_ok;
    s.synced = c.synced;
    s.height = c.height;
    s.peers = c.peers;
    s.network_height = c.network;
    EXPECT_EQ(status_line(s), c.line);
  }
  StatusRecord s;
  s.phase = "running";
  s.api_ok = true;
  s.height = 12;
  // An unreachable network takes the place of both the sync text and the peer count. An API that
  // does not answer comes before it, as the last check shows.
  s.no_peer_reachable = NoPeerReachable{};
  EXPECT_EQ(status_line(s), "Node: No peer reachable \u00b7 height 12");
  s.api_ok = false;
  EXPECT_EQ(status_line(s), "Node: starting\u2026");
}

TEST(JsonText, DisplayTextsOfMembers) {
  // Texts are given without their quotes and 5.0 keeps its written form. Null, a missing member
  // and a value that is not an object give "0", so callers can show the result without a test of
  // their own. Lists come out as compact JSON.
  const json::Value v = json::parse(R"({"t": "1.5", "n": 12, "f": 5.0, "b": false, "z": null, "a": [1, {"k": "v"}]})").value();
  EXPECT_EQ(json_text(v, "t"), "1.5");
  EXPECT_EQ(json_text(v, "n"), "12");
  EXPECT_EQ(json_text(v, "f"), "5.0");
  EXPECT_EQ(json_text(v, "b"), "false");
  EXPECT_EQ(json_text(v, "z"), "0");
  EXPECT_EQ(json_text(v, "missing"), "0");
  EXPECT_EQ(json_text(v, "a"), R"([1,{"k":"v"}])");
  EXPECT_EQ(json_text(json::Value(), "x"), "0");
}

TEST(AmountUnits, CoinsToUnits) {
  const json::Value v = json::parse(
      R"({"a": "1000.5", "b": "12", "c": "0.123456789", "d": "coins", "e": 7, "f": "+3.+5", "g": "18446744073709551615",
          "h": "-1", "i": ".5", "j": 2.25, "k": "1.2.3"})").value();
  // In "+3.+5" the plus takes the first of the eight decimal places, so the fraction is 5,000,000
  // and the sum 305,000,000. "1.2.3" keeps its 1, as "2.3" is no fraction. In g the number fits 64
  // bits but its product with 100,000,000 does not, which gives 0.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"a", 100'050'000'000}, {"b", 1'200'000'000}, {"c", 12'345'678}, {"d", 0},      {"e", 700'000'000},
      {"f", 305'000'000},     {"g", 0},             {"h", 0},          {"i", 50'000'000}, {"j", 225'000'000},
      {"k", 100'000'000},     {"missing", 0}};
  for (const auto& [key, units] : cases) EXPECT_EQ(amount_units(v, key), units) << key;
}

TEST(DesktopStatusJson, MembersInOrderWithNullsBeforeTheFirstPoll) {
  TempDir dir;
  auto core = make_core(dir, SystemClock::instance(), "quorveler-node");
  // The whole text is compared, so adding, renaming or moving a member has to be matched here.
  // Values not known before the first poll are null and not left out, which spares the reader a
  // test for missing members.
  EXPECT_EQ(desktop_status_json(*core, false),
            R"({"status":{"phase":"starting","restarts":0,"last_exit":null,"setup_error":null,"api_base":"",)"
            R"("p2p_port":0,"network_name":"","expected_chain_id":"","api_ok":false,"chain_id":null,)"
            R"("genesis_hash":null,"matches":null,"height":0,"network_height":null,"peers":0,"synced":false,)"
            R"("validator":null,"validator_key_address":null,"validator_enabled":false,"lock_problem":null,)"
            R"("sleep_prevented":false,"node_error":null,"repair_hint":null,"repaired":null,"no_peer_reachable":null},)"
            R"("earn":{"running":false,"done":false,"error":null,"steps":[]},)"
            R"("settings":{"keep_running_bg":true,"prevent_sleep":false,"validator_enabled":false},)"
            R"("autostart":false,"background_unavailable":null,"data_dir":")" +
                dir.path("data") + R"(","log_file":")" + dir.path("data/logs/node.log") + R"(","machine_lock":")" +
                dir.path("machine/validator.lock") + R"(","version":"0.1.0"})");
  // Changes go in through functions that the core runs on its own record. The quotes in the second
  // step check that step texts are escaped in the JSON.
  core->update_earn([](EarnProgress& e) {
    e.running = true;
    e.steps = {"one", "two \"q\""};
  });
  core->update_status([](StatusRecord& s) {
    s.validator = ValidatorStatus{"tq1", true, true, false, "1000", 5, "99.5", "1.2", "10", 3, "0", "12"};
  });
  const std::string j = desktop_status_json(*core, true);
  EXPECT_NE(j.find(R"("validator":{"address":"tq1","on_chain":true,"active":true,"jailed":false,"stake":"1000",)"
                   R"("signed_blocks":5,"uptime_pct":"99.5","rewards_earned":"1.2","voting_power_pct":"10",)"
                   R"("since_height":3,"slashed":"0","balance":"12"})"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("earn":{"running":true,"done":false,"error":null,"steps":["one","two \"q\""]})"),
            std::string::npos);
  EXPECT_NE(j.find(R"("autostart":true)"), std::string::npos);
}

// A node's HTTP API whose answers a test sets per path.
class FakeApi {
 public:
  FakeApi()
      : server_([this](const SeenRequest& r) {
          std::lock_guard lock(mu_);
          // Requests are counted before the lookup, so a path without an answer, which gets a 404,
          // is counted as well.
          ++asked_[r.target];
          auto it = answers_.find(r.target);
          return it == answers_.end() ? reply(404, R"({"error":"not found"})") : it->second;
        }) {}
  void answer(const std::string& path, const std::string& body, int status = 200) {
    // The server answers on another thread while the test waits inside a poll, so the two maps are
    // touched only under the mutex.
    std::lock_guard lock(mu_);
    answers_[path] = reply(status, body);
  }
  void hang(const std::string& path) {
    std::lock_guard lock(mu_);
    Reply r;
    // The request is taken but gets no reply, which is how a test makes a client run into its time
    // limit.
    r.hang = true;
    answers_[path] = r;
  }
  int asked(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path nobody asked for gives 0, because the map creates the missing entry with that value.
    return asked_[path];
  }
  std::string url() const { return server_.url(); }
  uint16_t port() const { return static_cast<uint16_t>(server_.port()); }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> answers_;
  std::map<std::string, int> asked_;
  // Declared last so that it is built after the mutex and the maps its handler uses, and destroyed
  // before them.
  TestServer server_;
};

std::string node_status(uint64_t height, const std::string& peers, const std::string& genesis = "gh",
                        const std::string& chain = "test-chain") {
  // The peers text is inserted as raw JSON, so a test can pass a number, a list or a quoted text
  // and see how each is read.
  return fmt::format(R"({{"chain_id": "{}", "genesis_hash": "{}", "height": {}, "peers": {}}})", chain, genesis,
                     height, peers);
}

// Fixture that runs the poller by hand on the test's thread. Time moves only through clock_, and
// the node's API is played by api_, while node_ stands in for the node program itself.
class Poller : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = make_core(dir_, clock_, node_.program());
    // Sends the polls to the fake API; the node program that some tests start does not answer
    // them.
    core_->set_api_port(api_.port());
    Profile p;
    p.name = "Test net";
    p.chain_id = "test-chain";
    p.genesis_hash = "gh";
    profile_ = p;
    core_->set_profile(p);
    poller_ = std::make_unique<StatusPoller>(core_, platform_, nullptr);
  }
  void with_reference() {
    // The profile is passed to the core again after the change, because setting a member of the
    // fixture's copy does not reach it.
    profile_.reference_api = reference_.url();
    core_->set_profile(profile_);
  }
  StatusRecord poll() {
    poller_->poll();
    return core_->status();
  }
  void write_key() { testing::write_file(core_->paths().node_dir + "/validator.key.json", "{}"); }

  TempDir dir_;
  StepClock clock_;
  TestPlatform platform_{clock_};
  FakeNode node_;
  FakeApi api_, reference_;
  Profile profile_;
  std::shared_ptr<Core> core_;
  // Declared after the core and the servers, so it is destroyed first and does not outlive what it
  // polls.
  std::unique_ptr<StatusPoller> poller_;
};

TEST_F(Poller, InSyncAgainstTheReferenceHeight) {
  with_reference();
  // The node may trail the reference by 3 blocks and still count as in sync: 100 against 103
  // passes, and 100 against 104 further down does not.
  api_.answer("/status", node_status(100, R"(["p1", "p2"])"));
  reference_.answer("/status", node_status(103, "[]"));
  poller_->poll();
  StatusRecord s = core_->status();
  EXPECT_EQ(s.phase, "stopped");  // the supervisor was never started
  EXPECT_TRUE(s.api_ok);
  EXPECT_EQ(s.api_base, api_.url());
  EXPECT_EQ(s.network_name, "Test net");
  EXPECT_EQ(s.expected_chain_id, "test-chain");
  EXPECT_EQ(s.chain_id, "test-chain");
  EXPECT_EQ(s.matches, true);
  EXPECT_EQ(s.height, 100u);
  EXPECT_EQ(s.peers, 2u);
  EXPECT_EQ(s.network_height, 103u);
  EXPECT_TRUE(s.synced);

  // Asked again only once 10 seconds have passed while its answers are good.
  reference_.answer("/status", node_status(104, "[]"));
  poller_->poll();
  // The new answer of 104 is not seen yet: the clock has not moved, so the height from the first
  // poll is used again.
  EXPECT_EQ(reference_.asked("/status"), 1);
  clock_.advance(11s);
  poller_->poll();
  s = core_->status();
  EXPECT_EQ(reference_.asked("/status"), 2);
  EXPECT_EQ(s.network_height, 104u);
  EXPECT_FALSE(s.synced);

  // A reference on another chain is ignored, and asked at every poll.
  reference_.answer("/status", node_status(500, "[]", "other-genesis"));
  clock_.advance(11s);
  poller_->poll();
  s = core_->status();
  EXPECT_EQ(s.network_height, std::nullopt);
  EXPECT_TRUE(s.synced);  // back to "has peers"
  poller_->poll();
  // Four requests: the first poll, the two after 11 seconds each, and the last one with no time
  // passed. The last shows that a bad answer is not kept for 10 seconds as a good one is.
  EXPECT_EQ(reference_.asked("/status"), 4);
}

TEST_F(Poller, WithoutAReferenceSyncedMeansPeers) {
  struct Case {
    std::string status;
    uint64_t peers;
    std::optional<bool> matches;
    bool synced;
  };
  // Peers may be a count or a list, whose length is then used; a quoted "7" counts as 0. Height 0
  // or a foreign chain prevents synced even with 5 peers. In the last row each unusable value
  // falls back to 0 or to no match, but the node did answer, so api_ok holds.
  const std::vector<Case> cases = {
      {node_status(100, "0"), 0, true, false},
      {node_status(100, "5"), 5, true, true},
      {node_status(100, R"(["a", "b", "c"])"), 3, true, true},
      {node_status(0, "5"), 5, true, false},
      {node_status(100, "\"7\""), 0, true, false},
      {node_status(100, "5", "another-genesis"), 5, false, false},
      {node_status(100, "5", "gh", "other-chain"), 5, false, false},
      {R"({"chain_id": 1, "genesis_hash": "gh", "height": -4, "peers": 2.5})", 0, false, false},
  };
  for (const Case& c : cases) {
    api_.answer("/status", c.status);
    const StatusRecord s = poll();
    EXPECT_TRUE(s.api_ok) << c.status;
    EXPECT_EQ(s.peers, c.peers) << c.status;
    EXPECT_EQ(s.matches, c.matches) << c.status;
    EXPECT_EQ(s.synced, c.synced) << c.status;
  }
}

TEST_F(Poller, NoPeerReachableFromTheNodesWordOrAfterThirtySecondsWithoutAPeer) {
  profile_.seed_peers = {"seed-1.example:26656", "seed-2.example:26656"};
  core_->set_profile(profile_);
  // An empty member text leaves no_peer_reachable out altogether, which is different from passing
  // null; the loop below tries both.
  const auto status = [](const std::string& peers, const std::string& member) {
    return fmt::format(R"({{"chain_id": "test-chain", "genesis_hash": "gh", "height": 0, "peers": {}{}}})", peers,
                       member.empty() ? "" : ", \"no_peer_reachable\": " + member);
  };
  // The node's own word counts at once, its reasons with it; an entry
  // without an address is left out, a reason that is not a text is null.
  api_.answer("/status", status("[]", R"({"since_ms": 1765000000000, "tried": [
      {"address": "seed-1.example:26656", "error": "cannot resolve seed-1.example"},
      {"address": "10.0.0.9:26656", "error": 5}, {"error": "no address"}, "x"]})"));
  EXPECT_EQ(poll().no_peer_reachable,
            (NoPeerReachable{1765000000000, {{"seed-1.example:26656", "cannot resolve seed-1.example"},
                                             {"10.0.0.9:26656", std::nullopt}}}));
  // A node that says nothing (no member, or null while it has not tried
  // yet): no peer for 30 s of its answers means none is reachable, and the
  // profile's seeds are what it was given to try.
  for (const std::string member : {"", "null"}) {
    SCOPED_TRACE(member);
    // A poll with a peer clears the finding of the step before, so that the 30 seconds begin
    // afresh in each turn of the loop.
    api_.answer("/status", status("[\"p\"]", member));
    EXPECT_EQ(poll().no_peer_reachable, std::nullopt);
    api_.answer("/status", status("0", member));
    // The 30 seconds run on the step clock, but since_ms is real wall time. It can therefore only
    // be held between two readings, this one and one taken at the end.
    const uint64_t before = SystemWallClock().now_ms();
    EXPECT_EQ(poll().no_peer_reachable, std::nullopt);
    clock_.advance(29s);
    EXPECT_EQ(poll().no_peer_reachable, std::nullopt);
    // 29 seconds are not enough and the 30th is, so the limit itself counts.
    clock_.advance(1s);
    const StatusRecord s = poll();
    ASSERT_TRUE(s.no_peer_reachable);
    // The node gave no reasons, so the seeds are listed in the profile's order with an empty
    // error.
    EXPECT_EQ(s.no_peer_reachable->tried,
              (std::vector<PeerTry>{{"seed-1.example:26656", std::nullopt}, {"seed-2.example:26656", std::nullopt}}));
    EXPECT_GE(s.no_peer_reachable->since_ms, before);
    EXPECT_LE(s.no_peer_reachable->since_ms, SystemWallClock().now_ms());
  }
  // A peer ends it, whatever the member says, and so does a node that stops
  // answering; either starts the 30 s again.
  api_.answer("/status", status("2", R"({"since_ms": 1, "tried": []})"));
  EXPECT_EQ(poll().no_peer_reachable, std::nullopt);
  api_.answer("/status", status("0", ""));
  clock_.advance(31s);
  // The 31 seconds passed before the first answer without a peer, and the count begins at that
  // answer, so nothing is reported yet.
  EXPECT_EQ(poll().no_peer_reachable, std::nullopt);
  clock_.advance(31s);
  ASSERT_TRUE(poll().no_peer_reachable);
  api_.answer("/status", "", 500);
  EXPECT_EQ(poll().no_peer_reachable, std::nullopt);
  api_.answer("/status", status("0", ""));
  // More than 30 seconds had passed since the old start. A start kept through the failed poll
  // would be reported right here, so the failure must have cleared it.
  EXPECT_EQ(poll().no_peer_reachable, std::nullopt);
}

TEST_F(Poller, AnUnreachableNodeKeepsWhatWasKnown) {
  api_.answer("/status", node_status(42, "[\"p\"]"));
  ASSERT_TRUE(poll().synced);
  // An error status with a readable body and a good status with an unreadable one are treated
  // alike. The first body says height 43, yet 42 stays, so an error's body is not used.
  for (auto [status, body] : {std::pair{500, node_status(43, "[]")}, std::pair{200, std::string("not json")}}) {
    api_.answer("/status", body, status);
    const StatusRecord s = poll();
    EXPECT_FALSE(s.api_ok);
    // Peers and synced describe the present and are reset. Height, chain and match are the last
    // known facts and stay.
    EXPECT_EQ(s.peers, 0u);
    EXPECT_FALSE(s.synced);
    EXPECT_EQ(s.height, 42u);
    EXPECT_EQ(s.chain_id, "test-chain");
    EXPECT_EQ(s.matches, true);
  }
  // Without a profile nothing can match.
  TempDir other;
  auto bare = make_core(other, clock_, node_.program());
  bare->set_api_port(api_.port());
  api_.answer("/status", node_status(42, "[\"p\"]"));
  StatusPoller(bare, platform_, nullptr).poll();
  EXPECT_EQ(bare->status().matches, std::nullopt);
  // The node has a height and a peer, but with no profile to compare against it cannot count as in
  // sync.
  EXPECT_FALSE(bare->status().synced);
}

TEST_F(Poller, TheValidatorFoundByAddressOrDisplay) {
  api_.answer("/status", node_status(10, "[\"p\"]"));
  // No key file: no validator, no request for it.
  EXPECT_EQ(poll().validator, std::nullopt);
  EXPECT_EQ(api_.asked("/validators"), 0);

  write_key();
  // The key's address is in display here, not in address, and must still match. Values of the
  // wrong kind are replaced: jailed "no" becomes false, since_height -1 becomes 0, slashed null
  // becomes "0" and the number 99.5 becomes a text.
  api_.answer("/validators", R"({"validators": [{"address": "x", "display": "y"},
      {"address": "00ab", "display": "tqvlr1fakeaddress", "active": true, "jailed": "no", "stake": "1000.00000000",
       "signed_blocks": 77, "uptime_pct": 99.5, "rewards_earned": "0.5", "voting_power_pct": "25",
       "since_height": -1, "slashed": null}]})");
  api_.answer("/account/tqvlr1fakeaddress", R"({"balance": "12.5"})");
  StatusRecord s = poll();
  EXPECT_EQ(s.validator_key_address, "tqvlr1fakeaddress");
  ASSERT_TRUE(s.validator);
  EXPECT_EQ(*s.validator, (ValidatorStatus{"tqvlr1fakeaddress", true, true, false, "1000.00000000", 77, "99.5", "0.5",
                                           "25", 0, "0", "12.5"}));

  // Not yet in the list, and the account unknown: on_chain false, balance "0".
  api_.answer("/validators", R"({"validators": []})");
  api_.answer("/account/tqvlr1fakeaddress", "{}", 404);
  s = poll();
  ASSERT_TRUE(s.validator);
  // A validator that is not in the list still gets a record, so its address and balance can be
  // shown. Its other texts are empty, in contrast to the "0" that a null member of a listed one
  // gives.
  EXPECT_EQ(*s.validator, (ValidatorStatus{"tqvlr1fakeaddress", false, false, false, "", 0, "", "", "", 0, "", "0"}));
  // A list that is not a list: no validator; no list at all: the same.
  api_.answer("/validators", R"({"validators": {}})");
  EXPECT_EQ(poll().validator, std::nullopt);
  api_.answer("/validators", "", 500);
  EXPECT_EQ(poll().validator, std::nullopt);

  // The address was derived once and kept; it goes with the key file.
  EXPECT_EQ(node_.address_runs(), 1);
  std::filesystem::remove(core_->paths().node_dir + "/validator.key.json");
  s = poll();
  EXPECT_EQ(s.validator_key_address, std::nullopt);
  EXPECT_EQ(s.validator, std::nullopt);
}

TEST_F(Poller, TheSleepAssertionFollowsTheSettingsAndThePhase) {
  node_.set_mode("sleep");
  // A real process is started because the sleep assertion depends on the supervisor's phase, not
  // on whether the API answers.
  core_->supervisor().start();
  api_.answer("/status", node_status(10, "[\"p\"]"));
  core_->update_settings([](Settings& s) { s.prevent_sleep = true; });
  // Three things are needed together: prevent_sleep, validator_enabled and a running node. The
  // test takes them away one at a time.
  EXPECT_FALSE(poll().sleep_prevented);  // not validating
  EXPECT_EQ(platform_.sleep.takes, 0);

  core_->update_settings([](Settings& s) { s.validator_enabled = true; });
  EXPECT_TRUE(poll().sleep_prevented);
  EXPECT_EQ(platform_.sleep.held, 1);
  EXPECT_TRUE(poll().sleep_prevented);
  EXPECT_EQ(platform_.sleep.takes, 1);  // held, not taken again

  // The node leaves "running": released at the next poll.
  const auto pid = static_cast<pid_t>(*core_->supervisor().run_state().pid);
  ::kill(pid, SIGKILL);
  // The supervisor notices the death only if the process has ended by the time of its step, so the
  // test waits for that first.
  ASSERT_TRUE(testing::wait_exited(pid));
  core_->supervisor().supervise_step();
  EXPECT_EQ(core_->supervisor().run_state().phase, NodePhase::restarting);
  EXPECT_FALSE(poll().sleep_prevented);
  EXPECT_EQ(platform_.sleep.held, 0);

  // Where it cannot be taken (no system bus): not prevented, tried again.
  clock_.advance(3s);
  // The 3 seconds let the wait before a restart pass, so this step starts the node again and the
  // phase is back to running.
  core_->supervisor().supervise_step();
  platform_.sleep.available = false;
  EXPECT_FALSE(poll().sleep_prevented);
  EXPECT_FALSE(poll().sleep_prevented);
  // One successful take earlier and two refused ones now. A refusal is not remembered, so each
  // poll tries again and succeeds once the system allows it.
  EXPECT_EQ(platform_.sleep.takes, 3);
  platform_.sleep.available = true;
  EXPECT_TRUE(poll().sleep_prevented);
  core_->update_settings([](Settings& s) { s.prevent_sleep = false; });
  EXPECT_FALSE(poll().sleep_prevented);
  EXPECT_EQ(platform_.sleep.held, 0);
}

TEST_F(Poller, AccountBalanceUnits) {
  // The whole number in balance_units is preferred. If it is missing, negative or no number,
  // balance is read as coins: "1000.1" gives 100,010,000,000. If neither is there the result is 0,
  // as it is for an unknown account.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {R"({"balance_units": 123456789012, "balance": "1.0"})", 123'456'789'012},
      {R"({"balance_units": "+42", "balance": "1.0"})", 42},
      {R"({"balance_units": "x", "balance": "1000.1"})", 100'010'000'000},
      {R"({"balance_units": -5, "balance": "2"})", 200'000'000},
      {R"({"balance": 3})", 300'000'000},
      {R"({})", 0},
  };
  for (const auto& [body, units] : cases) {
    api_.answer("/account/tq1", body);
    EXPECT_EQ(account_balance_units(api_.url(), "tq1"), units) << body;
  }
  api_.answer("/account/tq1", "{}", 404);
  EXPECT_EQ(account_balance_units(api_.url(), "tq1"), 0u);
}

TEST_F(Poller, TicksSuperviseEverySecondAndPollEveryOther) {
  api_.answer("/status", node_status(1, "[]"));
  for (int i = 0; i < 5; ++i) poller_->tick();
  // The step clock stands still throughout, so the rhythm comes from counting ticks and not from
  // elapsed time. The first tick polls, which fills the status without a delay.
  EXPECT_EQ(api_.asked("/status"), 3);  // ticks 0, 2 and 4
}

// The poll runs on its own thread while this one keeps reading the status. Real time is used,
// because the limit applies to a real connection.
TEST_F(Poller, ANodeThatNeverAnswersCostsOneTimeLimitAndBlocksNoReader) {
  api_.hang("/status");
  std::atomic<bool> done{false};
  Duration slowest{};
  int calls = 0;
  const auto began = std::chrono::steady_clock::now();
  std::thread status_thread([&] {
    poller_->poll();
    done.store(true);
  });
  while (!done.load()) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)desktop_status_json(*core_, false);
    slowest = std::max<Duration>(slowest, std::chrono::steady_clock::now() - t0);
    ++calls;
    std::this_thread::sleep_for(1ms);
  }
  status_thread.join();
  const Duration poll = std::chrono::steady_clock::now() - began;
  EXPECT_GE(poll, kFetchLimit);
  // Staying under one limit plus 2 seconds shows that the poll gives up after a single request and
  // does not wait again for further paths.
  EXPECT_LT(poll, kFetchLimit + 2s);
  // A reader would be held up for about the whole limit if the poller kept the core's lock during
  // the request, so a short slowest call shows that it does not.
  EXPECT_LT(slowest, 250ms) << calls << " calls";
  EXPECT_FALSE(core_->status().api_ok);
}

TEST(LogindSleepGuard, TakesTheInhibitorFromLogindAndReleasesItWhenDestroyed) {
  // A system bus of the test's own (DBUS_SYSTEM_BUS_ADDRESS) with a fake
  // logind on it: the guard asks for the sleep and idle lock as the app
  // names it, holds the descriptor it is given, and closes it when the
  // assertion goes, which releases the lock.
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << bus.daemon_errors();
  ASSERT_TRUE(bus.start_service(QVL_FAKE_BUS_SERVICE, "logind")) << bus.service_out();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  auto guard = make_logind_sleep_guard();
  auto held = guard->take();
  ASSERT_NE(held, nullptr) << bus.service_out();
  EXPECT_NE(bus.service_out().find("inhibit: sleep:idle|Quorveler|Quorveler validator is running|block\n"),
            std::string::npos)
      << bus.service_out();
  // Gives a release that comes too early time to show up in the service's output before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bus.service_out().find("released"), std::string::npos) << "held while the assertion lives";
  held.reset();
  // The fake service notices the closed descriptor in its own process and reports it a little
  // later, hence the repeated check.
  EXPECT_TRUE(testkit::eventually([&] { return bus.service_out().find("released: 1") != std::string::npos; }, 5s))
      << bus.service_out();

  // No logind on the bus (the daemon refuses the call), and no bus at all:
  // nothing is held, and nothing fails.
  testing::PrivateBus empty;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", empty.address().c_str(), 1);
  // The same guard is used again with a new address. The first bus still has its logind, so
  // getting nothing here shows that the guard does not go on using its earlier connection.
  EXPECT_EQ(guard->take(), nullptr);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(guard->take(), nullptr);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace qvl::desktop
