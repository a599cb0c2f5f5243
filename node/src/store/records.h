// The records of the data directory other than block files: snapshots,
// history files, the double-sign guard's files and the HTLC index entries.
// Each is compact JSON with its keys in the order declared here.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"
#include "state/state.h"
#include "types/block.h"
#include "types/commit.h"
#include "types/header.h"
#include "types/vote.h"

namespace qvl::store {

// The whole ledger state after a final block, with that block's header and
// commit: snapshots/{height}.json, and the payload peers sync from. The
// store does not check that the three belong together; adoption does.
struct Snapshot {
  types::BlockHeader header;
  State state;
  types::Commit commit;
};

constexpr auto json_codec(Snapshot*) {
  using namespace json;
  return record<Snapshot>("Snapshot", field("header", &Snapshot::header), field("state", &Snapshot::state),
                          field("commit", &Snapshot::commit));
}

// A pruned block kept as history: the stripped block and, for the last
// block of a validator set, its full commit.
struct HistoryFile {
  types::StrippedBlock block;
  std::optional<types::Commit> epoch_certificate;  // always written, null when none
  bool operator==(const HistoryFile&) const = default;
};

constexpr auto json_codec(HistoryFile*) {
  using namespace json;
  return record<HistoryFile>("HistoryFile", field("block", &HistoryFile::block),
                             field("epoch_certificate", &HistoryFile::epoch_certificate));
}

// A point of the signing sequence; step 1 proposal, 2 prevote, 3 precommit
// (0 only in the starting point). Ordered by height, round, step.
struct SignPoint {
  uint64_t height = 0;
  uint32_t round = 0;
  uint8_t step = 0;
  auto operator<=>(const SignPoint&) const = default;
};

// "SignPoint { height: 12, round: 0, step: 2 }"
std::string to_string(const SignPoint& p);

constexpr auto json_codec(SignPoint*) {
  using namespace json;
  return record<SignPoint>("SignPoint", field("height", &SignPoint::height),
                           field("round", &SignPoint::round), field("step", &SignPoint::step));
}

// sign_state.json.
struct GuardFile {
  SignPoint last;
  std::optional<types::Vote> last_vote;
  bool operator==(const GuardFile&) const = default;
};

constexpr auto json_codec(GuardFile*) {
  using namespace json;
  return record<GuardFile>("GuardFile", field("last", &GuardFile::last),
                           field("last_vote", &GuardFile::last_vote));
}

// lock_state.json: the consensus lock of one height (the file may also
// hold null: no lock).
struct LockRecord {
  uint64_t height = 0;
  types::RoundBlock locked;
  types::RoundBlock valid;
  bool operator==(const LockRecord&) const = default;
};

constexpr auto json_codec(LockRecord*) {
  using namespace json;
  return record<LockRecord>("LockRecord", field("height", &LockRecord::height),
                            field("locked", &LockRecord::locked), field("valid", &LockRecord::valid));
}

// htlc/{id:012}.json: how one contract ended. Members in name order.
struct Settlement {
  uint64_t height = 0;
  uint64_t id = 0;
  std::optional<Hash> preimage;  // claims only
  std::string status;            // "claimed" or "refunded"
  uint64_t time_ms = 0;
  Hash tx_hash{};
};

constexpr auto json_codec(Settlement*) {
  using namespace json;
  using S = Settlement;
  return record<S>("Settlement", field("height", &S::height), field("id", &S::id),
                   field("preimage", &S::preimage, optional_of(json::hex32), omit_when_absent),
                   field("status", &S::status), field("time_ms", &S::time_ms),
                   field("tx_hash", &S::tx_hash, json::hex32));
}

// One element of htlc/hash-{hex}.json.
struct ClaimEntry {
  uint64_t height = 0;
  uint64_t id = 0;
  Hash preimage{};
};

constexpr auto json_codec(ClaimEntry*) {
  using namespace json;
  return record<ClaimEntry>("ClaimEntry", field("height", &ClaimEntry::height), field("id", &ClaimEntry::id),
                            field("preimage", &ClaimEntry::preimage, json::hex32));
}

}  // namespace qvl::store
