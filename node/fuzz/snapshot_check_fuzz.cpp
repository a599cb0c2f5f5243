// Snapshot adoption's content checks on arbitrary bytes as a peer's
// snapshot: reading fails with a message or gives a snapshot, and the
// checks then answer with success or a refusal, never a fault, whatever the
// state holds. The chunk-size rule is exercised on the same bytes.
#include <algorithm>
#include <string>

#include "fuzz_target.h"
#include "json/json.h"
#include "node/serve.h"
#include "node/snapshot.h"
#include "record_fuzz.h"
#include "store/records.h"

QVL_FUZZ_TARGET(snapshot_check) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string value(text.c_str());  // up to the first NUL, as an environment value
  const uint64_t chunk = node::parse_chunk_bytes(value.c_str());
  fuzz::require(chunk >= node::kMinChunkBytes && chunk <= node::kMaxChunkBytes);

  auto snap = json::from_text<store::Snapshot>(text);
  if (!snap.ok()) return 0;
  // Against the facts of its own state, so that the genesis comparison
  // passes and the later checks run; and against another chain's.
  (void)node::check_snapshot(*snap, node::GenesisFacts::of(snap->state));
  node::GenesisFacts other = node::GenesisFacts::of(snap->state);
  other.chain_id += "-other";
  Status s = node::check_snapshot(*snap, other);
  fuzz::require(!s.ok() && s.error().message() == "snapshot is for a different chain");
  return 0;
}
