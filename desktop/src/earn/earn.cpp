/*
 * Turns this computer's node into a bonded validator and passes on faucet requests. A press goes
 * through become_validator_async to a worker thread, which asks the user, claims the running flag
 * and starts a second thread for run_earn. That thread calls onboard, whose steps depend on their
 * order: sync, key, lock, funding, bond, restart. Progress and outcome are published through the
 * EarnProgress record in Core. Existing keys, balances and bonds are looked for before new ones
 * are made, so a failed run can be started again.
 */
#include "desktop/src/earn/earn.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "desktop/src/main/status_thread.h"
#include "desktop/src/main/validator_lock.h"
#include "desktop/src/node/http.h"
#include "desktop/src/node/node_config.h"
#include "json/json.h"

namespace qvl::desktop {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void push_step(Core& core, std::string text) {
  core.update_earn([&](EarnProgress& e) { e.steps.push_back(std::move(text)); });
}

// Repeats, from a deadline `limit` ahead: time-out once the clock has
// reached it, else stop when `condition` holds, else sleep a poll period.
template <typename F>
bool wait_until(const Clock& clock, Duration limit, F&& condition) {
  // The deadline is tested before the condition, so a condition that comes true during the last
  // sleep still counts as a time-out. The funding steps therefore read the balance again after a
  // wait.
  const Instant deadline = clock.now() + limit;
  for (;;) {
    if (clock.now() >= deadline) return false;
    if (condition()) return true;
    clock.sleep_for(kWaitPoll);
  }
}

json::Value get_account(const std::string& api_base, const std::string& address) {
  // A failed fetch becomes a default value rather than an error, so one missed answer does not
  // break off a wait.
  return fetch_json(fmt::format("{}/account/{}", api_base, address)).value_or(json::Value());
}

// The bond as the run waits for it: the account's stake, or the status
// thread's record of the validator on chain.
bool bond_seen(const Core& core, const std::string& api_base, const std::string& address) {
  if (amount_units(get_account(api_base, address), "staked") >= kStakeUnits) return true;
  const std::optional<ValidatorStatus>& v = core.status().validator;
  // The address is compared as well, so that a record for another key does not count as this bond.
  return v && v->on_chain && v->address == address;
}

// Whether the address needs no bond: it holds the stake already or stands
// in the validator list (a bond of an earlier run that came through late).
bool already_bonded(const Core& core, const std::string& api_base, const std::string& address) {
  if (bond_seen(core, api_base, address)) return true;
  const std::optional<json::Value> list = fetch_json(api_base + "/validators");
  return list && find_validator(*list, address) != nullptr;
}

constexpr std::string_view kAlreadyBondedStep =
    "This validator address already holds its stake on chain; it is not bonded again.";

Status node_command(const Core& core, std::vector<std::string> args) {
  auto out = core.supervisor().run_capture(args);
  // Only success or failure is passed on; the captured output is dropped.
  if (!out.ok()) return out.error();
  return {};
}

// Steps 2 to 19 of a run; a failure ends it with its message.
Status onboard(Core& core, const Platform& platform) {
  const Clock& clock = platform.clock();
  const DataPaths paths = core.paths();
  const std::string api = core.api_base();
  const std::shared_ptr<const Profile> profile = core.profile();
  if (!profile) return Error("the node is not set up");
  // Both refusals come before any directory or key is created, so they leave nothing behind.
  if (core.settings().validator_enabled) return Error("This app is already set up as a validator.");

  push_step(core, "Checking that your node is in sync with the network\u2026");
  if (!wait_until(clock, kSyncWait, [&] { return core.status().synced; })) {
    return Error("Your node is not in sync with the network yet. Leave it running a few minutes and try again.");
  }

  QVL_TRY(ensure_private_dir(paths.data_dir));
  QVL_TRY(ensure_private_dir(paths.node_dir));
  const std::string key_file = validator_key_path(paths);
  // An existing key must be reused: a new key has a new address, and stake bonded to the old
  // address would not count for it.
  if (!exists(key_file)) {
    push_step(core, "Creating your ML-DSA-65 validator key (stays on this computer)\u2026");
    QVL_TRY(node_command(core, {"keygen", "--alg", "ml-dsa-65", "--out", key_file}));
  } else {
    push_step(core, "Using the validator key already on this computer.");
  }
  // The address is read from the key file, so a new key and an old one take the same path from
  // here.
  QVL_ASSIGN(const std::string address, key_address(core.supervisor(), key_file));
  push_step(core, fmt::format("Validator address: {}", address));

  // This app's own earlier lock would stand in the way of a second open.
  core.release_validator_lock();
  // Taken before any coins move, so that a run which cannot get the lock for this address ends
  // without having asked for a grant or sent a bond.
  QVL_ASSIGN(files::UniqueFd lock, take_validator_lock(core.machine_lock(), address, lock_owner(paths, platform)));
  // Core keeps the lock beyond this function. After a later failure it stays held, and the next
  // run releases it above before taking it again.
  core.hold_validator_lock(std::move(lock));

  bool bonded = already_bonded(core, api, address);
  if (!bonded) {
    const std::string faucet = faucet_base(core);
    const auto balance = [&](const std::string& who) { return account_balance_units(api, who); };
    // Waits for any rise, not for a sufficient balance. A small grant ends the wait too, and a
    // time-out is ignored, because the caller reads the balance again and judges that.
    const auto wait_rise = [&](uint64_t from) {
      (void)wait_until(clock, kGrantWait, [&] { return balance(address) > from; });
    };

    // This is the baseline for wait_rise, so it must be read before the grant is requested. Read
    // afterwards, it could already include the grant, and the wait would run to its limit.
    uint64_t v = balance(address);
    bool enough = v >= kBondThreshold;
    if (!enough) {
      push_step(core, fmt::format("Asking the testnet faucet for coins for {}\u2026", short_address(address)));
      auto grant = post_json(fmt::format("{}/faucet/{}", faucet, address));
      // A refusal is only reported here, since the funding key below offers a second way to get
      // coins.
      if (!grant.ok()) {
        push_step(core, fmt::format("Faucet: {}", grant.error().message()));
      } else {
        wait_rise(v);
        v = balance(address);
        push_step(core, fmt::format("Balance: {} coins", format_coins(v)));
        enough = v >= kBondThreshold;
      }
    }

    // The second way: another address with its own key receives a grant and sends it on to the
    // validator address.
    if (!enough) {
      const std::string funding_key = funding_key_path(paths);
      QVL_TRY(ensure_private_dir(std::filesystem::path(funding_key).parent_path().string()));
      if (!exists(funding_key)) QVL_TRY(node_command(core, {"keygen", "--out", funding_key}));
      QVL_ASSIGN(const std::string funding, key_address(core.supervisor(), funding_key));
      // The funding key stays on disk, so coins that reached it after an earlier run gave up are
      // found here and used without a new request.
      uint64_t f = balance(funding);
      if (f < kFundingThreshold) {
        push_step(core, "Asking the faucet for a second grant (for fees on top of the 1,000 stake)\u2026");
        auto grant = post_json(fmt::format("{}/faucet/{}", faucet, funding));
        // Unlike the first refusal this one ends the run, as no further source of coins is left.
        if (!grant.ok()) return fail("Faucet: {}", grant.error().message());
        (void)wait_until(clock, kGrantWait, [&] { return balance(funding) >= kFundingThreshold; });
        f = balance(funding);
        if (f < kFundingThreshold) return Error("The faucet did not send coins in time. Try again later.");
      }
      // The reserve stays on the funding address. The subtraction is unsigned, so
      // kFundingThreshold must never be set below kFeeReserve.
      const uint64_t amount = f - kFeeReserve;
      push_step(core, fmt::format("Moving {} coins to the validator address\u2026", format_coins(amount)));
      QVL_TRY(node_command(core, {"send", "--key", funding_key, "--to", address, "--amount", format_coins(amount),
                                  "--rpc", api}));
      // v still holds the validator's balance from before the transfer, so the rise is measured
      // against that.
      wait_rise(v);
      v = balance(address);
      push_step(core, fmt::format("Balance: {} coins", format_coins(v)));
      if (v < kBondThreshold) {
        return fail("Not enough coins to bond: {} (need {}.1). The faucet may be at its hourly limit; try again later.",
                    format_coins(v), kBondAmount);
      }
    }
    // The funding may have taken minutes: a bond of an earlier run may have
    // come through meanwhile.
    bonded = already_bonded(core, api, address);
  }

  if (bonded) {
    push_step(core, std::string(kAlreadyBondedStep));
  } else {
    push_step(core, fmt::format("Bonding {} coins as validator stake\u2026", kBondAmount));
    QVL_TRY(node_command(core, {"bond", "--key", key_file, "--amount", std::string(kBondAmount), "--rpc", api}));
    // A time-out returns before validating is turned on. A later run then finds the late bond
    // through already_bonded and carries on from there without bonding again.
    if (!wait_until(clock, kBondWait, [&] { return bond_seen(core, api, address); })) {
      return Error("The bond was sent but is not on chain yet. Check again in a few minutes; do not bond twice.");
    }
  }

  push_step(core, "Bonded. Turning on validating (validator_key in node.json) and restarting the node\u2026");
  // The order matters: if this fails, validator_enabled is still false and the run can be
  // repeated. The restart follows both changes, so that the node comes up with the new
  // configuration.
  QVL_TRY(set_validator_key(paths.node_dir, true));
  core.update_settings([](Settings& s) { s.validator_enabled = true; });
  save_settings(core);
  core.supervisor().stop();
  core.supervisor().start();
  push_step(core,
            "Done. Your validator joins the active set at the next epoch (within about an hour). Keep this "
            "computer on and online.");
  return {};
}

}  // namespace

