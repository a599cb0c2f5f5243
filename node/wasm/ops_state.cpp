// Vector operations of the ledger state, the genesis file and the sparse
// Merkle tree as the state oracle states them (tools/oracle/STATE-VECTORS.md):
// every input is one compact JSON text, every JSON output compact.
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/json_forms.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "ops.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "state/active_set.h"
#include "state/proofs.h"
#include "state/schedule.h"
#include "state/state.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

template <typename T>
Result<T> read(std::string_view in) {
  auto r = json::from_text<T>(in);
  if (!r) return r.error();
  return std::move(*r);
}

template <typename C>
Result<typename C::value_type> read_with(std::string_view in, const C& codec) {
  auto r = json::from_text(in, codec);
  if (!r) return r.error();
  return std::move(*r);
}

std::string sorted(const json::Value& v) { return json::write_sorted(v); }

std::string join_hashes(const std::vector<Hash>& hs) {
  std::string out;
  for (const Hash& h : hs) {
    if (!out.empty()) out += ' ';
    out += hex::encode(h);
  }
  return out;
}

// ---------------------------------------------------------------- smt.*

struct PathIn {
  uint64_t tag = 0;
  Bytes key;
};
constexpr auto json_codec(PathIn*) {
  using namespace json;
  return record<PathIn>("PathIn", field("tag", &PathIn::tag), field("key", &PathIn::key, crypto::hexbytes));
}

using BatchItem = std::tuple<Hash, std::optional<Hash>>;
inline constexpr auto kBatches = json::list_of(json::list_of(json::tuple_of(crypto::hex32, crypto::opt_hex32)));

struct TreeIn {
  std::vector<std::vector<BatchItem>> batches;
  Hash path{};
};
constexpr auto json_codec(TreeIn*) {
  using namespace json;
  return record<TreeIn>("TreeIn", field("batches", &TreeIn::batches, kBatches),
                        field("path", &TreeIn::path, crypto::hex32, or_default));
}

smt::NodeRef build_tree(const TreeIn& t) {
  smt::NodeRef root;
  for (const auto& batch : t.batches) {
    std::vector<smt::Item> items;
    for (const auto& [path, vh] : batch) {
      smt::Item item;
      item.path = path;
      if (vh) {
        item.value_hash = *vh;
        item.present = true;
      }
      items.push_back(item);
    }
    root = smt::update(root, 0, items);
  }
  return root;
}

json::Value smt_proof_value(const SmtProof& p) {
  json::Writer w;
  w.begin_object();
  w.key("siblings");
  w.begin_array();
  for (const Hash& h : p.siblings) w.hex(h);
  w.end_array();
  w.key("leaf");
  if (p.leaf) {
    w.begin_object();
    w.key("path");
    w.hex(p.leaf->path);
    w.key("value_hash");
    w.hex(p.leaf->value_hash);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

Register smt_path_op("smt.path", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(PathIn p, read<PathIn>(in));
  if (p.tag > 255) return Error("a tag is 0 to 255");
  return hex::encode(smt_path(static_cast<uint8_t>(p.tag), p.key));
});

Register smt_root_op("smt.root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(TreeIn t, read<TreeIn>(in));
  return hex::encode(smt::root_hash(build_tree(t)));
});

Register smt_prove_op("smt.prove", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(TreeIn t, read<TreeIn>(in));
  return sorted(smt_proof_value(smt::prove(build_tree(t), t.path)));
});

// ------------------------------------------------------------ genesis.*

Register genesis_hash_op("genesis.hash", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Genesis g, Genesis::parse(in));
  return hex::encode(g.hash());
});

Register genesis_validate_op("genesis.validate", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Genesis g, Genesis::parse(in));
  QVL_TRY(g.validate());
  return std::string("ok");
});

// ----------------------------------------------------- state from genesis

Result<State> first_state(std::string_view in) {
  QVL_ASSIGN(Genesis g, Genesis::parse(in));
  return State::from_genesis(g);
}

