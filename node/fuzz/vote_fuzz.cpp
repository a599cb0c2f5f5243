// The Vote reader on arbitrary text (see record_fuzz.h); a vote that reads
// has sign bytes of 58 + n or 90 + n bytes and an encoding of 51 + s or
// 83 + s bytes.
#include "fuzz_target.h"
#include "record_fuzz.h"
#include "types/vote.h"

QVL_FUZZ_TARGET(vote) {
  using namespace qvl::types;
  return fuzz::record_roundtrip<Vote>(data, size, [](const Vote& v) {
    const size_t extra = v.block_hash ? 32 : 0;
    fuzz::require(v.sign_bytes("quorveler-1", Hash{}).size() == 58 + 11 + extra);
    Enc e;
    fuzz::require(v.enc(e).size() == 51 + v.sig.size() + extra);
  });
}
