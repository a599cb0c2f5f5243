// SignGuard: the double-sign guard. It keeps, durably in the data
// directory, the last point at which this validator signed or was about to
// sign, its last signed vote (sign_state.json) and the consensus lock of the
// current height (lock_state.json), so that not even a crash and restart
// lets it sign twice for one height, round and step.
//
// Contract with the consensus node: a point is signed only when it is
// greater than `last` (check_point); the node sets `last` to it and signs
// only if persist() then succeeds; a signed vote goes to record_vote() and
// leaves the node only if that succeeds. Both files are written with
// write_durable (file and folder flushed), mode 0600.
//
// open() counts a guard file as absent only when it does not exist
// (ENOENT). Any other failure to look at or read it (an I/O error, a
// permission problem) fails open(), because starting over from zero would
// let the validator sign again what it signed before.
//
// A failed write names the file: "cannot write the double-sign guard
// {path}: {why}".
//
// Used from the consensus loop only; not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/fs.h"
#include "store/records.h"
#include "types/vote.h"
#include "util/result.h"

namespace qvl::store {

class SignGuard {
 public:
  static Result<SignGuard> open(const std::string& dir, std::shared_ptr<FileSystem> fs = posix_fs());

  // Writes sign_state.json from `last` and `last_vote`.
  Status persist() const;
  // Keeps a copy of the vote as `last_vote`, then persists.
  Status record_vote(const types::Vote& vote);
  // Writes lock_state.json (the record's JSON, json::to_text); keeps the
  // record only if that succeeded. A block of the record equal to one of
  // the kept record is not encoded again: its text is kept with the record.
  Status record_lock(LockRecord record);
  // The JSON text (json::to_text) of `block` when the kept record holds an
  // equal block, for a writer of the same block that would encode it again;
  // else nullopt. Valid until the next record_lock.
  std::optional<std::string_view> block_text(const types::Block& block) const;
  // The kept record when it belongs to `height`.
  std::optional<LockRecord> lock_at(uint64_t height) const;

  // Refuses a point that is not greater than `last`, in words: "already
  // signed the prevote of height 2 round 0 before the restart; not signing
  // it again", or for a point below `last` "...; not signing the earlier
  // prevote of height 2 round 0". "before the restart" only while `last` is
  // still the point open() read.
  Status check_point(const SignPoint& point) const;
  // Whether `last` is still the point that open() read from the file: a
  // refusal then keeps what a run before this one signed.
  bool last_from_before_restart() const { return last == restored_; }

  std::string path;  // sign_state.json
  SignPoint last;
  std::optional<types::Vote> last_vote;
  std::optional<LockRecord> lock;

 private:
  std::string lock_path() const;
  std::shared_ptr<FileSystem> fs_;
  // `last` as open() read it ({0, 0, 0} without a file).
  SignPoint restored_;
  // The JSON of the kept record's locked and valid block (one text shared
  // where they are one block); null where the record has none, and after
  // open, which reads the record back without its text.
  using Text = std::shared_ptr<const std::string>;
  Text text_of(const types::Block& block) const;
  Text locked_text_;
  Text valid_text_;
};

}  // namespace qvl::store
