// Onboarding against the fake node program and the fake API on a stepped
// clock: the whole run's sentences, the way round a short grant, each
// failure the run can end with, one run at a time, the machine-wide lock,
// and no second bond for an address that holds its stake.
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <future>

#include "desktop/src/main/validator_lock.h"
#include "fake_chain.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using testing::EarnNode;
using testing::FakeChain;
using testing::kCoin;
using testing::kFundingAddr;
using testing::kValidatorAddr;
using testing::StepClock;
using testing::TestPlatform;
using testkit::eventually;
using testkit::read_text;
using testkit::TempDir;

const std::string kTooMany = R"({"error": "too many faucet requests from this address; try again later"})";
const std::string kTooManyStep = "Faucet: HTTP 429: too many faucet requests from this address; try again later";

const std::vector<std::string> kSetupSteps = {
    "Checking that your node is in sync with the network\u2026",
    "Creating your ML-DSA-65 validator key (stays on this computer)\u2026",
    "Validator address: " + kValidatorAddr,
};
const std::string kAsking = "Asking the testnet faucet for coins for tqvlr1vali\u2026000000\u2026";
const std::string kSecondGrant = "Asking the faucet for a second grant (for fees on top of the 1,000 stake)\u2026";
const std::vector<std::string> kBondSteps = {
    "Bonding 1000 coins as validator stake\u2026",
    "Bonded. Turning on validating (validator_key in node.json) and restarting the node\u2026",
    "Done. Your validator joins the active set at the next epoch (within about an hour). Keep this computer on and "
    "online.",
};

std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A Core over a fresh data directory whose node is the fake program and
// whose API and faucet are the fake chain; the node reported in sync.
struct Fixture {
  // `set_up` false: the app's set-up failed, so it has no profile.
  explicit Fixture(bool set_up = true) {
    core = testing::make_core(dir, clock, node.program());
    testing::write_file(core->paths().node_dir + "/node.json", R"({"rpc": "127.0.0.1:1", "validator_key": null})");
    Profile p;
    p.name = "fake";
    p.faucet_api = chain.url();
    if (set_up) core->set_profile(std::move(p));
    core->set_api_port(chain.port());
    core->update_status([](StatusRecord& s) { s.synced = true; });
    platform.set_env("USER", "tester");
  }
  ~Fixture() { core->supervisor().shutdown(); }
  EarnProgress run() {
    run_earn(*core, platform);
    return core->earn();
  }

  TempDir dir;
  StepClock clock;
  TestPlatform platform{clock};
  EarnNode node;
  FakeChain chain{node};
  std::shared_ptr<Core> core;
};

