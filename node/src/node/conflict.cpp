// Conflicting commits: the conflict file and the check run by catch-up for
// blocks at heights already final here.
#include "node/conflict.h"

#include <fmt/format.h>

#include "json/json.h"
#include "light/signed_weight.h"
#include "node/node.h"
#include "store/io.h"
#include "util/hex.h"

namespace qvl::node {

std::string conflict_file_name(uint64_t h) { return fmt::format("CONFLICT-height-{}.json", h); }

std::string conflict_file_text(uint64_t detected_at_ms, uint64_t h, const store::StoredBlock& ours,
                               const store::StoredBlock& theirs) {
  std::vector<json::Value::Member> members;
  members.push_back({"detected_at_ms", json::Value(detected_at_ms)});
  members.push_back({"height", json::Value(h)});
  members.push_back({"ours", json::to_value(ours)});
  members.push_back({"theirs", json::to_value(theirs)});
  members.push_back({"what", json::Value(kConflictWhat)});
  return json::write_sorted(json::Value(std::move(members)), json::Layout::pretty);
}

void Node::check_conflict(PeerId peer, const store::StoredBlock& theirs) {
  const types::BlockHeader& th = theirs.block.header;
  const uint64_t h = th.height;
  const Hash their_hash = th.hash();
  // Only a block that its own certificate describes can prove anything.
  if (theirs.commit.height != h || theirs.commit.block_hash != their_hash || th.chain_id != state.chain_id)
    return;
  if (!store) return;
  auto loaded = store->load(h);
  if (!loaded.ok() || !loaded->has_value()) return;
  const store::StoredBlock& ours = **loaded;
  const Hash our_hash = ours.block.header.hash();
  if (our_hash == their_hash) return;
  // The set that signs a block is named by its header; a block of another
  // set says nothing about ours.
  if (ours.block.header.validators_hash != th.validators_hash) return;
  auto set = store->load_valset(hex::encode(th.validators_hash));
  if (!set.ok() || !set->has_value()) return;
  Result<u128> sw = light::signed_weight(state.chain_id, **set, th, theirs.commit);
  if (!sw.ok()) {
    wire_.disconnect(peer);
    return;
  }
  if (!light::more_than_two_thirds(*sw, light::total_weight(**set))) return;

  const std::string path = store->dir + "/" + conflict_file_name(h);
  bool written = false;
  try {
    const std::string text = conflict_file_text(env_.now_ms(), h, ours, theirs);
    written = store::write_atomic(*store->fs, path, as_bytes(text)).ok();
  } catch (const InternalFault&) {
    // Building the JSON of a peer's block failed; the halt still follows.
    written = false;
  }
  const std::string message = fmt::format(
      "two valid commits at height {}: ours {} and {} (from peer {}); more than a third of the validators "
      "signed "
      "both. Both certificates {} {}. This node stops: do not restart it until the fault is understood.",
      h, short_hex(our_hash), short_hex(their_hash), peer, written ? "are in" : "could NOT be written to",
      path);
  log(LogLevel::error, message);
  halted = message;
}

}  // namespace qvl::node
