#include "state/proofs.h"

#include "crypto/dec.h"
#include "crypto/hash.h"
#include "smt/tree_tags.h"
#include "smt/tree_value.h"
#include "state/state.h"
#include "util/hex.h"

namespace qvl {

// ---------------------------------------------------------------- proving

namespace {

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
  if (const Asset* a = content.assets.find(asset)) p.steps.push_back(a->balances.prove_step(holder));
  complete(*this, p);
  return p;
}

// --------------------------------------------------------------- decoding

namespace {

Result<Alg> alg_of(Dec& d) {
  QVL_ASSIGN(uint8_t id, d.u8());
  return Alg::from_id(id);
}

Result<types::Account> decode_account(ByteView v) {
  Dec d(v);
  types::Account a;
  QVL_ASSIGN(a.balance, d.u64());
  QVL_ASSIGN(a.nonce, d.u64());
  QVL_ASSIGN(bool has_key, d.presence());
  if (has_key) {
    QVL_ASSIGN(Alg alg, alg_of(d));
    QVL_ASSIGN(Bytes pk, d.bytes());
    a.key = types::AccountKey{alg, std::move(pk)};
  }
  QVL_ASSIGN(bool has_safety, d.presence());
  if (has_safety) {
    types::Safety s;
    QVL_ASSIGN(uint64_t ng, d.count());
    for (uint64_t i = 0; i < ng; ++i) {
      QVL_ASSIGN(Address g, d.addr());
      s.guardians.push_back(g);
    }
    QVL_ASSIGN(uint64_t threshold, d.u32());
    s.threshold = static_cast<uint32_t>(threshold);
    QVL_ASSIGN(s.recovery_delay_ms, d.u64());
    QVL_ASSIGN(s.vault_limit, d.u64());
    QVL_ASSIGN(s.vault_delay_ms, d.u64());
    QVL_ASSIGN(bool has_canceller, d.presence());
    if (has_canceller) {
      QVL_ASSIGN(Address c, d.addr());
      s.canceller = c;
    }
    QVL_ASSIGN(uint64_t nh, d.count());
    for (uint64_t i = 0; i < nh; ++i) {
      types::Heir h;
      QVL_ASSIGN(h.address, d.addr());
      QVL_ASSIGN(h.share_bps, d.u64());
      s.heirs.push_back(h);
    }
    QVL_ASSIGN(s.inactivity_ms, d.u64());
    a.safety = std::move(s);
  }
  QVL_ASSIGN(a.last_active_ms, d.u64());
  QVL_ASSIGN(a.window_start_ms, d.u64());
  QVL_ASSIGN(a.window_spent, d.u64());
  QVL_ASSIGN(bool has_vesting, d.presence());
  if (has_vesting) {
    types::Vesting vs;
    QVL_ASSIGN(vs.total, d.u64());
    QVL_ASSIGN(vs.start_ms, d.u64());
    QVL_ASSIGN(vs.duration_ms, d.u64());
    a.vesting = vs;
  }
  QVL_ASSIGN(bool has_name, d.presence());
  if (has_name) {
    QVL_ASSIGN(Bytes n, d.bytes());
    a.name = std::string(n.begin(), n.end());
  }
  QVL_TRY(d.end());
  return a;
}

// A ValidatorState's delegations root, after checking the whole layout.
Result<Hash> validator_root(ByteView v) {
  Dec d(v);
  QVL_TRY(alg_of(d));
  QVL_TRY(d.bytes());
  QVL_TRY(d.skip(8));
  QVL_TRY(d.boolean());
  QVL_TRY(d.skip(8 * 5 + 16 + 16 + 8 + 8));
  QVL_ASSIGN(bool pending, d.presence());
  if (pending) QVL_TRY(d.skip(16));
  QVL_TRY(d.skip(8));
  QVL_TRY(d.boolean());
  QVL_TRY(d.skip(8 + 8 + 16));
  QVL_ASSIGN(Hash root, d.hash32());
  QVL_TRY(d.end());
  return root;
}

// An AssetState's (balances root, frozen root).
Result<std::pair<Hash, Hash>> asset_roots(ByteView v) {
  Dec d(v);
  QVL_TRY(d.addr());
  QVL_TRY(d.bytes());
  QVL_TRY(d.bytes());
  QVL_TRY(d.skip(1));
  QVL_TRY(d.bytes());
  QVL_TRY(d.boolean());
  QVL_TRY(d.boolean());
  QVL_TRY(d.skip(64));
  QVL_ASSIGN(Hash b, d.hash32());
  QVL_ASSIGN(Hash f, d.hash32());
  QVL_TRY(d.end());
  return std::pair{b, f};
}

Result<std::optional<Bytes>> one_step(const Hash& state_root, const StateProof& proof, uint8_t tag,
                                      ByteView key) {
  if (proof.steps.size() != 1 || proof.steps[0].tree != tag) return Error("wrong kind of proof");
  if (!std::equal(proof.steps[0].key.begin(), proof.steps[0].key.end(), key.begin(), key.end()))
    return Error("the proof is for another key");
  QVL_ASSIGN(auto values, verify_state_proof(state_root, proof, nested_root));
  return values[0];
}

}  // namespace

Result<Hash> nested_root(uint8_t outer, uint8_t nested, ByteView value) {
  if (outer == tree::kValidators && nested == tree::kDelegations) return validator_root(value);
  if (outer == tree::kAssets && (nested == tree::kBalances || nested == tree::kFrozen)) {
    QVL_ASSIGN(auto roots, asset_roots(value));
    return nested == tree::kBalances ? roots.first : roots.second;
  }
  return fail("tree {} is not inside tree {}", nested, outer);
}

Result<std::optional<types::Account>> verify_account_proof(const Hash& state_root, const Address& a,
                                                           const StateProof& proof) {
  QVL_ASSIGN(auto v, one_step(state_root, proof, tree::kAccounts, a.bytes));
  if (!v) return std::optional<types::Account>();
  QVL_ASSIGN(types::Account acct, decode_account(*v));
  return std::optional<types::Account>(std::move(acct));
}

Result<std::optional<Bytes>> verify_validator_proof(const Hash& state_root, const Address& a,
                                                    const StateProof& proof) {
  QVL_ASSIGN(auto v, one_step(state_root, proof, tree::kValidators, a.bytes));
  if (v) QVL_TRY(validator_root(*v));
  return v;
}

Result<std::optional<Address>> verify_name_proof(const Hash& state_root, std::string_view name,
                                                 const StateProof& proof) {
  QVL_ASSIGN(auto v, one_step(state_root, proof, tree::kNames, as_bytes(name)));
  if (!v) return std::optional<Address>();
  if (v->size() != Address::kSize) return Error("a name's value is an address");
  Address owner;
  std::copy(v->begin(), v->end(), owner.bytes.begin());
  return std::optional<Address>(owner);
}

Result<std::optional<uint64_t>> verify_asset_balance_proof(const Hash& state_root, uint64_t asset,
                                                           const Address& holder, const StateProof& proof) {
  const auto id = KeyTraits<uint64_t>::bytes(asset);
  if (proof.steps.empty() || proof.steps[0].tree != tree::kAssets ||
      !std::equal(proof.steps[0].key.begin(), proof.steps[0].key.end(), id.begin(), id.end()))
    return Error("the proof is for another asset");
  QVL_ASSIGN(auto values, verify_state_proof(state_root, proof, nested_root));
  if (!values[0]) return std::optional<uint64_t>();
  if (proof.steps.size() != 2 || proof.steps[1].tree != tree::kBalances ||
      !std::equal(proof.steps[1].key.begin(), proof.steps[1].key.end(), holder.bytes.begin(),
                  holder.bytes.end()))
    return Error("the proof is for another holder");
  if (!values[1]) return std::optional<uint64_t>(0);
  if (values[1]->size() != 8) return Error("a balance is 8 bytes");
  uint64_t b = 0;
  for (uint8_t c : *values[1]) b = (b << 8) | c;
  return std::optional<uint64_t>(b);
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
