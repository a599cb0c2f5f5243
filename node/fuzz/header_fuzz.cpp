// The BlockHeader reader on arbitrary text (see record_fuzz.h); a header
// that reads hashes 395 + c + p bytes, and its written forms keep its hash.
#include "fuzz_target.h"
#include "record_fuzz.h"
#include "types/header.h"

QVL_FUZZ_TARGET(header) {
  using namespace qvl::types;
  return fuzz::record_roundtrip<BlockHeader>(data, size, [](const BlockHeader& h) {
    fuzz::require(h.hash_input().size() == 395 + h.chain_id.size() + h.proof.size());
    auto back = json::from_text<BlockHeader>(json::to_text(h));
    fuzz::require(back.ok() && back->hash() == h.hash());
  });
}