TEST(Earn, FreshDirectoryShortGrantThenFundingKeyThenBond) {
  Fixture f;
  f.core->supervisor().start();
  const Instant began = f.clock.now();
  const EarnProgress e = f.run();
  EXPECT_EQ(e.error, std::nullopt);
  EXPECT_TRUE(e.done);
  EXPECT_FALSE(e.running);
  // The direct grant of 1,000 coins is 0.1 short; the funding key's grant
  // of 1,000 goes over, less the fee reserve.
  EXPECT_EQ(e.steps, cat({kSetupSteps,
                          {kAsking, "Balance: 1000.00000000 coins", kSecondGrant,
                           "Moving 999.99000000 coins to the validator address\u2026", "Balance: 1999.99000000 coins"},
                          kBondSteps}));
  const std::string data = f.core->paths().data_dir;
  EXPECT_EQ(f.node.commands(),
            (std::vector<std::string>{
                "keygen --alg ml-dsa-65 --out " + f.core->paths().node_dir + "/validator.key.json",
                "keygen --out " + data + "/earn/funding.key.json",
                "send --key " + data + "/earn/funding.key.json --to " + kValidatorAddr +
                    " --amount 999.99000000 --rpc " + f.chain.url(),
                "bond --key " + f.core->paths().node_dir + "/validator.key.json --amount 1000 --rpc " + f.chain.url(),
            }));
  EXPECT_EQ(f.chain.faucet_requests(), (std::vector<std::string>{"POST /faucet/" + kValidatorAddr,
                                                                 "POST /faucet/" + kFundingAddr}));
  // Validating on in node.json and settings.json; the node restarted.
  const json::Value cfg = json::parse(read_text(f.core->paths().node_dir + "/node.json")).value();
  EXPECT_EQ(cfg.find("validator_key")->as_string(), "validator.key.json");
  EXPECT_TRUE(f.core->settings().validator_enabled);
  EXPECT_TRUE(read_settings(f.core->paths().settings_file).validator_enabled);
  EXPECT_TRUE(eventually([&] { return f.node.runs() == 2; }, 10s));
  // The lock is held, and its record names this key.
  EXPECT_TRUE(f.core->holds_validator_lock());
  EXPECT_EQ(read_lock_record(read_text(f.core->machine_lock())).address, kValidatorAddr);
  EXPECT_EQ(std::filesystem::status(f.dir.path("data/earn")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // No wait ran out: the grants and the bond were there at the first look.
  EXPECT_LT(f.clock.now() - began, 30s);
}

TEST(Earn, EnoughFromTheFaucetNeedsNoFundingKeyAndEnoughAlreadyNoFaucet) {
  {
    Fixture f;
    f.chain.grant = 1000 * kCoin + kCoin / 10;
    const EarnProgress e = f.run();
    EXPECT_TRUE(e.done) << e.error.value_or("");
    EXPECT_EQ(e.steps, cat({kSetupSteps, {kAsking, "Balance: 1000.10000000 coins"}, kBondSteps}));
    EXPECT_FALSE(std::filesystem::exists(funding_key_path(f.core->paths())));
  }
  {
    Fixture f;
    f.chain.set_balance(kValidatorAddr, 5000 * kCoin);
    const EarnProgress e = f.run();
    EXPECT_TRUE(e.done) << e.error.value_or("");
    EXPECT_EQ(e.steps, cat({kSetupSteps, kBondSteps}));
    EXPECT_TRUE(f.chain.faucet_requests().empty());
  }
}

TEST(Earn, AFirstFaucetRefusalIsAStepAndTheFundingKeyCarriesTheRun) {
  Fixture f;
  f.chain.queue_faucet(cli::testing::reply(429, kTooMany));
  f.chain.grant = 2000 * kCoin;
  const EarnProgress e = f.run();
  EXPECT_TRUE(e.done) << e.error.value_or("");
  EXPECT_EQ(e.steps, cat({kSetupSteps,
                          {kAsking, kTooManyStep, kSecondGrant,
                           "Moving 1999.99000000 coins to the validator address\u2026", "Balance: 1999.99000000 coins"},
                          kBondSteps}));
}

TEST(Earn, FailureTable) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string error;
    std::vector<std::string> last_steps;  // the steps the run ended with
    Duration at_least = 0s;               // of the clock, for a wait that ran out
  };
  const std::vector<Case> cases = {
      {"faucet refuses twice",
       [](Fixture& f) {
         f.chain.queue_faucet(cli::testing::reply(429, kTooMany));
         f.chain.queue_faucet(cli::testing::reply(429, kTooMany));
       },
       "Faucet: HTTP 429: too many faucet requests from this address; try again later",
       {kAsking, kTooManyStep, kSecondGrant}},
      {"first refused, second short",
       [](Fixture& f) {
         f.chain.queue_faucet(cli::testing::reply(429, kTooMany));
         f.chain.grant = 500 * kCoin;
       },
       "Not enough coins to bond: 499.99000000 (need 1000.1). The faucet may be at its hourly limit; try again later.",
       {"Moving 499.99000000 coins to the validator address\u2026", "Balance: 499.99000000 coins"}},
      {"not in sync", [](Fixture& f) { f.core->update_status([](StatusRecord& s) { s.synced = false; }); },
       "Your node is not in sync with the network yet. Leave it running a few minutes and try again.",
       {"Checking that your node is in sync with the network\u2026"}, 300s},
      {"grants never arrive", [](Fixture& f) { f.chain.grants_arrive = false; },
       "The faucet did not send coins in time. Try again later.",
       {"Balance: 0.00000000 coins", kSecondGrant}, 180s},
      {"bond not seen", [](Fixture& f) { f.chain.bond_lands = false; },
       "The bond was sent but is not on chain yet. Check again in a few minutes; do not bond twice.",
       {"Bonding 1000 coins as validator stake\u2026"}, 120s},
      {"keygen fails", [](Fixture& f) { f.node.fail("keygen", "keygen: disk full"); },
       "`keygen` failed: keygen: disk full",
       {"Creating your ML-DSA-65 validator key (stays on this computer)\u2026"}},
      {"bond refused", [](Fixture& f) { f.node.fail("bond", "Error: insufficient balance"); },
       "`bond` failed: Error: insufficient balance", {"Bonding 1000 coins as validator stake\u2026"}},
      {"already a validator", [](Fixture& f) { f.core->update_settings([](Settings& s) { s.validator_enabled = true; }); },
       "This app is already set up as a validator.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const Instant began = f.clock.now();
    const EarnProgress e = f.run();
    EXPECT_FALSE(e.running);
    EXPECT_FALSE(e.done);
    EXPECT_EQ(e.error, c.error);
    ASSERT_GE(e.steps.size(), c.last_steps.size());
    EXPECT_EQ(std::vector<std::string>(e.steps.end() - static_cast<ptrdiff_t>(c.last_steps.size()), e.steps.end()),
              c.last_steps);
    if (c.last_steps.empty()) {
      EXPECT_TRUE(e.steps.empty());
    }
    EXPECT_GE(f.clock.now() - began, c.at_least);
    // Nothing turned validating on.
    EXPECT_FALSE(read_settings(f.core->paths().settings_file).validator_enabled) << c.name;
  }
  Fixture f(/*set_up=*/false);
  const EarnProgress e = f.run();
  EXPECT_EQ(e.error, "the node is not set up");
  EXPECT_TRUE(e.steps.empty());
}

TEST(Earn, AnExistingKeyIsReusedNeverOverwritten) {
  Fixture f;
  const std::string key = validator_key_path(f.core->paths());
  testing::write_file(key, kValidatorAddr);
  f.chain.set_balance(kValidatorAddr, 2000 * kCoin);
  const EarnProgress e = f.run();
  EXPECT_TRUE(e.done) << e.error.value_or("");
  EXPECT_EQ(e.steps[1], "Using the validator key already on this computer.");
  EXPECT_EQ(read_text(key), kValidatorAddr);
  for (const std::string& c : f.node.commands()) EXPECT_NE(c.rfind("keygen", 0), 0u) << c;
}

TEST(Earn, AnAddressThatHoldsItsStakeIsNotBondedAgain) {
  const std::string skipped = "This validator address already holds its stake on chain; it is not bonded again.";
  // Staked on the account, or only listed by /validators (a bond of an
  // earlier run that came through after its wait).
  for (const bool listed_only : {false, true}) {
    SCOPED_TRACE(listed_only);
    Fixture f;
    testing::write_file(validator_key_path(f.core->paths()), kValidatorAddr);
    if (listed_only) {
      f.chain.list_validator(kValidatorAddr);
    } else {
      f.chain.set_staked(kValidatorAddr, 1000 * kCoin);
    }
    const EarnProgress e = f.run();
    EXPECT_TRUE(e.done) << e.error.value_or("");
    EXPECT_EQ(e.steps, (std::vector<std::string>{kSetupSteps[0], "Using the validator key already on this computer.",
                                                 kSetupSteps[2], skipped, kBondSteps[1], kBondSteps[2]}));
    EXPECT_TRUE(f.chain.faucet_requests().empty());
    EXPECT_TRUE(f.node.commands().empty());
    EXPECT_TRUE(f.core->settings().validator_enabled);
  }
}

TEST(Earn, TheLockOfAnotherDataDirectoryStopsTheRunBeforeTheFaucet) {
  Fixture f;
  // Another app of the same user, with its own data directory, validates.
  LockOwner other{f.dir.path("other"), f.dir.path("other/node"), "tester", 1};
  auto held = take_validator_lock(f.core->machine_lock(), "tqvlr1someoneelse", other);
  ASSERT_TRUE(held.ok()) << held.error().message();
  const EarnProgress e = f.run();
  EXPECT_EQ(e.error, std::string(kLockHeld));
  EXPECT_EQ(e.steps, kSetupSteps);
  EXPECT_TRUE(f.chain.faucet_requests().empty());
  EXPECT_FALSE(f.core->holds_validator_lock());
}

// A clock whose sleeps wait until the test opens the gate: a run holds
// still in its first wait.
class GateClock final : public Clock {
 public:
  Instant now() const override { return Instant(std::chrono::seconds(ticks_.load())); }
  void sleep_for(Duration) const override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    ticks_.fetch_add(1000);
  }
  void wait_sleeper() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ > 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::atomic<int64_t> ticks_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int sleepers_ = 0;
  bool open_ = false;
};

