// The Evidence reader on arbitrary text (see record_fuzz.h); evidence that
// reads hashes the same with its votes exchanged.
#include "fuzz_target.h"
#include "record_fuzz.h"
#include "types/evidence.h"

QVL_FUZZ_TARGET(evidence) {
  using namespace qvl::types;
  return fuzz::record_roundtrip<Evidence>(data, size, [](const Evidence& e) {
    fuzz::require(e.hash() == Evidence{e.vote_b, e.vote_a}.hash());
  });
}
