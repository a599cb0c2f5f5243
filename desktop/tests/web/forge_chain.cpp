// The chain a lying node serves in the wallet page's anchor test: a block 1
// that follows the real genesis (its hash as parent and as genesis hash) but
// is signed by a validator set of the forger's own, a later block signed by
// the same set, and a proof of an account balance in a state the forger
// made up; every signature real (ML-DSA, keys made here), every hash as the
// node computes it. Against a chain whose start the page takes on a node's
// word all of it verifies; against the genesis validators the app carries,
// block 1 does not.
//
//   web_forge_chain --genesis FILE --account HEX --balance UNITS --tip HEIGHT --time-1 MS --time-tip MS [--chain-id ID]
//
// FILE is the real chain's genesis: the forged state keeps its chain id
// (or names ID instead), parameters and stakes, with new keys for every
// validator and one account, HEX, holding UNITS. Prints one JSON object: "validators" (the forged set,
// as GET /validator_set/{hash} lists it) and "validators_hash", "headers"
// (the answers of GET /header/1 and GET /header/{TIP}, keyed by height),
// "first_naming_genesis_set" (another block 1, which names the real genesis
// set as its signers and the forged one as the next, signed by the forged
// keys) and "proof" (the answer of GET /proof/account/{HEX} at TIP). Exit 1
// on any failure, 2 on a usage error. Test-only.
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "genesis/genesis.h"
#include "json/json.h"
#include "state/active_set.h"
#include "state/proofs.h"
#include "state/state.h"
#include "support/light_chain.h"
#include "types/json_forms.h"
#include "util/hex.h"

namespace {

using namespace qvl;

json::Value answer(const types::BlockHeader& h, const types::Commit& c) {
  json::Value out = json::Value::object();
  out.add("commit", json::to_value(c));
  out.add("hash", json::Value(hex::encode(h.hash())));
  out.add("header", json::to_value(h));
  out.add("height", json::Value(h.height));
  return out;
}

Result<std::string> forge(const std::map<std::string, std::string>& o) {
  QVL_ASSIGN(const Genesis real, Genesis::load(o.at("--genesis")));
  QVL_ASSIGN(const Address victim, Address::parse_any(o.at("--account")));
  const uint64_t balance = std::stoull(o.at("--balance"));
  const uint64_t tip = std::stoull(o.at("--tip"));
  const Hash genesis_hash = real.hash();

  Genesis made = real;
  if (o.contains("--chain-id")) made.chain_id = o.at("--chain-id");
  std::vector<KeyPair> keys;
  for (GenesisValidator& v : made.validators) {
    QVL_ASSIGN(KeyPair k, KeyPair::generate(v.alg));
    v.pubkey = k.public_key;
    keys.push_back(std::move(k));
  }
  made.accounts = {GenesisAccount{victim, balance, "the forger's"}};
  made.vesting.clear();
  QVL_ASSIGN(State state, State::from_genesis(made));
  const std::vector<types::ValidatorEntry> set = state::validator_set(state);
  std::vector<const KeyPair*> signers;
  for (const KeyPair& k : keys) signers.push_back(&k);

  const Hash root = state.root();
  const types::BlockHeader first = testkit::light::header(made.chain_id, genesis_hash, 1, genesis_hash,
                                                          std::stoull(o.at("--time-1")), set, set, root);
  const types::BlockHeader last = testkit::light::header(made.chain_id, genesis_hash, tip, first.hash(),
                                                         std::stoull(o.at("--time-tip")), set, set, root);
  state.height = tip;
  state.last_block_hash = last.hash();
  QVL_ASSIGN(const State real_first, State::from_genesis(real));
  types::BlockHeader naming = first;
  naming.validators_hash = state::validators_hash(real_first);

  json::Value headers = json::Value::object();
  headers.add("1", answer(first, testkit::light::commit(first, signers, 0)));
  headers.add(json::Text(std::to_string(tip)), answer(last, testkit::light::commit(last, signers, 0)));
  json::Value list = json::Value::array();
  for (const types::ValidatorEntry& e : set) list.push(json::to_value(e));
  json::Value out = json::Value::object();
  out.add("validators", std::move(list));
  out.add("validators_hash", json::Value(hex::encode(types::validators_hash(set))));
  out.add("headers", std::move(headers));
  out.add("first_naming_genesis_set", answer(naming, testkit::light::commit(naming, signers, 0)));
  out.add("proof", state_proof_value(state.prove_account(victim)));
  return json::write(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 1; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
  for (const char* need : {"--genesis", "--account", "--balance", "--tip", "--time-1", "--time-tip"}) {
    if (argc % 2 == 0 || !o.contains(need)) {
      std::fprintf(stderr,
                   "usage: web_forge_chain --genesis FILE --account HEX --balance UNITS --tip HEIGHT --time-1 MS "
                   "--time-tip MS\n");
      return 2;
    }
  }
  try {
    const Result<std::string> out = forge(o);
    if (!out.ok()) {
      std::fprintf(stderr, "web_forge_chain: %s\n", out.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", out->c_str());
  } catch (const std::exception& e) {  // a number that does not parse
    std::fprintf(stderr, "web_forge_chain: %s\n", e.what());
    return 1;
  }
  return 0;
}
