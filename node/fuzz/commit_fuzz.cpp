// The Commit reader on arbitrary text (see record_fuzz.h); a commit that
// reads hashes 90 + 33 per signer bytes, and its digest, read back from its
// JSON text, gives the same hash.
#include "fuzz_target.h"
#include "record_fuzz.h"
#include "types/commit.h"

QVL_FUZZ_TARGET(commit) {
  using namespace qvl::types;
  return fuzz::record_roundtrip<Commit>(data, size, [](const Commit& c) {
    fuzz::require(c.hash_input().size() == 90 + 33 * c.sigs.size());
    auto d = json::from_text<CommitDigest>(json::to_text(c.digest()));
    fuzz::require(d.ok() && d->hash() == c.hash() && d->signers.size() == c.sigs.size());
  });
}
