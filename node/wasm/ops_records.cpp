// Vector operations of the state records' byte forms: tree leaves and the
// signing and punishment encodings (tools/oracle/STATE-VECTORS.md), apart
// from ops_state.cpp so that the template-heavy units build in parallel.
#include <string>

#include "json/json.h"
#include "ops.h"
#include "state/state.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

template <typename T>
Result<T> read_record(std::string_view in) {
  auto r = json::from_text<T>(in);
  if (!r) return r.error();
  return std::move(*r);
}

// ------------------------------------------------------ record bytes

template <typename T>
Op leaf_op() {
  return [](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(T v, read_record<T>(in));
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
    QVL_ASSIGN(T v, read_record<T>(in));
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