Register state_sections_op("state.sections", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return join_hashes(s.sections());
});
Register state_root_op("state.root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return hex::encode(s.root());
});
Register state_active_op("state.active", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return json::to_text(s.content.active);
});
Register state_valhash_op("state.validators_hash", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return hex::encode(state::validators_hash(s));
});
Register state_document_op("state.document", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return json::to_text(s);
});

// ------------------------------------------------- state from a document

Register doc_sections_op("state.doc_sections", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, read<State>(in));
  return join_hashes(s.sections());
});
Register doc_root_op("state.doc_root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, read<State>(in));
  return hex::encode(s.root());
});
Register check_invariant_op("state.check_invariant", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, read<State>(in));
  QVL_TRY(s.check_invariant());
  return std::string("ok");
});

struct SectionsIn {
  std::vector<Hash> sections;
};
constexpr auto json_codec(SectionsIn*) {
  using namespace json;
  return record<SectionsIn>("SectionsIn", field("sections", &SectionsIn::sections, types::hash_list));
}
Register root_of_op("state.root_of", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(SectionsIn s, read<SectionsIn>(in));
  return hex::encode(state_root_of(s.sections));
});

// ---------------------------------------------------------------- proofs

struct ProveIn {
  State state;
  std::optional<Address> address;
  std::optional<std::string> name;
  std::optional<uint64_t> asset;
  std::optional<Address> holder;
};
constexpr auto json_codec(ProveIn*) {
  using namespace json;
  return record<ProveIn>("ProveIn", field("state", &ProveIn::state), field("address", &ProveIn::address),
                         field("name", &ProveIn::name), field("asset", &ProveIn::asset),
                         field("holder", &ProveIn::holder));
}

// The proof, after checking it with the wallet's checker against its root.
template <typename Check>
Result<std::string> checked(const StateProof& p, Check&& check) {
  QVL_TRY(check(p));
  return sorted(state_proof_value(p));
}

Register prove_account_op("state.prove_account", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ProveIn p, read<ProveIn>(in));
  if (!p.address) return Error("missing address");
  return checked(p.state.prove_account(*p.address), [&](const StateProof& pr) -> Status {
    QVL_TRY(verify_account_proof(p.state.root(), *p.address, pr));
    return {};
  });
});
Register prove_validator_op("state.prove_validator", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ProveIn p, read<ProveIn>(in));
  if (!p.address) return Error("missing address");
  return checked(p.state.prove_validator(*p.address), [&](const StateProof& pr) -> Status {
    QVL_TRY(verify_validator_proof(p.state.root(), *p.address, pr));
    return {};
  });
});
Register prove_name_op("state.prove_name", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ProveIn p, read<ProveIn>(in));
  if (!p.name) return Error("missing name");
  return checked(p.state.prove_name(*p.name), [&](const StateProof& pr) -> Status {
    QVL_TRY(verify_name_proof(p.state.root(), *p.name, pr));
    return {};
  });
});
Register prove_balance_op("state.prove_asset_balance", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ProveIn p, read<ProveIn>(in));
  if (!p.asset || !p.holder) return Error("missing asset or holder");
  return checked(p.state.prove_asset_balance(*p.asset, *p.holder), [&](const StateProof& pr) -> Status {
    QVL_TRY(verify_asset_balance_proof(p.state.root(), *p.asset, *p.holder, pr));
    return {};
  });
});

// ------------------------------------------------ active set and schedule

struct SeededIn {
  Hash seed{};
  uint64_t index = 0;
};
constexpr auto json_codec(SeededIn*) {
  using namespace json;
  return record<SeededIn>("SeededIn", field("seed", &SeededIn::seed, crypto::hex32),
                          field("index", &SeededIn::index));
}
Register seeded_op("state.seeded", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(SeededIn s, read<SeededIn>(in));
  return std::to_string(state::seeded(s.seed, s.index));
});

struct ScheduleIn {
  std::vector<ActiveValidator> active;
  Hash seed{};
};
constexpr auto json_codec(ScheduleIn*) {
  using namespace json;
  return record<ScheduleIn>("ScheduleIn", field("active", &ScheduleIn::active),
                            field("seed", &ScheduleIn::seed, crypto::hex32));
}
Register schedule_op("schedule.build", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ScheduleIn s, read<ScheduleIn>(in));
  return json::to_text(state::build_schedule(s.active, s.seed));
});

