// Vector operations of the ledger state and the genesis file as the state
// oracle states them (tools/oracle/STATE-VECTORS.md; the sparse Merkle tree's
// smt.* operations are those of ops_smt.cpp):
// every input is one compact JSON text, every JSON output compact.
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "light/proofs.h"
#include "ops.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "state/active_set.h"
#include "state/proofs.h"
#include "state/state.h"
#include "types/json_forms.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

// Reads T through the codec its type selects and passes the reader's error on unchanged. The value
// is moved out of the local result, which spares a copy of a whole State.
template <typename T>
Result<T> read_state(std::string_view in) {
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

// Used for the proof outputs; records written with json::to_text do not pass through here.
std::string sorted(const json::Value& v) { return json::write_sorted(v); }

std::string join_hashes(const std::vector<Hash>& hs) {
  std::string out;
  for (const Hash& h : hs) {
    // The text is empty only before the first hash, so the separator goes between hashes and never
    // at an end. Two hashes give 64 + 1 + 64 = 129 characters, and an empty list gives empty text.
    if (!out.empty()) out += ' ';
    out += hex::encode(h);
  }
  return out;
}

// ------------------------------------------------------------ genesis.*

Register genesis_hash_op("genesis.hash", [](std::string_view in) -> Result<std::string> {
  // Only parsing stands before the hash. validate is not called here, so a genesis that
  // genesis.validate refuses can still reach this point.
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
  // Shared by the operations that start from a genesis text. A parse error returns before any
  // state is built.
  QVL_ASSIGN(Genesis g, Genesis::parse(in));
  return State::from_genesis(g);
}

// The hashes come out separated by spaces, while state.root_of reads them as a JSON array, so a
// caller must convert between the two.
Register state_sections_op("state.sections", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return join_hashes(s.sections());
});
Register state_root_op("state.root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return hex::encode(s.root());
});
// Writes just the active part of the content, not the whole state.
Register state_active_op("state.active", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return json::to_text(s.content.active);
});
Register state_valhash_op("state.validators_hash", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return hex::encode(state::validators_hash(s));
});
// This is the form the state.doc_ operations read back. Feeding it to state.doc_root and comparing
// with state.root tests the writer and the reader together.
Register state_document_op("state.document", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, first_state(in));
  return json::to_text(s);
});

// ------------------------------------------------- state from a document

Register doc_sections_op("state.doc_sections", [](std::string_view in) -> Result<std::string> {
  // The state comes from the document's own fields and no genesis is involved, so states later
  // than the first can be given too.
  QVL_ASSIGN(State s, read_state<State>(in));
  return join_hashes(s.sections());
});
Register doc_root_op("state.doc_root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, read_state<State>(in));
  return hex::encode(s.root());
});
// A document can describe a state that no genesis would produce, which lets a broken one be tried.
// The failed check's message becomes the operation's error.
Register check_invariant_op("state.check_invariant", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(State s, read_state<State>(in));
  QVL_TRY(s.check_invariant());
  return std::string("ok");
});

// Wraps the list in an object, since the input is a record with one named member.
struct SectionsIn {
  std::vector<Hash> sections;
};
constexpr auto json_codec(SectionsIn*) {
  using namespace json;
  return record<SectionsIn>("SectionsIn", field("sections", &SectionsIn::sections, json::hash_list));
}
// Works from the section hashes alone, with no State at hand. Their number is not checked here
// before the call.
Register root_of_op("state.root_of", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(SectionsIn s, read_state<SectionsIn>(in));
  return hex::encode(state_root_of(s.sections));
});

// ---------------------------------------------------------------- proofs

struct StateProveIn {
  // The state is always needed, and the optionals pick what to prove. Each operation tests the
  // ones it uses and ignores the others.
  State state;
  std::optional<Address> address;
  std::optional<std::string> name;
  std::optional<uint64_t> asset;
  std::optional<Address> holder;
};
constexpr auto json_codec(StateProveIn*) {
  using namespace json;
  return record<StateProveIn>("ProveIn", field("state", &StateProveIn::state),
                              field("address", &StateProveIn::address), field("name", &StateProveIn::name),
                              field("asset", &StateProveIn::asset), field("holder", &StateProveIn::holder));
}

// The proof, after checking it with the wallet's checker against its root.
template <typename Check>
Result<std::string> checked(const StateProof& p, Check&& check) {
  // The check runs before anything is written, so a proof the checker refuses is never output and
  // its error is returned instead.
  QVL_TRY(check(p));
  return sorted(state_proof_value(p));
}

// The root is computed from the same state that made the proof, so prover and checker must agree.
// The lambda captures p by reference, which holds because checked calls it before returning.
Register prove_account_op("state.prove_account", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(StateProveIn p, read_state<StateProveIn>(in));
  if (!p.address) return Error("missing address");
  return checked(p.state.prove_account(*p.address), [&](const StateProof& pr) -> Status {
    // QVL_TRY passes on a failure, and the empty Status discards whatever else the checker
    // returns, giving all four checks one signature.
    QVL_TRY(light::verify_account_proof(p.state.root(), *p.address, pr));
    return {};
  });
});
// Reads the same address member as state.prove_account but proves the validator record under it.
Register prove_validator_op("state.prove_validator", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(StateProveIn p, read_state<StateProveIn>(in));
  if (!p.address) return Error("missing address");
  return checked(p.state.prove_validator(*p.address), [&](const StateProof& pr) -> Status {
    QVL_TRY(light::verify_validator_proof(p.state.root(), *p.address, pr));
    return {};
  });
});
Register prove_name_op("state.prove_name", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(StateProveIn p, read_state<StateProveIn>(in));
  // This tests whether the member was given, not its content: an empty name passes on to
  // prove_name.
  if (!p.name) return Error("missing name");
  return checked(p.state.prove_name(*p.name), [&](const StateProof& pr) -> Status {
    QVL_TRY(light::verify_name_proof(p.state.root(), *p.name, pr));
    return {};
  });
});
Register prove_balance_op("state.prove_asset_balance", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(StateProveIn p, read_state<StateProveIn>(in));
  // Both halves of the balance's key are needed. The test is for presence, not for the number, so
  // asset 0 is accepted here.
  if (!p.asset || !p.holder) return Error("missing asset or holder");
  return checked(p.state.prove_asset_balance(*p.asset, *p.holder), [&](const StateProof& pr) -> Status {
    QVL_TRY(light::verify_asset_balance_proof(p.state.root(), *p.asset, *p.holder, pr));
    return {};
  });
});

}  // namespace
}  // namespace qvl::ops
