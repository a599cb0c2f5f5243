// Block files: save with compaction of the height below, load with the
// commit rebuilt.
#include <cerrno>

#include "store/io.h"
#include "store/store.h"
#include "store/stored.h"
#include "store/zstd.h"

namespace qvl::store {

using types::Block;
using types::Commit;
using types::CommitSig;

// Each old signature becomes its index in `next` or, when no entry there has the same validator
// and signature, is kept whole. Order and count stay the same: old {A, B, C} against next {A, C}
// gives {0, B, 1}. load() looks the indexes up in the last_commit of the block above, so they hold
// only while that list stays as it was.
std::vector<SigRef> to_refs(std::span<const CommitSig> old_sigs, std::span<const CommitSig> next) {
  std::vector<SigRef> out;
  out.reserve(old_sigs.size());
  for (const CommitSig& s : old_sigs) {
    size_t i = 0;
    while (i < next.size() && !(next[i].validator == s.validator && next[i].sig == s.sig)) ++i;
    if (i < next.size()) {
      out.push_back({static_cast<uint32_t>(i)});
    } else {
      out.push_back({s});
    }
  }
  return out;
}

namespace {

// A block's JSON is megabytes: written into buffers kept for the thread, so
// that saving a block does not pay for fresh memory every time.
thread_local std::string t_text;
thread_local std::string t_packed;

// Writes the text in t_text as block file h.
Status write_text(const Store& store, uint64_t h) {
  // The input is whatever t_text holds, so it must be filled right before the call, with no other
  // record built in between.
  QVL_TRY(zstd_compress(t_text, t_packed));
  const std::string p = store.path(h);
  return write_atomic(*store.fs, p, as_bytes(t_packed)).context("cannot write block file {}", p);
}

// The BlockFile of a block already encoded as JSON, into t_text: the very
// text json::append_text writes for the record (block, then commit).
void block_file_text(std::string_view block_json, const StoredCommit& commit) {
  t_text.clear();
  t_text += "{\"block\":";
  t_text += block_json;
  t_text += ",\"commit\":";
  json::append_text(t_text, commit);
  t_text += '}';
}

}  // namespace

Status Store::write_file(uint64_t h, const BlockFile& file) const {
  t_text.clear();
  json::append_text(t_text, file);
  return write_text(*this, h);
}

// The compressed file wins when a legacy one exists too, as it does in save() between the write
// and the remove. An absent height gives an empty optional, while a file that cannot be read or
// parsed is an error.
Result<std::optional<BlockFile>> Store::read_file(uint64_t h) const {
  const std::string zst = path(h);
  if (can_query(*fs, zst)) {
    QVL_ASSIGN(std::string packed,
               read_whole(*fs, zst, kMaxBlockFileBytes).context("cannot read block file {}", zst));
    // A small packed file can expand enormously, so the text has a limit of its own besides the
    // one on the file.
    auto text = zstd_decompress(packed, kMaxBlockTextBytes);
    if (!text.ok()) return text.error().with_context(fmt::format("block file {} is corrupt", zst));
    QVL_ASSIGN(BlockFile f, parse_stored<BlockFile>(*text).context("block file {} is corrupt", zst));
    return std::optional<BlockFile>(std::move(f));
  }
  const std::string legacy = legacy_path(h);
  if (can_query(*fs, legacy)) {
    QVL_ASSIGN(std::string text,
               read_whole(*fs, legacy, kMaxBlockFileBytes).context("cannot read block file {}", legacy));
    QVL_ASSIGN(StoredBlock b, parse_stored<StoredBlock>(text).context("block file {} is corrupt", legacy));
    return std::optional<BlockFile>(BlockFile{std::move(b.block), StoredCommit{std::move(b.commit)}});
  }
  return std::optional<BlockFile>();
}

// Only a failure to write block h itself is returned. Compacting h-1 comes afterwards and is
// optional: if it fails, a warning is logged and the caller still gets success.
Status Store::save(const Block& block, const Commit& commit, SaveMemo* memo,
                   std::optional<std::string_view> given_json) {
  const uint64_t h = block.header.height;
  // Kept apart from t_text, because block_file_text() clears t_text before it appends this text.
  thread_local std::string encoded;
  std::string_view block_json;
  if (given_json) {
    block_json = *given_json;
  } else {
    encoded.clear();
    json::append_text(encoded, block);
    block_json = encoded;
  }
  block_file_text(block_json, StoredCommit{commit});
  // Writing comes before removing the legacy file, so a failed write leaves that copy, and the
  // memo, as they were.
  QVL_TRY(write_text(*this, h));
  (void)fs->remove(legacy_path(h));
  // Block h-1 as the memo holds it, which the memo gives up for block h.
  SaveMemo below_memo;
  if (memo) {
    below_memo = std::move(*memo);
    memo->height = h;
    memo->block_json = block_json;
    memo->commit = commit;
  }
  if (h <= 1 || !block.last_commit) return {};
  const Commit& next = *block.last_commit;

  // The file is rewritten only while it is there: a pruned height stays
  // pruned.
  if (below_memo.height == h - 1 && can_query(*fs, path(h - 1))) {
    const Commit& full = below_memo.commit;
    // References are made only into a commit for the same height and hash; otherwise h-1 keeps its
    // full commit.
    if (full.height != next.height || full.block_hash != next.block_hash) return {};
    block_file_text(below_memo.block_json,
                    StoredCommit{RefsCommit{full.round, full.block_hash, to_refs(full.sigs, next.sigs)}});
    if (Status s = write_text(*this, h - 1); !s.ok())
      emit(LogLevel::warn, fmt::format("could not compact block {}: {}", h - 1, s.error().message()));
    return {};
  }

  // Without a memo for h-1 the block below is read back from disk, possibly from its legacy file.
  auto prev = read_file(h - 1);
  if (!prev.ok()) {
    emit(LogLevel::warn, fmt::format("could not compact block {}: {}", h - 1, prev.error().message()));
    return {};
  }
  if (!*prev) return {};
  BlockFile& below = **prev;
  // Null when h-1 already holds references, for instance when block h is saved a second time.
  const Commit* full = std::get_if<Commit>(&below.commit.form);
  if (!full || full->height != next.height || full->block_hash != next.block_hash) return {};
  RefsCommit refs{full->round, full->block_hash, to_refs(full->sigs, next.sigs)};
  below.commit.form = std::move(refs);
  if (Status s = write_file(h - 1, below); !s.ok()) {
    emit(LogLevel::warn, fmt::format("could not compact block {}: {}", h - 1, s.error().message()));
    return {};
  }
  (void)fs->remove(legacy_path(h - 1));
  return {};
}

// A full commit is returned as it is. A compacted one is rebuilt from the last_commit of block
// h+1, so such a block loads only while the one above it is stored.
Result<std::optional<StoredBlock>> Store::load(uint64_t h) const {
  QVL_ASSIGN(std::optional<BlockFile> file, read_file(h));
  if (!file) return std::optional<StoredBlock>();
  if (Commit* full = std::get_if<Commit>(&file->commit.form)) {
    return std::optional<StoredBlock>(StoredBlock{std::move(file->block), std::move(*full)});
  }
  RefsCommit& refs = std::get<RefsCommit>(file->commit.form);
  // Here h + 1 would wrap around to 0 and look up the wrong block.
  if (h == UINT64_MAX)
    return fail(ErrorCode::not_found, "block {} refers to block {} which is missing", h,
                "beyond the last height");
  QVL_ASSIGN(std::optional<BlockFile> next, read_file(h + 1));
  if (!next || !next->block.last_commit)
    return fail(ErrorCode::not_found, "block {} refers to block {} which is missing", h, h + 1);
  const Commit& certifying = *next->block.last_commit;
  Commit c;
  c.height = h;
  c.round = refs.round;
  c.block_hash = refs.block_hash;
  c.sigs.reserve(refs.sigs.size());
  for (SigRef& r : refs.sigs) {
    if (const uint32_t* i = std::get_if<uint32_t>(&r.ref)) {
      // The index comes from a file and operator[] does not check it, so the range is tested
      // first.
      if (*i >= certifying.sigs.size())
        return fail(ErrorCode::corrupt, "block {}: signature reference {} out of range", h, *i);
      c.sigs.push_back(certifying.sigs[*i]);
    } else {
      c.sigs.push_back(std::move(std::get<CommitSig>(r.ref)));
    }
  }
  // The borrowed signatures were given for the hash the next block certifies, so they cannot stand
  // under another one.
  if (refs.block_hash != certifying.block_hash)
    return fail(ErrorCode::corrupt, "block {}: next block certifies a different hash", h);
  return std::optional<StoredBlock>(StoredBlock{std::move(file->block), std::move(c)});
}

}  // namespace qvl::store
