// The machine-wide validator lock: one validator key per user and machine,
// across all of the app's data directories, because one key validating in
// two places gets its stake slashed.
//
// Whoever validates holds an exclusive advisory lock on
// <machine directory>/validator.lock, whose content records the key:
//
//   {
//     "address": "<the key's address>",
//     "key_file": "<node directory>/validator.key.json",
//     "data_dir": "<the app's data directory>",
//     "user": "<$USER, else $USERNAME, else empty>",
//     "pid": <the app's process id>
//   }
//
// (two-space indent, no final line break; readers use only address and
// key_file). The machine directory must be a directory owned by the
// effective user and not writable by group or others (created 0700, a wider
// mode is narrowed); the lock file a regular file with one link, owned by
// the effective user, mode 0600 (narrowed when wider). It is opened without
// following a link and without blocking, so neither a symbolic link nor a
// named pipe put in its place can redirect or hang the app. The lock is
// taken without waiting: a held lock is a failure at once. The record is
// rewritten every time the lock is taken and never deleted.
//
// A lock belongs to one open file: it lasts until that file is closed or
// the app ends, and a second open of the same file, in this app too, cannot
// take it meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "desktop/src/main/data_dir.h"
#include "util/file.h"
#include "util/result.h"

namespace qvl::desktop {

inline constexpr std::string_view kLockHeld =
    "Another Quorveler app is already running a validator. One validator key per machine.";

// <machine directory>/validator.lock.
std::string machine_lock_path(const Platform& p);

// What a lock record names; each empty when missing or not a text. Content
// that is not JSON names nothing.
struct LockRecord {
  std::string address;
  std::string key_file;
};
LockRecord read_lock_record(std::string_view content);

// Who writes the record.
struct LockOwner {
  std::string data_dir;
  std::string node_dir;  // the key file is <node_dir>/validator.key.json
  std::string user;
  uint32_t pid = 0;
};
LockOwner lock_owner(const DataPaths& paths, const Platform& p);

// Takes the lock at `lock_path` for the validator `address`: the open,
// locked file holding a fresh record, or the message that says why not.
// A record of another address whose key file (neither this app's key file
// nor the same path spelled otherwise) still exists refuses the lock and is
// left as it was.
Result<files::UniqueFd> take_validator_lock(const std::string& lock_path, std::string_view address,
                                            const LockOwner& owner);

// The set-up step's entry: a failed address is the failure as it stands.
Result<files::UniqueFd> lock_at_start(const Result<std::string>& address, const std::string& lock_path,
                                      const LockOwner& owner);

// Creates `dir` with its missing ancestors, then takes group and others'
// permissions away from it (0700) unless it is a symbolic link. Messages:
// "cannot create {dir}: {reason}", the system's text, "cannot restrict
// {dir}: {reason}".
Status ensure_private_dir(const std::string& dir);

}  // namespace qvl::desktop