struct WeightsIn {
  std::vector<uint64_t> weights;
};
constexpr auto json_codec(WeightsIn*) {
  using namespace json;
  return record<WeightsIn>("WeightsIn", field("weights", &WeightsIn::weights));
}
Register water_fill_op("valset.water_fill", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(WeightsIn w, read<WeightsIn>(in));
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
  json::Value account;
};
constexpr auto json_codec(Candidate*) {
  using namespace json;
  return record<Candidate>("Candidate", field("address", &Candidate::address), field("alg", &Candidate::alg),
                           field("pubkey", &Candidate::pubkey, crypto::hexbytes),
                           field("stake", &Candidate::stake), field("delegated", &Candidate::delegated),
                           field("jailed", &Candidate::jailed),
                           field("key_replaced_at", &Candidate::key_replaced_at),
                           field("account", &Candidate::account));
}

struct ValsetIn {
  uint64_t r_min = 0;
  std::vector<ActiveValidator> active;
  std::vector<Candidate> validators;
};
constexpr auto json_codec(ValsetIn*) {
  using namespace json;
  return record<ValsetIn>("ValsetIn", field("r_min", &ValsetIn::r_min, or_default),
                          field("active", &ValsetIn::active, or_default),
                          field("validators", &ValsetIn::validators));
}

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
    s.content.validators.set(c.address, std::move(v));
    if (c.account.is_string()) {
      if (c.account.as_string() == "no_key") {
        s.content.accounts.set(c.address, types::Account{});
      } else if (c.account.as_string() != "none") {
        return Error("account is \"none\", \"no_key\" or a key");
      }
    } else {
      auto key = json::from_value<types::AccountKey>(c.account);
      if (!key) return key.error();
      types::Account a;
      a.key = std::move(*key);
      s.content.accounts.set(c.address, std::move(a));
    }
  }
  return s;
}

Register eligible_op("valset.eligible", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ValsetIn v, read<ValsetIn>(in));
  QVL_ASSIGN(State s, candidate_state(v));
  return json::to_text(state::eligible(s));
});
Register next_op("valset.next", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ValsetIn v, read<ValsetIn>(in));
  QVL_ASSIGN(State s, candidate_state(v));
  return json::to_text(state::next_active_set(s));
});
Register refresh_op("valset.refresh", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(ValsetIn v, read<ValsetIn>(in));
  QVL_ASSIGN(State s, candidate_state(v));
  return json::to_text(state::refresh_active(s));
});

// ------------------------------------------------------ record bytes

template <typename T>
Op leaf_op() {
  return [](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(T v, read<T>(in));
    return hex::encode(TreeValue<T>::leaf_bytes(v));
  };
}
Register leaf_account("leaf.account", leaf_op<types::Account>());
Register leaf_validator("leaf.validator", leaf_op<ValidatorInfo>());
Register leaf_delegation("leaf.delegation", leaf_op<Delegation>());
Register leaf_unbonding("leaf.unbonding", leaf_op<Unbonding>());
Register leaf_pending("leaf.pending", leaf_op<Pending>());
Register leaf_recovery("leaf.recovery", leaf_op<Recovery>());
Register leaf_cooldown("leaf.cooldown", leaf_op<RecoveryCooldown>());
Register leaf_asset("leaf.asset", leaf_op<Asset>());
Register leaf_htlc("leaf.htlc", leaf_op<Htlc>());

template <typename T>
Op enc_op() {
  return [](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(T v, read<T>(in));
    Enc e;
    e.put(v);
    return hex::encode(e.view());
  };
}
Register enc_signing("enc.signing_record", enc_op<SigningRecord>());
Register enc_fault("enc.fault", enc_op<Fault>());
Register enc_punished_op("enc.punished", enc_op<Punished>());
Register enc_active("enc.active_validator", enc_op<ActiveValidator>());

}  // namespace
}  // namespace qvl::ops
