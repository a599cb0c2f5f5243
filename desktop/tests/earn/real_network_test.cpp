// The whole of onboarding against this tree's own quorveler-node: a
// one-validator local chain with a faucet (1 s blocks, 10 s epochs), the
// app set up from a fresh data directory, Earn pressed once. The validator
// key is made, the machine-wide lock taken, the faucet's short grant topped
// up through the funding key, 1,000 coins bonded, the node restarted as a
// validator, and after the next epoch the chain lists it with its signed
// blocks rising. Every sentence of the run is seen in desktop_status, in
// order, as the overlay would poll it. The timings are printed.
#include <gtest/gtest.h>

#include "core/local_chain.h"
#include "desktop/src/earn/earn.h"
#include "desktop/src/main/setup.h"
#include "desktop/src/main/status_thread.h"
#include "desktop/src/main/validator_lock.h"
#include "desktop/src/node/http.h"

namespace qvl::desktop {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using testing::TestPlatform;
using testkit::eventually;
using testkit::read_text;
using testkit::TempDir;

std::optional<json::Value> listed(const std::string& api, const std::string& address) {
  const std::optional<json::Value> vals = fetch_json(api + "/validators");
  if (!vals) return std::nullopt;
  const json::Value* v = find_validator(*vals, address);
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

uint64_t signed_blocks(const json::Value& v) { return v.find("signed_blocks")->as_u64().value_or(0); }

TEST(EarnRealNetwork, AFreshAppBecomesAValidatorThatSignsBlocks) {
  TempDir dir;
  testing::LocalChain chain(dir, QVL_NODE_BIN,
                            {.heartbeat_secs = 1, .block_time_ms = 1000, .epoch_ms = 10'000, .faucet_in_profile = true});
  TestPlatform platform;
  platform.set_env("QUORVELER_DATA_DIR", dir.path("app"));
  platform.set_env("QUORVELER_PROFILE", chain.profile_path());
  platform.set_env("QUORVELER_NODE_BIN", QVL_NODE_BIN);
  platform.set_env("QUORVELER_MACHINE_DIR", dir.path("machine"));
  platform.set_env("USER", "tester");
  auto setup = setup_core(platform);
  ASSERT_TRUE(setup.ok()) << setup.error().message;
  std::shared_ptr<Core> core = *setup;
  ASSERT_EQ(core->status().setup_error, std::nullopt);
  ASSERT_FALSE(std::filesystem::exists(dir.path("app/node/validator.key.json")));

  StatusThread thread(core, platform, nullptr);
  std::atomic<int> dialogs{0};
  Onboarding onboarding(core, platform, [&](DialogSpec) -> Result<DialogAnswer> {
    ++dialogs;
    return DialogAnswer{std::string("Become a validator")};
  });
  const auto log = [&] { return read_text(dir.path("app/logs/node.log")) + "\n--- validator ---\n" + chain.drain(); };
  ASSERT_TRUE(eventually([&] { return core->status().synced; }, 60s, 50ms)) << log();

  // Earn pressed; desktop_status polled as the overlay does (more often).
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(onboarding.become_validator().ok());
  std::vector<std::string> seen;
  std::vector<Seconds> at;
  bool running = true;
  while (running && std::chrono::steady_clock::now() - began < 240s) {
    const json::Value status = json::parse(desktop_status_json(*core, false)).value();
    const json::Value& earn = *status.find("earn");
    running = earn.find("running")->as_bool();
    const auto steps = earn.find("steps")->as_array();
    ASSERT_GE(steps.size(), seen.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string s(steps[i].as_string());
      if (i < seen.size()) {
        ASSERT_EQ(s, seen[i]) << "a sentence changed";
      } else {
        seen.push_back(s);
        at.push_back(std::chrono::steady_clock::now() - began);
      }
    }
    (void)chain.drain();
    std::this_thread::sleep_for(20ms);
  }
  const auto finished = std::chrono::steady_clock::now() - began;
  onboarding.join();
  const EarnProgress e = core->earn();
  ASSERT_FALSE(e.running) << log();
  ASSERT_EQ(e.error, std::nullopt) << log();
  ASSERT_TRUE(e.done);
  EXPECT_EQ(seen, e.steps);
  EXPECT_EQ(dialogs.load(), 1);

  const std::string address = core->status().validator_key_address.value_or(
      key_address(core->supervisor(), dir.path("app/node/validator.key.json")).value());
  EXPECT_EQ(address.rfind("tqvlr1", 0), 0u) << address;
  // The faucet's grant is 1,000 coins, 0.1 short of the stake and its fees:
  // the funding key's grant, less its fee reserve, tops it up.
  const std::vector<std::string> expected = {
      "Checking that your node is in sync with the network\u2026",
      "Creating your ML-DSA-65 validator key (stays on this computer)\u2026",
      "Validator address: " + address,
      "Asking the testnet faucet for coins for " + short_address(address) + "\u2026",
      "Balance: 1000.00000000 coins",
      "Asking the faucet for a second grant (for fees on top of the 1,000 stake)\u2026",
      "Moving 999.99000000 coins to the validator address\u2026",
      "Balance: 1999.99000000 coins",
      "Bonding 1000 coins as validator stake\u2026",
      "Bonded. Turning on validating (validator_key in node.json) and restarting the node\u2026",
      "Done. Your validator joins the active set at the next epoch (within about an hour). Keep this computer on "
      "and online.",
  };
  EXPECT_EQ(e.steps, expected);

  // What the run leaves behind.
  EXPECT_TRUE(std::filesystem::exists(dir.path("app/earn/funding.key.json")));
  const json::Value cfg = json::parse(read_text(dir.path("app/node/node.json"))).value();
  EXPECT_EQ(cfg.find("validator_key")->as_string(), "validator.key.json");
  EXPECT_TRUE(read_settings(dir.path("app/settings.json")).validator_enabled);
  EXPECT_TRUE(core->holds_validator_lock());
  EXPECT_EQ(read_lock_record(read_text(dir.path("machine/validator.lock"))).address, address);
  EXPECT_EQ(core->supervisor().run_state().phase, NodePhase::running);

  // After the next epoch the chain lists the new validator, and it signs.
  std::optional<json::Value> entry;
  ASSERT_TRUE(eventually(
      [&] {
        (void)chain.drain();
        entry = listed(chain.api, address);
        return entry && signed_blocks(*entry) > 0;
      },
      120s, 100ms))
      << log();
  const auto signing = std::chrono::steady_clock::now() - began;
  const uint64_t first = signed_blocks(*entry);
  ASSERT_TRUE(eventually(
      [&] {
        (void)chain.drain();
        entry = listed(chain.api, address);
        return entry && signed_blocks(*entry) >= first + 3;
      },
      60s, 100ms))
      << log();
  EXPECT_TRUE(entry->find("active")->as_bool());

  // The figures: the whole run, and the part of it spent waiting for the
  // chain (between a request and the sentence that reports its result).
  const auto span = [&](size_t from, size_t to) { return (at[to] - at[from]).count(); };
  const double grant = span(3, 4), second = span(5, 6), moved = span(6, 7), bond = span(8, 9);
  std::printf(
      "onboarding on the local chain (1 s blocks, 10 s epochs):\n"
      "  Earn to \"Done\" %.2f s; waiting for blocks %.2f s of it (direct grant %.2f, second grant %.2f, "
      "transfer %.2f, bond %.2f)\n"
      "  sync check %.2f s; restart and the rest %.2f s\n"
      "  Earn to the first signed block %.2f s (the epoch change included)\n",
      Seconds(finished).count(), grant + second + moved + bond, grant, second, moved, bond, span(0, 1),
      (Seconds(finished) - at[9]).count(), Seconds(signing).count());
}

}  // namespace
}  // namespace qvl::desktop