std::string format_coins(uint64_t units) {
  // Integer arithmetic keeps the amount exact. The padding keeps small remainders in their place:
  // 5 units print as ".00000005", not ".5".
  return fmt::format("{}.{:08}", units / kUnitsPerCoin, units % kUnitsPerCoin);
}

std::string short_address(std::string_view address) {
  // A 20-character address keeps its first ten and last six characters and loses the four between.
  if (address.size() <= 16) return std::string(address);
  return fmt::format("{}\u2026{}", address.substr(0, 10), address.substr(address.size() - 6));
}

std::string faucet_base(const Core& core) {
  const std::shared_ptr<const Profile> profile = core.profile();
  // The node's own API stands in when there is no profile or the profile names no faucet.
  return profile && profile->faucet_api ? *profile->faucet_api : core.api_base();
}

void ask_faucet_async(const Core& core, const std::string& address, shell::BridgeReply reply) {
  // The URL is built before the thread starts, so the detached thread holds no reference to Core
  // and may outlive it.
  std::thread([url = fmt::format("{}/faucet/{}", faucet_base(core), address), reply = std::move(reply)]() mutable {
    const Result<json::Value> answer = post_json(url);
    if (answer.ok()) {
      reply.resolve(json::write(*answer));
    } else {
      reply.reject(answer.error().message());
    }
  }).detach();
}

