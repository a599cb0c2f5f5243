// State and Content: the replicated ledger state of one chain after one block.
//
// `Content` holds every table, list and counter of the ledger; everything in
// it except `holder_index` is committed by the state root (root.cpp). The
// members of `State` around it (identity, parameters, position of the last
// block) are committed by block headers instead, never by the root.
//
// Cloning is the copy constructor (or clone()): every authenticated map
// shares its entries and tree with the clone and copies only its changed-key
// table, taking one map's lock at a time in declaration order; lists, the
// punished set and a built holder table are copied. Cost does not grow with
// the number of accounts, validators, assets, contracts or names, and no
// hashing happens. After a clone, changing either copy never reaches the
// other.
//
// Thread safety: a State has one writer at a time, which has it to itself;
// a State shared with readers may be read, written as a document, proved
// and have its sections computed from several threads at once (those flush
// map caches under each map's own lock and change no ledger data).
//
// JSON: the state document (document.h) is the record form declared here:
// compact, members in declaration order, `signing` left out when empty.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "genesis/chain_params.h"
#include "json/record.h"
#include "smt/merkle_map.h"
#include "smt/merkle_queue.h"
#include "smt/tree_tags.h"
#include "state/account_leaf.h"
#include "state/asset.h"
#include "state/holder_index.h"
#include "state/pending.h"
#include "state/recovery.h"
#include "state/signing.h"
#include "state/unbonding.h"
#include "state/validator.h"
#include "types/account.h"
#include "types/json_forms.h"
#include "util/result.h"

namespace qvl {

using Accounts = MerkleMap<Address, types::Account, tree::kAccounts>;
using Validators = MerkleMap<Address, ValidatorInfo, tree::kValidators>;
using UnbondingQueue = MerkleQueue<Unbonding, tree::kUnbonding>;
using PendingMap = MerkleMap<uint64_t, Pending, tree::kPending>;
using Recoveries = MerkleMap<Address, Recovery, tree::kRecoveries>;
using RecoveryCooldowns = MerkleMap<Address, RecoveryCooldown, tree::kRecoveryCooldowns>;
using Assets = MerkleMap<uint64_t, Asset, tree::kAssets>;
using Htlcs = MerkleMap<uint64_t, Htlc, tree::kHtlcs>;
using Names = MerkleMap<std::string, Address, tree::kNames>;

// The tables' maps and their entries are instantiated once, in
// state/tables.cpp, not in every unit that reads or changes a table: their
// flushes and tree updates are the largest code a table brings with it.
extern template class MerkleMap<Address, types::Account, tree::kAccounts>;
extern template class MerkleMap<Address, ValidatorInfo, tree::kValidators>;
extern template class MerkleMap<uint64_t, Unbonding, tree::kUnbonding>;
extern template class MerkleMap<uint64_t, Pending, tree::kPending>;
extern template class MerkleMap<Address, Recovery, tree::kRecoveries>;
extern template class MerkleMap<Address, RecoveryCooldown, tree::kRecoveryCooldowns>;
extern template class MerkleMap<uint64_t, Asset, tree::kAssets>;
extern template class MerkleMap<uint64_t, Htlc, tree::kHtlcs>;
extern template class MerkleMap<std::string, Address, tree::kNames>;
extern template class smt::PersistentMap<Address, types::Account>;
extern template class smt::PersistentMap<Address, ValidatorInfo>;
extern template class smt::PersistentMap<uint64_t, Unbonding>;
extern template class smt::PersistentMap<uint64_t, Pending>;
extern template class smt::PersistentMap<Address, Recovery>;
extern template class smt::PersistentMap<Address, RecoveryCooldown>;
extern template class smt::PersistentMap<uint64_t, Asset>;
extern template class smt::PersistentMap<uint64_t, Htlc>;
extern template class smt::PersistentMap<std::string, Address>;
extern template class smt::PersistentMap<uint64_t, u128>;
extern template class smt::PersistentMap<std::string, u128>;

struct Content {
  Accounts accounts;
  Validators validators;
  UnbondingQueue unbonding;
  PendingMap pending;
  uint64_t next_pending_id = 0;  // the id of the next delayed action
  Recoveries recoveries;
  uint64_t reserve = 0;   // unissued units of the fixed supply
  uint64_t base_fee = 0;  // units per transaction byte
  std::vector<ActiveValidator> active;
  std::vector<ActiveValidator> prev_active;  // the set in force for the previous block
  std::vector<Address> schedule;             // proposer schedule of the epoch
  uint64_t epoch = 0;
  Hash epoch_seed{};
  std::vector<Fault> recent_faults;
  std::set<Punished> punished;
  std::vector<SigningRecord> signing;
  RecoveryCooldowns recovery_cooldowns;
  uint64_t total_issued = 0;
  uint64_t total_fees_to_reserve = 0;
  Assets assets;
  Htlcs htlcs;
  uint64_t last_htlc_id = 0;  // the id of the newest contract; 0 before the first
  Names names;
  // Derived: built on first use (HolderIndex::ensure), empty in a freshly
  // read Content, built and empty in the first state.
  HolderIndex holder_index;

