// The StrippedBlock reader on arbitrary text (see record_fuzz.h). A stripped
// block is taken as it reads, so its witness list may be shorter or longer
// than its transaction list: its roots, its root check and every witness
// lookup must still stay within bounds, and a check never passes with a
// witness count other than the transaction count.
#include "fuzz_target.h"
#include "record_fuzz.h"
#include "types/block.h"

QVL_FUZZ_TARGET(stripped_block) {
  using namespace qvl::types;
  return fuzz::record_roundtrip<StrippedBlock>(data, size, [](const StrippedBlock& s) {
    (void)s.roots();
    const bool passed = s.check_roots().ok();
    fuzz::require(!passed || s.witnesses.size() == s.txs.size());
    for (size_t i = 0; i <= s.txs.size(); ++i) {
      const Hash* w = s.witness_of(i);
      fuzz::require((w != nullptr) == (i < s.witnesses.size()));
      if (w) fuzz::require(*w == s.witnesses[i]);
    }
  });
}
