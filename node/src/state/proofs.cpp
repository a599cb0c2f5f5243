/*
 * Proves single entries of a state and renders the proofs as JSON. Each prove method takes a step
 * from the tree that holds the key, then complete adds the section hashes, state root, height and
 * block hash of the same State. state_proof_value turns the finished proof into a JSON value.
 */
#include "state/proofs.h"

#include "state/state.h"

namespace qvl {

// ---------------------------------------------------------------- proving

namespace {

// The root is computed from the very sections stored in the proof, so the two agree; sections()
// also flushes the nine trees.
void complete(const State& s, StateProof& p) {
  p.sections = s.sections();
  p.state_root = state_root_of(p.sections);
  p.height = s.height;
  p.block_hash = s.last_block_hash;
}

}  // namespace

StateProof State::prove_account(const Address& a) const {
  StateProof p;
  p.steps.push_back(content.accounts.prove_step(a));
  complete(*this, p);
  return p;
}

StateProof State::prove_validator(const Address& a) const {
  StateProof p;
  p.steps.push_back(content.validators.prove_step(a));
  complete(*this, p);
  return p;
}

StateProof State::prove_name(const std::string& name) const {
  StateProof p;
  p.steps.push_back(content.names.prove_step(name));
  complete(*this, p);
  return p;
}

StateProof State::prove_asset_balance(uint64_t asset, const Address& holder) const {
  StateProof p;
  p.steps.push_back(content.assets.prove_step(asset));
  // The balance tree is nested in the asset, so the asset's own step comes first and the holder's
  // second. An id that is not found has no balance tree, and the proof ends after one step.
  if (const Asset* a = content.assets.find(asset)) p.steps.push_back(a->balances.prove_step(holder));
  complete(*this, p);
  return p;
}

StateProof State::prove_htlc(uint64_t id) const {
  StateProof p;
  p.steps.push_back(content.htlcs.prove_step(id));
  complete(*this, p);
  return p;
}

// ------------------------------------------------------------ JSON value

json::Value state_proof_value(const StateProof& p) {
  json::Writer w;
  w.begin_object();
  w.key("height");
  w.u64(p.height);
  w.key("block_hash");
  w.hex(p.block_hash);
  w.key("state_root");
  w.hex(p.state_root);
  w.key("sections");
  w.begin_array();
  // Position alone identifies a section: the accounts root, for example, is at index 4.
  for (const Hash& h : p.sections) w.hex(h);
  w.end_array();
  w.key("steps");
  w.begin_array();
  for (const ProofStep& s : p.steps) {
    w.begin_object();
    w.key("tree");
    w.u64(s.tree);
    w.key("key");
    w.hex(s.key);
    w.key("value");
    // An absent value is written as null, so the member is present in each step.
    if (s.value) {
      w.hex(*s.value);
    } else {
      w.null();
    }
    w.key("proof");
    w.begin_object();
    w.key("siblings");
    w.begin_array();
    for (const Hash& h : s.proof.siblings) w.hex(h);
    w.end_array();
    w.key("leaf");
    if (s.proof.leaf) {
      w.begin_object();
      w.key("path");
      w.hex(s.proof.leaf->path);
      w.key("value_hash");
      w.hex(s.proof.leaf->value_hash);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace qvl
