// Store: the node's handle on its data directory.
//
// The store is plain files and nothing else: no index, no cache, no file
// kept open between calls. Each operation builds the path it needs, reads
// or writes the whole file through the FileSystem it was opened with, and
// closes it. Every file is replaced by an atomic rename (io.h), so readers
// on other threads, each with its own copy of the Store, see complete files
// only; the consensus loop is the one writer, and the LOCK file
// (lock_data_dir) keeps other processes out.
//
// Layout under `dir` ({height}: decimal, zero-filled to 12 digits):
//   LOCK                    empty; carries the process lock
//   blocks/{height}.zst     block with its commit, zstd (block_file.h)
//   blocks/{height}.json    legacy plain block file; read, never written
//   snapshots/{height}.json state snapshot after that block
//   history/{height}.zst    stripped block kept after pruning
//   valsets/{hash}.json     a validator set by its hash
//   htlc/                   HTLC settlement index
//   sign_state.json, lock_state.json   the double-sign guard (sign_guard.h)
//   *.tmp                   unfinished atomic writes; never read
// docs/store.md describes every format.
//
// Errors are values with plain-English messages that name the file and
// what was being done to it ("cannot write block file {path}: No space
// left on device", "cannot read snapshot {path}: ...", "block file {path}
// is corrupt: ...", "cannot create the folder {path}: ...", "cannot open
// the lock file {path}: ..."), the operating system's words last; "nothing"
// results are std::nullopt. A Store is a small value: copy it to hand it to
// a reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "store/block_file.h"
#include "store/fs.h"
#include "store/records.h"
#include "types/validator_set.h"
#include "util/file.h"
#include "util/result.h"

namespace qvl::store {

enum class LogLevel : uint8_t { error, warn, info, debug };
// Where the store's log lines go; the default drops them.
using LogSink = std::function<void(LogLevel, const std::string&)>;

// Read bounds: a file beyond them is refused ("File too large") rather than
// read into memory. Far above anything the node writes.
inline constexpr size_t kMaxBlockFileBytes = size_t{256} << 20;  // compressed or legacy
inline constexpr size_t kMaxBlockTextBytes = size_t{1} << 30;    // decompressed
inline constexpr size_t kMaxSnapshotBytes = size_t{16} << 30;
inline constexpr size_t kMaxSmallFileBytes = size_t{256} << 20;  // guard, valsets, index

// The process lock on a data directory, held while this value lives.
class DirLock {
 public:
  explicit DirLock(files::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  files::UniqueFd fd_;
};

// Takes the exclusive lock on `dir`'s LOCK file (creating `dir` and the file
// when absent). Another holder: "data directory {dir} is in use by another
// quorveler process (lock file {dir}/LOCK); stop it first".
Result<DirLock> lock_data_dir(const std::string& dir, FileSystem& fs = *posix_fs());

// What save() keeps of the block it wrote last: that block's JSON and its
// full commit, so that compacting it once the next block comes reads,
// parses and encodes nothing. Belongs to the one writer, which hands the
// same memo to every save; save() fills it.
struct SaveMemo {
  uint64_t height = 0;  // 0: nothing kept
  std::string block_json;
  types::Commit commit;
};

struct Store {
  std::string dir;
  uint64_t snapshot_interval = 1;  // at least 1
  bool history = false;            // keep pruned blocks as stripped history
  std::shared_ptr<FileSystem> fs = posix_fs();
  LogSink log;

  // Creates blocks, snapshots, valsets and htlc under `dir` (with `dir` and
  // any parents), each new folder 0700. An interval of 0 is taken as 1.
  static Result<Store> open(const std::string& dir, uint64_t snapshot_interval,
                            std::shared_ptr<FileSystem> fs = posix_fs());

  // ---- paths (touch no file)
  std::string path(uint64_t h) const;          // blocks/{height}.zst
  std::string legacy_path(uint64_t h) const;   // blocks/{height}.json
  std::string snap_path(uint64_t h) const;     // snapshots/{height}.json
  std::string history_path(uint64_t h) const;  // history/{height}.zst

  // ---- block files (block_store.cpp)
  // Stores block h with its commit in full and compacts block h-1 against
  // block h's last commit. Only the write of block h can fail the call;
  // compaction problems are logged at WARN. With a memo that holds block
  // h-1, its file is rewritten from the memo instead of being read back.
  // `block_json`, when given, is the block's JSON exactly as json::to_text
  // writes it (a text another writer of this very block made), written in
  // place of encoding the block again.
  Status save(const types::Block& block, const types::Commit& commit, SaveMemo* memo = nullptr,
              std::optional<std::string_view> block_json = std::nullopt);
  // Block h with a complete commit; nullopt when no file holds it.
  Result<std::optional<StoredBlock>> load(uint64_t h) const;
  Status write_file(uint64_t h, const BlockFile& file) const;
  Result<std::optional<BlockFile>> read_file(uint64_t h) const;

  // ---- snapshots (snapshot_store.cpp)
  // Writes the snapshot; then deletes the one 10 × snapshot_interval below.
  Status save_snapshot(const Snapshot& snap) const;
  Result<std::optional<Snapshot>> load_snapshot(uint64_t h) const;
  // The snapshot of the greatest height among the names snapshot_heights
  // accepts (a stray name such as notes.json is never chosen).
  Result<std::optional<Snapshot>> latest_snapshot() const;
  // Heights of snapshots/{n}.json, newest first; never fails.
  std::vector<uint64_t> snapshot_heights() const;
  // Chunk `index` of the snapshot file cut into `chunk_bytes` pieces, with
  // the number of chunks (at least 1); nullopt for no file or an index out
  // of range. Precondition: chunk_bytes ≥ 1.
  Result<std::optional<std::pair<uint32_t, std::string>>> snapshot_chunk(uint64_t h, uint32_t index,
                                                                         uint64_t chunk_bytes) const;

  // ---- pruning and history (history_store.cpp)
  // Removes the unbroken run of block files ending at below-1 (kept as
  // history first when `history` is on); returns how many heights lost a
  // file. Never fails; problems are logged.
  uint64_t prune_below(uint64_t below) const;
  Result<std::optional<HistoryFile>> load_stripped(uint64_t h) const;

  // ---- validator sets (valset_store.cpp)
  Status save_valset(std::span<const types::ValidatorEntry> entries) const;
  // `hash_text`: 64 hexadecimal characters in either case.
  Result<std::optional<std::vector<types::ValidatorEntry>>> load_valset(std::string_view hash_text) const;

  // ---- HTLC settlement index (htlc_index.cpp)
  Status index_htlc_settlements(const types::Block& block, const Hash& genesis_hash) const;
  std::optional<uint64_t> htlc_indexed_from() const;
  std::optional<json::Value> htlc_settlement(uint64_t id) const;
  std::optional<std::vector<json::Value>> htlc_claims_by_hash(std::string_view hash_text) const;

  void emit(LogLevel level, const std::string& line) const {
    if (log) log(level, line);
  }
};

// "000000000042"
std::string height_name(uint64_t h);

// Whether a block gets its full commit kept with its history: the last
// block of a validator set (validators_hash differs from
// next_validators_hash).
bool needs_epoch_certificate(const types::BlockHeader& h);

}  // namespace qvl::store
