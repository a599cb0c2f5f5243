// Vector operations of the active validator set and the proposer schedule
// (tools/oracle/STATE-VECTORS.md), apart from ops_state.cpp so that the two
// template-heavy units build in parallel: every input is one compact JSON
// text, every JSON output compact.
#include <string>
#include <vector>

#include "json/json.h"
#include "ops.h"
#include "state/active_set.h"
#include "state/schedule.h"
#include "state/state.h"
#include "types/json_forms.h"

namespace qvl::ops {
namespace {

// Parses the input as T and passes the reader's error on unchanged, so unlike read_typed in
// ops_types.cpp it leaves any position suffix in the message.
template <typename T>
Result<T> read_valset(std::string_view in) {
  auto r = json::from_text<T>(in);
  if (!r) return r.error();
  return std::move(*r);
}

// ------------------------------------------------ active set and schedule

struct SeededIn {
  Hash seed{};
  uint64_t index = 0;
};
constexpr auto json_codec(SeededIn*) {
  using namespace json;
  return record<SeededIn>("SeededIn", field("seed", &SeededIn::seed, json::hex32),
                          field("index", &SeededIn::index));
}
// The result is printed as a decimal number, not as JSON or hex.
Register seeded_op("state.seeded", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(SeededIn s, read_valset<SeededIn>(in));
  return std::to_string(state::seeded(s.seed, s.index));
});

struct ScheduleIn {
  std::vector<ActiveValidator> active;
  Hash seed{};
};
constexpr auto json_codec(ScheduleIn*) {
  using namespace json;
  return record<ScheduleIn>("ScheduleIn", field("active", &ScheduleIn::active),
                            field("seed", &ScheduleIn::seed, json::hex32));
}
Register schedule_op("schedule.build", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ScheduleIn s, read_valset<ScheduleIn>(in));
  return json::to_text(state::build_schedule(s.active, s.seed));
});

struct WeightsIn {
  std::vector<uint64_t> weights;
};
constexpr auto json_codec(WeightsIn*) {
  using namespace json;
  return record<WeightsIn>("WeightsIn", field("weights", &WeightsIn::weights));
}
// Runs the fill on bare weights: input [5, 3] becomes two entries of weight 5 and 3, both with a
// default Address. The fill works on the list in place, and the weights are then read back in
// whatever order the list has after the call.
Register water_fill_op("valset.water_fill", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(WeightsIn w, read_valset<WeightsIn>(in));
  state::Weighted list;
  for (uint64_t x : w.weights) list.push_back({Address{}, x});
  state::water_fill(list);
  std::vector<uint64_t> out;
  for (const state::WeightedValidator& v : list) out.push_back(v.weight);
  return json::to_text(out);
});

struct Candidate {
  Address address;
  Alg alg;
  Bytes pubkey;
  uint64_t stake = 0;
  uint64_t delegated = 0;
  bool jailed = false;
  uint64_t key_replaced_at = 0;
  // Kept as a raw JSON value because it has two shapes, a string tag or an account key;
  // candidate_state tells them apart.
  json::Value account;
};
constexpr auto json_codec(Candidate*) {
  using namespace json;
  return record<Candidate>(
      "Candidate", field("address", &Candidate::address), field("alg", &Candidate::alg),
      field("pubkey", &Candidate::pubkey, json::hexbytes), field("stake", &Candidate::stake),
      field("delegated", &Candidate::delegated), field("jailed", &Candidate::jailed),
      field("key_replaced_at", &Candidate::key_replaced_at), field("account", &Candidate::account));
}

struct ValsetIn {
  uint64_t r_min = 0;
  std::vector<ActiveValidator> active;
  std::vector<Candidate> validators;
};
constexpr auto json_codec(ValsetIn*) {
  using namespace json;
  // r_min and active are marked or_default, so a vector may leave them out and get 0 and an empty
  // list; validators has no such mark.
  return record<ValsetIn>("ValsetIn", field("r_min", &ValsetIn::r_min, or_default),
                          field("active", &ValsetIn::active, or_default),
                          field("validators", &ValsetIn::validators));
}

// Builds the smallest State the three valset operations below need: r_min, the current active set,
// the validators and their accounts. Everything else keeps the defaults of State, so a rule that
// starts to depend on another field needs that field added to ValsetIn and copied here.
Result<State> candidate_state(const ValsetIn& in) {
  State s;
  s.params.r_min = in.r_min;
  s.content.active = in.active;
  for (const Candidate& c : in.validators) {
    ValidatorInfo v;
    v.alg = c.alg;
    v.pubkey = c.pubkey;
    v.stake = c.stake;
    v.delegated = c.delegated;
    v.jailed = c.jailed;
    v.key_replaced_at = c.key_replaced_at;
    // The validator is stored before its account is looked at, so one marked "none" is still in
    // the state, only without an account entry.
    s.content.validators.set(c.address, std::move(v));
    if (c.account.is_string()) {
      if (c.account.as_string() == "no_key") {
        // "no_key" stores a default Account with no key assigned, which differs from "none", where
        // the address gets no account at all.
        s.content.accounts.set(c.address, types::Account{});
      } else if (c.account.as_string() != "none") {
        // An unknown tag fails the whole operation, and the partly built state is dropped with it.
        return Error("account is \"none\", \"no_key\" or a key");
      }
    } else {
      // Anything that is not a string, a number or null included, is handed to the AccountKey
      // reader, and that reader's own error is returned if it does not fit.
      auto key = json::from_value<types::AccountKey>(c.account);
      if (!key) return key.error();
      types::Account a;
      a.key = std::move(*key);
      s.content.accounts.set(c.address, std::move(a));
    }
  }
  return s;
}

// Fails either on text that does not parse or on a bad account value found by candidate_state; the
// rule itself runs only on a complete state.
Register eligible_op("valset.eligible", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ValsetIn v, read_valset<ValsetIn>(in));
  QVL_ASSIGN(State s, candidate_state(v));
  return json::to_text(state::eligible(s));
});
Register next_op("valset.next", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ValsetIn v, read_valset<ValsetIn>(in));
  QVL_ASSIGN(State s, candidate_state(v));
  return json::to_text(state::next_active_set(s));
});
// The State is local to this call, so only what refresh_active returns reaches the output; a
// change it made to the state itself would not show in the result.
Register refresh_op("valset.refresh", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ValsetIn v, read_valset<ValsetIn>(in));
  QVL_ASSIGN(State s, candidate_state(v));
  return json::to_text(state::refresh_active(s));
});

}  // namespace
}  // namespace qvl::ops
