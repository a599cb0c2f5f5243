// The Proposal reader on arbitrary text (see record_fuzz.h); a proposal that
// reads has sign bytes of 96 + n bytes naming its block by the header hash.
#include "fuzz_target.h"
#include "record_fuzz.h"
#include "types/proposal.h"

QVL_FUZZ_TARGET(proposal) {
  using namespace qvl::types;
  return fuzz::record_roundtrip<Proposal>(data, size, [](const Proposal& p) {
    const Bytes sb = p.sign_bytes("quorveler-1", Hash{});
    fuzz::require(sb.size() == 96 + 11);
    const Hash h = p.block.header.hash();
    fuzz::require(std::equal(h.begin(), h.end(), sb.end() - 32));
  });
}