TEST(Earn, OneRunAtATimeAndTheDialogDecides) {
  TempDir dir;
  GateClock clock;
  TestPlatform platform(clock);
  EarnNode node;
  auto core = testing::make_core(dir, clock, node.program());
  core->set_profile(Profile{});
  std::atomic<int> dialogs{0};
  std::string button = "Become a validator";
  std::optional<DialogSpec> shown;
  Onboarding onboarding(core, platform, [&](DialogSpec shape) -> Result<DialogAnswer> {
    ++dialogs;
    shown = shape;
    return DialogAnswer{button};
  });

  // Not accepted: nothing starts.
  for (const std::optional<std::string>& b : std::vector<std::optional<std::string>>{"Cancel", std::nullopt, "ok", ""}) {
    Onboarding o(core, platform, [&](DialogSpec) -> Result<DialogAnswer> { return DialogAnswer{b}; });
    EXPECT_EQ(o.become_validator().error().message(), "cancelled");
  }
  Onboarding failing(core, platform, [](DialogSpec) -> Result<DialogAnswer> { return Error("no main thread"); });
  EXPECT_EQ(failing.become_validator().error().message(), "cancelled");
  EXPECT_FALSE(core->earn().running);

  // Accepted: the run starts and holds in the sync wait (not in sync).
  ASSERT_TRUE(onboarding.become_validator().ok());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Become a testnet validator?");
  EXPECT_EQ(shown->confirm, "Become a validator");
  EXPECT_EQ(shown->cancel, "Cancel");
  EXPECT_NE(shown->message.find("\n\nOne validator key per machine: running the same key on two machines gets its "
                                "stake slashed."),
            std::string::npos);
  clock.wait_sleeper();
  EXPECT_TRUE(core->earn().running);
  // A second call while it runs: refused before any dialog, also through
  // the asynchronous entry.
  EXPECT_EQ(onboarding.become_validator().error().message(), "already in progress");
  std::promise<std::string> async;
  onboarding.become_validator_async([&](Status s) { async.set_value(s.ok() ? "null" : s.error().message()); });
  EXPECT_EQ(async.get_future().get(), "already in progress");
  EXPECT_EQ(dialogs.load(), 1);
  clock.open();
  onboarding.join();
  EXPECT_FALSE(core->earn().running);
  EXPECT_EQ(core->earn().error,
            "Your node is not in sync with the network yet. Leave it running a few minutes and try again.");

  // Two calls that both pass the first test and both get an accepting
  // answer: one run, one "already in progress".
  for (const std::string accepted : {"OK", "Yes"}) {
    button = accepted;
    std::barrier both(2);
    GateClock gate;
    TestPlatform p2(gate);
    Onboarding racing(core, p2, [&](DialogSpec) -> Result<DialogAnswer> {
      both.arrive_and_wait();
      return DialogAnswer{button};
    });
    std::vector<std::string> answers(2);
    std::thread a([&] { auto s = racing.become_validator(); answers[0] = s.ok() ? "null" : s.error().message(); });
    std::thread b([&] { auto s = racing.become_validator(); answers[1] = s.ok() ? "null" : s.error().message(); });
    a.join();
    b.join();
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"already in progress", "null"}));
    gate.open();
    racing.join();
  }
}