  // The holder index, built from `assets` first if needed.
  const HolderIndex& holders() const {
    holder_index.ensure(assets);
    return holder_index;
  }
};

constexpr auto json_codec(Content*) {
  using namespace json;
  using C = Content;
  return record<C>(
      "Content", field("accounts", &C::accounts), field("validators", &C::validators),
      field("unbonding", &C::unbonding), field("pending", &C::pending),
      field("next_pending_id", &C::next_pending_id), field("recoveries", &C::recoveries),
      field("reserve", &C::reserve), field("base_fee", &C::base_fee), field("active", &C::active),
      field("prev_active", &C::prev_active), field("schedule", &C::schedule), field("epoch", &C::epoch),
      field("epoch_seed", &C::epoch_seed, json::hex32), field("recent_faults", &C::recent_faults),
      field("punished", &C::punished), field("signing", &C::signing, omit_when_empty),
      field("recovery_cooldowns", &C::recovery_cooldowns, or_default),
      field("total_issued", &C::total_issued), field("total_fees_to_reserve", &C::total_fees_to_reserve),
      field("assets", &C::assets, or_default), field("htlcs", &C::htlcs, or_default),
      field("last_htlc_id", &C::last_htlc_id, or_default), field("names", &C::names, or_default));
}

struct Genesis;
struct StateProof;

// The algorithms over a State (the active set, the proposer schedule) are
// free functions of state/active_set.h and state/schedule.h.
struct State {
  std::string chain_id;
  Hash genesis_hash{};
  uint64_t genesis_time_ms = 0;
  ChainParams params;
  uint64_t height = 0;     // the last applied block
  Hash last_block_hash{};  // its header hash
  uint64_t last_timestamp_ms = 0;
  Content content;

  // A full, independent copy (see above).
  State clone() const { return *this; }

  // The first state of a chain (from_genesis.cpp): validates the genesis,
  // builds accounts, vesting, validators, reserve, the first active set and
  // schedule, and runs check_invariant. Nothing partial is returned.
  static Result<State> from_genesis(const Genesis& g);

  // The 13 section hashes (root.cpp); flushes each tree under its lock.
  std::vector<Hash> sections() const;
  // state_root_of(sections()).
  Hash root() const;

  // The supply invariant (invariant.cpp): the first broken rule's message.
  Status check_invariant() const;

  // ---- State proofs (proofs.cpp, StateProof in smt/proof.h): one step per
  // tree walked, then the 13 sections, the root, `height` and
  // `last_block_hash`. Presence and absence alike; they cannot fail.
  // prove_name takes the name's bytes as given (callers validate names).
  StateProof prove_account(const Address& a) const;
  StateProof prove_validator(const Address& a) const;
  StateProof prove_name(const std::string& name) const;
  StateProof prove_asset_balance(uint64_t asset, const Address& holder) const;
  // An open contract's leaf in tree 11, or its absence once settled.
  StateProof prove_htlc(uint64_t id) const;
};

constexpr auto state_record() {
  using namespace json;
  using S = State;
  return record<S>("State", field("chain_id", &S::chain_id),
                   field("genesis_hash", &S::genesis_hash, json::hex32),
                   field("genesis_time_ms", &S::genesis_time_ms), field("params", &S::params),
                   field("height", &S::height), field("last_block_hash", &S::last_block_hash, json::hex32),
                   field("last_timestamp_ms", &S::last_timestamp_ms), field("c", &S::content));
}

// The JSON codec of State: the record above, instantiated once in
// state_codec.cpp rather than in every unit that reads or writes a record
// holding a state (snapshots, peer messages): its tables make it the
// costliest codec to compile.
struct StateCodec {
  using value_type = State;
  Status read(json::Reader& r, State& out) const;
  void write(json::Writer& w, const State& s) const;
};
constexpr StateCodec json_codec(State*) { return {}; }

}  // namespace qvl
