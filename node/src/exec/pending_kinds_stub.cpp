// Temporary: the kinds whose rules are not built yet refuse every
// transaction, so the module links and the rest can be tested. Each pair
// goes away when its group's file lands.
#include "exec/kinds.h"

namespace qvl::exec {

#define QVL_EXEC_NOT_BUILT(K)                                                             \
  Result<uint64_t> check_kind(const State&, const TxContext&, const types::K&) {          \
    return Error("not built");                                                            \
  }                                                                                       \
  Status apply_kind(State&, const TxContext&, const types::K&) { return Error("not built"); }

QVL_EXEC_NOT_BUILT(Bond)
QVL_EXEC_NOT_BUILT(Unbond)
QVL_EXEC_NOT_BUILT(Delegate)
QVL_EXEC_NOT_BUILT(Undelegate)
QVL_EXEC_NOT_BUILT(ClaimRewards)
QVL_EXEC_NOT_BUILT(SetCommission)
QVL_EXEC_NOT_BUILT(IssueAsset)
QVL_EXEC_NOT_BUILT(Mint)
QVL_EXEC_NOT_BUILT(AssetTransfer)
QVL_EXEC_NOT_BUILT(Burn)
QVL_EXEC_NOT_BUILT(SetFrozen)
QVL_EXEC_NOT_BUILT(Clawback)
QVL_EXEC_NOT_BUILT(UpdateAsset)
QVL_EXEC_NOT_BUILT(HtlcLock)
QVL_EXEC_NOT_BUILT(HtlcClaim)
QVL_EXEC_NOT_BUILT(HtlcRefund)
QVL_EXEC_NOT_BUILT(RegisterName)
QVL_EXEC_NOT_BUILT(ReleaseName)

#undef QVL_EXEC_NOT_BUILT

}  // namespace qvl::exec
