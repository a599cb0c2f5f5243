// verify_htlc_proof: a swap lock on this chain, proven open against the
// header this device verified last, before the swaps page reveals the
// secret that claims it. The result is the contract's JSON
// (light/htlc_leaf.h) with every integer exact, or "null" when the proof
// shows that no contract is open under the id.

#include "args.h"
#include "htlc_calls.h"
#include "light/htlc_leaf.h"
#include "light/light.h"

namespace qvl::wallet {

Result<std::string> verify_htlc_proof(std::string_view trusted_json, std::string_view header_json,
                                      std::string_view id, std::string_view proof_json) {
  QVL_ASSIGN(const StateProof p, labelled_arg<StateProof>(proof_json, "proof"));
  QVL_ASSIGN(const light::Trusted t, labelled_arg<light::Trusted>(trusted_json, "trusted state"));
  QVL_ASSIGN(const types::BlockHeader h, labelled_arg<types::BlockHeader>(header_json, "header"));
  if (h.hash() != t.hash) return Error("the header is not the one this device verified");
  QVL_TRY(light::check_proof_header(h, p));
  QVL_ASSIGN(const uint64_t n, u64_arg(id));
  QVL_ASSIGN(const auto open, light::verify_htlc_proof(h.state_root, n, p));
  return open ? json::to_text(*open) : std::string("null");
}

}  // namespace qvl::wallet
