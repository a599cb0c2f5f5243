// The Block reader on arbitrary text (see record_fuzz.h); a block that reads
// has its roots checked, and stripping it keeps all five body values.
#include "fuzz_target.h"
#include "record_fuzz.h"
#include "types/block.h"

QVL_FUZZ_TARGET(block) {
  using namespace qvl::types;
  return fuzz::record_roundtrip<Block>(data, size, [](const Block& b) {
    const BodyRoots r = b.roots();
    (void)b.check_roots();
    const StrippedBlock s = b.strip();
    fuzz::require(s.txs.size() == b.txs.size() && s.witnesses.size() == b.txs.size());
    fuzz::require(s.roots() == r);
    auto back = json::from_text<StrippedBlock>(json::to_text(s));
    fuzz::require(back.ok() && back->roots() == r);
  });
}
