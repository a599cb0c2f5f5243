// The JSON value form of the state proofs that State::prove_* make (the
// light client checks them: light/proofs.h). Pure and thread-safe.
#pragma once

#include "json/json.h"
#include "smt/proof.h"

namespace qvl {

// The JSON value the HTTP API sends; write it with json::write_sorted.
json::Value state_proof_value(const StateProof& p);

}  // namespace qvl
