// The wallet module's function beyond the light client's four proofs: an
// open hash time-locked contract, proven (wallet.h states the boundary's
// rules; htlc_calls.cpp the function).
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace qvl::wallet {

// trusted_json, header_json: the trusted state and the header it names;
// id: decimal text; proof_json: GET /proof/htlc/{id}. The open contract's
// JSON, or "null".
Result<std::string> verify_htlc_proof(std::string_view trusted_json, std::string_view header_json,
                                      std::string_view id, std::string_view proof_json);

}  // namespace qvl::wallet
