// The one instantiation of each table's map and of the persistent maps that
// hold its entries and its changed keys (declared extern in state.h,
// validator.h and asset.h).
#include "state/state.h"

namespace qvl {

// Each line must repeat the key, value and tag of its extern declaration exactly; a declaration
// left without its definition here shows up as unresolved symbols at link time.
template class MerkleMap<Address, types::Account, tree::kAccounts>;
template class MerkleMap<Address, ValidatorInfo, tree::kValidators>;
template class MerkleMap<uint64_t, Unbonding, tree::kUnbonding>;
template class MerkleMap<uint64_t, Pending, tree::kPending>;
template class MerkleMap<Address, Recovery, tree::kRecoveries>;
template class MerkleMap<Address, RecoveryCooldown, tree::kRecoveryCooldowns>;
template class MerkleMap<uint64_t, Asset, tree::kAssets>;
template class MerkleMap<uint64_t, Htlc, tree::kHtlcs>;
template class MerkleMap<std::string, Address, tree::kNames>;
// Maps nested inside a table's values, such as the delegators of each ValidatorInfo.
template class MerkleMap<Address, Delegation, tree::kDelegations>;
template class MerkleMap<Address, uint64_t, tree::kBalances>;
template class MerkleMap<Address, Unit, tree::kFrozen>;

// The tree tag is no parameter here, so tables with equal key and value types share one line;
// repeating it would be an error.
template class smt::PersistentMap<Address, types::Account>;
template class smt::PersistentMap<Address, ValidatorInfo>;
template class smt::PersistentMap<uint64_t, Unbonding>;
template class smt::PersistentMap<uint64_t, Pending>;
template class smt::PersistentMap<Address, Recovery>;
template class smt::PersistentMap<Address, RecoveryCooldown>;
template class smt::PersistentMap<uint64_t, Asset>;
template class smt::PersistentMap<uint64_t, Htlc>;
template class smt::PersistentMap<std::string, Address>;
template class smt::PersistentMap<Address, Delegation>;
template class smt::PersistentMap<Address, uint64_t>;
template class smt::PersistentMap<Address, Unit>;
// No table above has u128 values: these vary by key type alone, so Address, uint64_t and
// std::string cover all twelve maps.
template class smt::PersistentMap<Address, u128>;
template class smt::PersistentMap<uint64_t, u128>;
template class smt::PersistentMap<std::string, u128>;

}  // namespace qvl