Result<json::Value> post_json(const std::string& url) {
  // The body is read whole up to the error bound, so an error answer's text
  // can be read; a success is JSON of no use beyond that size either.
  QVL_ASSIGN(HttpAnswer answer, http_post_empty(url, kPostLimit, kMaxErrorBody));
  // Statuses below 400 go on to the parser, so an answer that is not JSON still ends as an error.
  if (answer.status >= 400) return Error(request_error_text(answer.status, answer.body));
  auto value = json::parse(answer.body);
  if (!value.ok()) return Error(value.error().text());
  return std::move(*value);
}

std::string funding_key_path(const DataPaths& paths) { return paths.data_dir + "/earn/funding.key.json"; }
std::string validator_key_path(const DataPaths& paths) {
  return paths.node_dir + "/" + std::string(kValidatorKeyFile);
}

// confirm_become_validator compares the answer with the accepting button's text, so that label
// must be changed in both places.
DialogSpec become_validator_dialog() {
  return DialogSpec{
      "Become a testnet validator?",
      "Quorveler will create a validator key on this computer, ask the testnet faucet for coins, bond 1,000 "
      "testnet coins as stake and restart the node as a validator.\n\nOne validator key per machine: running "
      "the same key on two machines gets its stake slashed.",
      "Become a validator", "Cancel"};
}

