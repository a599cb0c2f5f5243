// The light client and its proofs, over JSON text.

#include "args.h"
#include "light/light.h"
#include "light/proofs.h"
#include "util/hex.h"
#include "wallet.h"

namespace qvl::wallet {

namespace {

using ValidatorList = std::vector<types::ValidatorEntry>;

// The state root a proof must lead to: that of the header this device
// verified last, which the proof must name.
Result<Hash> trusted_root(std::string_view trusted_json, std::string_view header_json,
                          const StateProof& proof) {
  QVL_ASSIGN(const light::Trusted t, labelled_arg<light::Trusted>(trusted_json, "trusted state"));
  QVL_ASSIGN(const types::BlockHeader h, labelled_arg<types::BlockHeader>(header_json, "header"));
  // The header arrives as plain JSON, and only its recomputed hash ties it to the trusted state.
  // Without this test a proof could be checked against the state root of an unrelated header.
  if (h.hash() != t.hash) return Error("the header is not the one this device verified");
  QVL_TRY(light::check_proof_header(h, proof));
  return h.state_root;
}

// A record proven for an address: its JSON, or "null" for a proven absence.
template <typename Verify>
Result<std::string> proven_record(std::string_view trusted_json, std::string_view header_json,
                                  std::string_view address, std::string_view proof_json, Verify verify) {
  // The proof is parsed first because trusted_root needs it to compare with the header. The order
  // also decides which error a page sees: a malformed proof is reported before a bad trusted
  // state, and a bad address after both.
  QVL_ASSIGN(const StateProof p, labelled_arg<StateProof>(proof_json, "proof"));
  QVL_ASSIGN(const Hash root, trusted_root(trusted_json, header_json, p));
  QVL_ASSIGN(const Address a, Address::parse_any(address));
  // Three outcomes stay apart: a proof that does not hold returns its error here, a proven record
  // becomes JSON, and an empty optional becomes "null".
  QVL_ASSIGN(const auto record, verify(root, a, p));
  return record ? json::to_text(*record) : std::string("null");
}

}  // namespace

// Turns a page's number into whole milliseconds, clamped to the range of uint64_t: 1500.9 gives
// 1500, 0.7 gives 0 and infinity gives UINT64_MAX.
uint64_t time_ms(double page_ms) {
  if (!(page_ms >= 1)) return 0;  // NaN, negative numbers and fractions of the first millisecond
  // The constant is 2^64, the first double that no longer fits; converting it or anything larger
  // would be undefined behaviour. UINT64_MAX itself has no exact double, so it cannot serve as the
  // bound.
  if (page_ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(page_ms);
}

Result<std::string> header_hash(std::string_view header_json) {
  QVL_ASSIGN(const types::BlockHeader h, labelled_arg<types::BlockHeader>(header_json, "header"));
  // The hash is computed from the parsed fields, not read from the JSON.
  return hex::encode(h.hash());
}

// Starts the chain of trust from a checkpoint hash the caller supplies. The JSON returned is the
// `trusted_json` that light_verify and the proof functions take, and the page has to keep it,
// since nothing is stored here.
Result<std::string> light_init(std::string_view header_json, std::string_view expected_hash,
                               std::string_view next_validators_json) {
  QVL_ASSIGN(const types::BlockHeader h, labelled_arg<types::BlockHeader>(header_json, "header"));
  QVL_ASSIGN(const Hash expected, hash_arg(expected_hash, "checkpoint hash must be 32 bytes"));
  QVL_ASSIGN(const ValidatorList next, labelled_arg<ValidatorList>(next_validators_json, "validator set"));
  QVL_ASSIGN(const light::Trusted t, light::init(h, expected, next));
  return json::to_text(t);
}

// Moves trust from one header to another. The input state is left as it is and a new one is
// returned, so after a failure the page still holds the old state and should replace it only on
// success. The inputs are parsed in argument order, each with a label that names it in the error.
Result<std::string> light_verify(std::string_view trusted_json, std::string_view header_json,
                                 std::string_view commit_json, std::string_view validators_json,
                                 std::string_view next_validators_json, double now_ms,
                                 double trusting_period_ms) {
  QVL_ASSIGN(const light::Trusted t, labelled_arg<light::Trusted>(trusted_json, "trusted state"));
  QVL_ASSIGN(const types::BlockHeader h, labelled_arg<types::BlockHeader>(header_json, "header"));
  QVL_ASSIGN(const types::Commit c, labelled_arg<types::Commit>(commit_json, "commit"));
  QVL_ASSIGN(const ValidatorList v, labelled_arg<ValidatorList>(validators_json, "validator set"));
  QVL_ASSIGN(const ValidatorList nv, labelled_arg<ValidatorList>(next_validators_json, "next validator set"));
  // Current time and trusting period are both uint64_t after time_ms, so the compiler would not
  // notice if they were swapped.
  QVL_ASSIGN(const light::Trusted next,
             light::verify(t, h, c, v, nv, time_ms(now_ms), time_ms(trusting_period_ms)));
  return json::to_text(next);
}

Result<std::string> verify_account_proof(std::string_view trusted_json, std::string_view header_json,
                                         std::string_view address, std::string_view proof_json) {
  return proven_record(trusted_json, header_json, address, proof_json, light::verify_account_proof);
}

Result<std::string> verify_validator_proof(std::string_view trusted_json, std::string_view header_json,
                                           std::string_view address, std::string_view proof_json) {
  return proven_record(trusted_json, header_json, address, proof_json, light::verify_validator_proof);
}

Result<std::string> verify_name_proof(std::string_view trusted_json, std::string_view header_json,
                                      std::string_view name, std::string_view proof_json) {
  QVL_ASSIGN(const StateProof p, labelled_arg<StateProof>(proof_json, "proof"));
  QVL_ASSIGN(const Hash root, trusted_root(trusted_json, header_json, p));
  // A name proven to have no owner gives empty text, not "null" as in proven_record, because the
  // result is a bare hex address and not JSON.
  QVL_ASSIGN(const auto owner, light::verify_name_proof(root, name, p));
  return owner ? owner->to_hex() : std::string();
}

// Asset id and balance travel as decimal text, which keeps 64-bit values exact. A proven absence
// gives empty text, so a page must test for that before reading the result as a number.
Result<std::string> verify_asset_balance_proof(std::string_view trusted_json, std::string_view header_json,
                                               std::string_view asset, std::string_view holder,
                                               std::string_view proof_json) {
  QVL_ASSIGN(const StateProof p, labelled_arg<StateProof>(proof_json, "proof"));
  QVL_ASSIGN(const Hash root, trusted_root(trusted_json, header_json, p));
  QVL_ASSIGN(const uint64_t id, u64_arg(asset));
  QVL_ASSIGN(const Address h, Address::parse_any(holder));
  QVL_ASSIGN(const auto balance, light::verify_asset_balance_proof(root, id, h, p));
  return balance ? std::to_string(*balance) : std::string();
}

Result<std::string> verify_htlc_proof(std::string_view trusted_json, std::string_view header_json,
                                      std::string_view id, std::string_view proof_json) {
  QVL_ASSIGN(const StateProof p, labelled_arg<StateProof>(proof_json, "proof"));
  QVL_ASSIGN(const Hash root, trusted_root(trusted_json, header_json, p));
  QVL_ASSIGN(const uint64_t n, u64_arg(id));
  QVL_ASSIGN(const auto open, light::verify_htlc_proof(root, n, p));
  return open ? json::to_text(*open) : std::string("null");
}

}  // namespace qvl::wallet