TEST(Earn, EveryPressJoinsTheThreadsThatEnded) {
  // Presses answered "cancelled", each on its own thread: the next press
  // joins what the earlier ones left, so the app's threads do not pile up
  // however often the user presses.
  TempDir dir;
  TestPlatform platform;
  auto core = testing::make_core(dir, platform.clock(), "/bin/false");
  Onboarding onboarding(core, platform, [](DialogSpec) -> Result<DialogAnswer> { return DialogAnswer{"Cancel"}; });
  for (int press = 0; press < 50; ++press) {
    std::promise<std::string> answer;
    onboarding.become_validator_async(
        [&](Status s) { answer.set_value(s.ok() ? "null" : s.error().message()); });
    EXPECT_EQ(answer.get_future().get(), "cancelled");
    // This press's thread, and those before it that had not quite ended
    // (their answer given) when it started: a few on a busy machine, where
    // unjoined threads would be one per press.
    EXPECT_LE(onboarding.threads_held(), 8u) << "press " << press;
  }
  onboarding.join();
  EXPECT_EQ(onboarding.threads_held(), 0u);
}

TEST(Earn, CoinsAndShortAddresses) {
  const std::vector<std::pair<uint64_t, std::string>> coins = {
      {100'000'000'000, "1000.00000000"}, {99'000'000, "0.99000000"}, {0, "0.00000000"},
      {1, "0.00000001"}, {UINT64_MAX, "184467440737.09551615"}};
  for (const auto& [units, text] : coins) EXPECT_EQ(format_coins(units), text);
  EXPECT_EQ(short_address("0123456789abcdef"), "0123456789abcdef");
  const std::string s = short_address("0123456789abcdefg");
  EXPECT_EQ(s, "0123456789\u2026bcdefg");
  EXPECT_EQ(short_address(""), "");
}

// The wallet's "Get test coins" in the app: the faucet the profile names,
// its answer or refusal passed on; without one, the app's own node.
TEST(Earn, TheWalletsFaucetRequestGoesToTheProfilesFaucet) {
  Fixture f;
  const auto ask = [&](const std::string& address) {
    std::promise<shell::BridgeAnswer> got;
    ask_faucet_async(*f.core, address, shell::BridgeReply([&](shell::BridgeAnswer a) { got.set_value(a); }));
    return got.get_future().get();
  };
  EXPECT_EQ(ask("tqvlr1someone"), (shell::BridgeAnswer{true, R"({"tx":"ab"})"}));
  f.chain.queue_faucet(cli::testing::reply(429, kTooMany));
  EXPECT_EQ(ask("tqvlr1someone"),
            (shell::BridgeAnswer{false, "HTTP 429: too many faucet requests from this address; try again later"}));
  EXPECT_EQ(f.chain.faucet_requests(),
            (std::vector<std::string>{"POST /faucet/tqvlr1someone", "POST /faucet/tqvlr1someone"}));

  // A profile naming no faucet: the app's own node is asked (here on a port nobody serves).
  Profile p;
  p.name = "no faucet";
  f.core->set_profile(std::move(p));
  f.core->set_api_port(1);
  EXPECT_EQ(faucet_base(*f.core), "http://127.0.0.1:1");
  EXPECT_FALSE(ask("tqvlr1someone").ok);
  EXPECT_EQ(f.chain.faucet_requests().size(), 2u);
}

}  // namespace
}  // namespace qvl::desktop
