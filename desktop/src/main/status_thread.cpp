/*
 * Turns the node's JSON answers into one StatusRecord update per poll, inside a loop that
 * supervises the node first. StatusThread's lambda owns a StatusPoller and calls tick until the
 * stop flag is set; tick runs the supervise step and, on even counts, poll. A poll finishes its
 * HTTP requests before it enters update_status, so the update callback waits for no node. The
 * small JSON readers turn missing or mistyped members into empty values, so a partial answer still
 * gives a record. The reference height, the start of a spell without peers and the power assertion
 * persist between polls without a lock, so one thread has to drive the poller.
 */
#include "desktop/src/main/status_thread.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "desktop/src/node/http.h"
#include "desktop/src/node/supervisor.h"
#include "util/clock.h"
#include "util/text.h"

namespace qvl::desktop {
namespace {

// Ten to the eighth: it has to agree with the 8 fraction digits that amount_units keeps.
constexpr uint64_t kUnitsPerCoin = 100'000'000;

std::optional<std::string> text_of(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Empty for a missing member, a non-number and a number that is no unsigned 64-bit value alike, so
// a caller's value_or(0) covers all three.
std::optional<uint64_t> u64_of(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_u64();
}

// Only a JSON true counts: a text "true" or a 1 reads as false.
bool bool_of(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  return v && v->is_bool() && v->as_bool();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A null `found` means the list does not name this key: just the address and the balance are
// filled in, and on_chain keeps its default. The balance comes from the account answer, the rest
// from the list entry.
ValidatorStatus validator_from(const std::string& address, const json::Value* found, const json::Value& account) {
  ValidatorStatus v;
  v.address = address;
  v.balance = json_text(account, "balance");
  if (!found) return v;
  v.on_chain = true;
  v.active = bool_of(*found, "active");
  v.jailed = bool_of(*found, "jailed");
  v.stake = json_text(*found, "stake");
  v.signed_blocks = u64_of(*found, "signed_blocks").value_or(0);
  v.uptime_pct = json_text(*found, "uptime_pct");
  v.rewards_earned = json_text(*found, "rewards_earned");
  v.voting_power_pct = json_text(*found, "voting_power_pct");
  v.since_height = u64_of(*found, "since_height").value_or(0);
  v.slashed = json_text(*found, "slashed");
  return v;
}

}  // namespace

uint64_t amount_units(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  // A number is rendered and then split like a text. A missing member becomes "null", which holds
  // no digits and so ends as 0.
  const std::string text = member && member->is_string() ? std::string(member->as_string())
                           : member                      ? json::write(*member)
                                                         : std::string("null");
  const size_t point = text.find('.');
  const std::string_view whole = std::string_view(text).substr(0, point);
  // Digits past the eighth are cut, not rounded, and short fractions are padded on the right:
  // "1.5" gives "50000000" and so 150,000,000 units, while "1.234567891" gives 123,456,789.
  std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1, 8);
  fraction.resize(8, '0');
  const uint64_t w = text::plus_decimal(whole).value_or(0);
  const uint64_t f = text::plus_decimal(fraction).value_or(0);
  // Tested by division because the product itself would wrap. A whole part of 184,467,440,737
  // still fits with a fraction up to 9,551,615; beyond that the entire amount is 0.
  if (w > (UINT64_MAX - f) / kUnitsPerCoin) return 0;
  return w * kUnitsPerCoin + f;
}

const json::Value* find_validator(const json::Value& validators, const std::string& address) {
  const json::Value* list = validators.find("validators");
  if (!list || !list->is_array()) return nullptr;
  for (const json::Value& e : list->as_array()) {
    // An entry lacking a member gives an empty optional, which equals no string, not even an empty
    // address. The result points into `validators` and is valid only while that document lives.
    if (text_of(e, "address") == address || text_of(e, "display") == address) return &e;
  }
  return nullptr;
}

std::optional<NoPeerReachable> no_peer_of(const json::Value& status) {
  const json::Value* v = status.find("no_peer_reachable");
  if (!v || !v->is_object()) return std::nullopt;
  NoPeerReachable n;
  n.since_ms = u64_of(*v, "since_ms").value_or(0);
  if (const json::Value* tried = v->find("tried"); tried && tried->is_array()) {
    for (const json::Value& t : tried->as_array()) {
      if (auto address = text_of(t, "address")) n.tried.push_back(PeerTry{*address, text_of(t, "error")});
    }
  }
  return n;
}

uint64_t account_balance_units(const std::string& api_base, const std::string& address) {
  const std::optional<json::Value> account = fetch_json(fmt::format("{}/account/{}", api_base, address));
  const json::Value acct = account.value_or(json::Value());
  // The exact integer is preferred; one that cannot be read falls through to the decimal `balance`
  // below.
  if (const json::Value* b = acct.find("balance_units")) {
    if (b->is_number()) {
      if (auto n = b->as_u64()) return *n;
    } else if (b->is_string()) {
      if (auto n = text::plus_decimal(b->as_string())) return *n;
    }
  }
  return amount_units(acct, "balance");
}

// The query time starts at now, yet the first poll still asks the reference node, because
// reference_ok_ starts false.
StatusPoller::StatusPoller(std::shared_ptr<Core> core, Platform& platform, StatusSink* sink)
    : core_(std::move(core)), platform_(platform), sink_(sink), last_reference_query_(platform.clock().now()) {}

StatusPoller::~StatusPoller() = default;

void StatusPoller::tick() {
  // Supervision comes first, so the run state that poll reads already reflects this step.
  core_->supervisor().supervise_step();
  if (ticks_ % 2 == 0) poll();
  ++ticks_;
}

// Can be called on every poll: it acts only on a change, and a take() that gave nothing is tried
// again next time.
void StatusPoller::update_power_assertion(bool wanted) {
  if (wanted && !assertion_) assertion_ = platform_.sleep_guard().take();
  if (!wanted && assertion_) assertion_.reset();
}

std::optional<NoPeerReachable> StatusPoller::no_peer_reachable(const json::Value& local, uint64_t peers,
                                                               const Profile* profile) {
  if (peers > 0) {
    // One peer ends the spell, so a later loss has to last the full kNoPeerBound again.
    no_peers_since_.reset();
    return std::nullopt;
  }
  const Instant now = platform_.clock().now();
  if (!no_peers_since_) {
    // The platform's clock measures the spell; the wall clock is read once, for the time shown to
    // the user.
    no_peers_since_ = now;
    no_peers_since_ms_ = SystemWallClock().now_ms();
  }
  // The node's own report is passed on without waiting. The start was noted above already, so the
  // bound keeps running if the node stops reporting.
  if (auto told = no_peer_of(local)) return told;
  // With the first peerless answer at 100 s, an answer at 129 s gives nothing and one at 130 s
  // gives a record dated from 100 s.
  if (now - *no_peers_since_ < kNoPeerBound) return std::nullopt;
  NoPeerReachable n{no_peers_since_ms_, {}};
  if (profile) {
    for (const std::string& seed : profile->seed_peers) n.tried.push_back(PeerTry{seed, std::nullopt});
  }
  return n;
}

void StatusPoller::poll() {
  const std::string api_base = core_->api_base();
  const std::shared_ptr<const Profile> profile = core_->profile();
  const NodeRunState run = core_->supervisor().run_state();
  const std::optional<json::Value> local = fetch_json(api_base + "/status");

  // Without a good answer the reference node is asked on every poll; after one, only once
  // kReferenceInterval has passed.
  if (profile && profile->reference_api &&
      (!reference_ok_ || platform_.clock().now() - last_reference_query_ > kReferenceInterval)) {
    const std::optional<json::Value> ref = fetch_json(*profile->reference_api + "/status");
    // Withdrawn before the answer is examined, so a failed or foreign answer also drops the
    // earlier height.
    reference_ok_ = false;
    if (ref && ref->is_object() && text_of(*ref, "genesis_hash") == profile->genesis_hash) {
      if (auto h = u64_of(*ref, "height")) {
        reference_ok_ = true;
        reference_height_ = *h;
      }
    }
    last_reference_query_ = platform_.clock().now();
  }

  const Settings settings = core_->settings();

  // The key's address is derived once (a run of the node program) and kept
  // in the record for as long as the key file exists.
  std::optional<std::string> key_addr;
  std::optional<ValidatorStatus> validator;
  const std::string key_file = core_->paths().node_dir + "/validator.key.json";
  if (file_exists(key_file)) {
    // The record serves as the cache. A failed derivation leaves it empty and is retried next
    // poll; a missing key file clears it in the update below.
    key_addr = core_->status().validator_key_address;
    if (!key_addr) {
      auto derived = key_address(core_->supervisor(), key_file);
      if (derived.ok()) key_addr = std::move(*derived);
    }
  }
  if (key_addr) {
    if (const std::optional<json::Value> vals = fetch_json(api_base + "/validators")) {
      const json::Value account =
          fetch_json(fmt::format("{}/account/{}", api_base, *key_addr)).value_or(json::Value());
      const json::Value* list = vals->find("validators");
      // Without a usable list `validator` stays empty, meaning unknown. A list that lacks the key
      // gives a ValidatorStatus not marked as on chain.
      if (list && list->is_array()) validator = validator_from(*key_addr, find_validator(*vals, *key_addr), account);
    }
  }

  // Settled before the record is written, so that sleep_prevented tells the new state.
  update_power_assertion(settings.prevent_sleep && settings.validator_enabled && run.phase == NodePhase::running);

  std::string line;
  core_->update_status([&](StatusRecord& s) {
    s.phase = std::string(phase_name(run.phase));
    s.restarts = run.restarts;
    s.last_exit = run.last_exit;
    // The supervisor's problem and repair hint are hidden only while the node both runs and
    // answers; a running but silent node still shows them.
    const bool answering = run.phase == NodePhase::running && local.has_value();
    s.node_error = answering ? std::nullopt : run.problem;
    s.repair_hint = answering ? std::nullopt : run.repair;
    s.api_base = api_base;
    s.api_ok = local.has_value();
    s.validator_enabled = settings.validator_enabled;
    s.validator_key_address = key_addr;
    s.validator = validator;
    s.sleep_prevented = assertion_ != nullptr;
    s.network_height = reference_ok_ ? std::optional<uint64_t>(reference_height_) : std::nullopt;
    if (profile) {
      s.network_name = profile->name;
      s.expected_chain_id = profile->chain_id;
    }
    if (local) {
      s.chain_id = text_of(*local, "chain_id");
      s.genesis_hash = text_of(*local, "genesis_hash");
      s.height = u64_of(*local, "height").value_or(0);
      const json::Value* peers = local->find("peers");
      // The peers member may be a list, which is counted, or a plain number.
      s.peers = peers && peers->is_array()                     ? peers->as_array().size()
                : peers && peers->is_number() && peers->as_u64() ? *peers->as_u64()
                                                                 : 0;
      if (profile) {
        s.matches = s.chain_id == profile->chain_id && s.genesis_hash == profile->genesis_hash;
      } else {
        s.matches.reset();
      }
      s.no_peer_reachable = no_peer_reachable(*local, s.peers, profile.get());
      // The first comparison guards the unsigned subtraction, which would wrap when this node is
      // ahead. With the network at 100, a height of 97 is caught up and 96 is not. With no
      // reference height, having a peer has to do.
      const bool caught_up = s.network_height
                                 ? *s.network_height <= s.height || *s.network_height - s.height <= kSyncSlack
                                 : s.peers > 0;
      s.synced = s.matches == true && s.height > 0 && caught_up;
    } else {
      // Chain, height and matches keep the last answer's values; only what would mislead about a
      // silent node is cleared. The peerless spell also starts over.
      s.peers = 0;
      s.synced = false;
      no_peers_since_.reset();
      s.no_peer_reachable.reset();
    }
    // Built inside the update, so the line describes the record just written; the sink is called
    // after update_status returns.
    line = status_line(s);
  });
  if (sink_) sink_->show_status_line(line);
}

StatusThread::StatusThread(std::shared_ptr<Core> core, Platform& platform, StatusSink* sink)
    : thread_([this, poller = std::make_shared<StatusPoller>(std::move(core), platform, sink), &platform] {
        while (!stop_.load()) {
          poller->tick();
          platform.clock().sleep_for(kTick);
        }
      }) {}

StatusThread::~StatusThread() {
  // The flag has to be set before the join, or the loop would never end; it is read only between
  // ticks.
  stop_.store(true);
  thread_.join();
}

}  // namespace qvl::desktop