bool confirm_become_validator(const AskDialog& ask) {
  const Result<DialogAnswer> answer = ask(become_validator_dialog());
  // A dialog that fails or ends without a button counts as a refusal.
  if (!answer.ok() || !answer->button) return false;
  const std::string& b = *answer->button;
  return b == "Become a validator" || b == "OK" || b == "Yes";
}

void run_earn(Core& core, const Platform& platform) {
  core.update_earn([](EarnProgress& e) {
    // The reset drops the last run's steps and error, but also the running flag that
    // become_validator set. The flag is restored in the same update, so that no other press can
    // claim the run in between.
    e = EarnProgress();
    e.running = true;
  });
  const Status outcome = onboard(core, platform);
  // The end of the run and its outcome are published in one update, so that a reader does not find
  // the run stopped with neither done nor error set.
  core.update_earn([&](EarnProgress& e) {
    e.running = false;
    if (outcome.ok()) {
      e.done = true;
    } else {
      e.error = outcome.error().message();
    }
  });
}

Onboarding::Onboarding(std::shared_ptr<Core> core, const Platform& platform, AskDialog ask)
    : core_(std::move(core)), platform_(platform), ask_(std::move(ask)) {}

Onboarding::~Onboarding() {
  std::lock_guard lock(threads_mu_);
  for (Worker& w : threads_) {
    // Destroying a joinable std::thread would terminate the program. Detaching does not wait for
    // the work, so an owner that needs it finished must call join() first.
    if (w.thread.joinable()) w.thread.detach();
  }
}

void Onboarding::start_thread(std::function<void()> work) {
  std::vector<Worker> ended;
  {
    std::lock_guard lock(threads_mu_);
    // Threads that have finished are joined here, so that every press
    // leaves at most the threads still working. A thread never finds its
    // own flag set: it is set after its last use of this object.
    auto still = std::partition(threads_.begin(), threads_.end(), [](const Worker& w) { return !w.ended->load(); });
    std::move(still, threads_.end(), std::back_inserter(ended));
    threads_.erase(still, threads_.end());
    // The flag is shared because the thread sets it while the Worker record may be moved about, or
    // already taken out of the list.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{std::thread([work = std::move(work), flag] {
                                work();
                                flag->store(true);
                              }),
                              flag});
  }
  // Joined outside the lock. These threads have already set their flags, so each join waits only
  // for the thread's final return.
  for (Worker& w : ended) w.thread.join();
}

size_t Onboarding::threads_held() {
  // Finished threads are counted too, until the next start_thread or join collects them.
  std::lock_guard lock(threads_mu_);
  return threads_.size();
}

Status Onboarding::become_validator() {
  // This first check only spares the user a pointless dialog; it claims nothing.
  if (core_->earn().running) return Error(std::string(kAlreadyInProgress));
  if (!confirm_become_validator(ask_)) return Error(std::string(kCancelled));
  bool started = false;
  // The dialog may stay open for long, and another press may be confirmed meanwhile. Testing and
  // setting the flag in one update lets a single press win, and started carries the result out.
  core_->update_earn([&](EarnProgress& e) {
    if (e.running) return;
    e.running = true;
    started = true;
  });
  if (!started) return Error(std::string(kAlreadyInProgress));
  // The run holds its own share of Core and does not use this object; the Platform is held by
  // reference and must outlive the run.
  start_thread([core = core_, &platform = platform_] { run_earn(*core, platform); });
  return {};
}

void Onboarding::become_validator_async(std::function<void(Status)> done) {
  // The dialog blocks this worker instead of the caller. The worker uses this object, so the
  // object has to outlive it.
  start_thread([this, done = std::move(done)] { done(become_validator()); });
}

void Onboarding::join() {
  // A joined thread may have started others (the async command starts the
  // run): repeat until none is left.
  for (;;) {
    std::vector<Worker> batch;
    {
      std::lock_guard lock(threads_mu_);
      // The list is emptied under the lock but joined outside it, because a worker being joined
      // may need the mutex to start the run.
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    // A worker records the thread it starts before it ends itself, so after these joins the next
    // pass is sure to see it.
    for (Worker& w : batch) w.thread.join();
  }
}

}  // namespace qvl::desktop
