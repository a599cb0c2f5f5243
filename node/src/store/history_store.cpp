// Pruning of old block files, and stripped history kept in their place.
#include "store/io.h"
#include "store/store.h"
#include "store/stored.h"
#include "store/zstd.h"

namespace qvl::store {

namespace {

HistoryFile history_of(const StoredBlock& b) {
  HistoryFile f;
  f.block = b.block.strip();
  if (needs_epoch_certificate(b.block.header)) f.epoch_certificate = b.commit;
  return f;
}

}  // namespace

uint64_t Store::prune_below(uint64_t below) const {
  if (below <= 1) return 0;
  // The unbroken run of stored heights that ends at below - 1; heights under
  // a gap are not looked at.
  uint64_t a = below;
  while (a - 1 >= 1 && (can_query(*fs, path(a - 1)) || can_query(*fs, legacy_path(a - 1)))) --a;
  if (a >= below) return 0;

  uint64_t count = 0;
  auto remove_height = [&](uint64_t h) {
    const bool zst = fs->remove(path(h)) == 0;
    const bool legacy = fs->remove(legacy_path(h)) == 0;
    if (zst || legacy) ++count;
  };
  for (uint64_t h = a; h < below; ++h) {
    if (history) {
      // Heights go in ascending order and `below` stays, so a compacted
      // block still finds the block above it.
      Status kept = [&]() -> Status {
        QVL_ASSIGN(std::optional<StoredBlock> b, load(h));
        if (!b) return {};
        const std::string text = json::to_text(history_of(*b));
        std::string packed;
        QVL_TRY(zstd_compress(text, packed));
        QVL_TRY(make_dirs(*fs, join(dir, "history"), kDirMode));
        return write_atomic(*fs, history_path(h), as_bytes(packed))
            .context("cannot write history file {}", history_path(h));
      }();
      if (!kept.ok()) {
        emit(LogLevel::warn, fmt::format("could not keep block {} as history: {}; not pruning it", h,
                                         kept.error().message()));
        return count;
      }
    }
    remove_height(h);
  }
  return count;
}

Result<std::optional<HistoryFile>> Store::load_stripped(uint64_t h) const {
  QVL_ASSIGN(std::optional<StoredBlock> b, load(h));
  if (b) return std::optional<HistoryFile>(history_of(*b));
  const std::string p = history_path(h);
  if (!can_query(*fs, p)) return std::optional<HistoryFile>();
  QVL_ASSIGN(std::string packed,
             read_whole(*fs, p, kMaxBlockFileBytes).context("cannot read history file {}", p));
  auto text = zstd_decompress(packed, kMaxBlockTextBytes);
  if (!text.ok()) return text.error().with_context(fmt::format("history file {} is corrupt", p));
  QVL_ASSIGN(HistoryFile f, parse_stored<HistoryFile>(*text).context("history file {} is corrupt", p));
  return std::optional<HistoryFile>(std::move(f));
}

}  // namespace qvl::store
