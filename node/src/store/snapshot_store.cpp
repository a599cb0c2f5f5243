// Snapshots: whole-state files, their retention and the chunks peers sync.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "store/io.h"
#include "store/store.h"
#include "store/stored.h"
#include "util/checked.h"

namespace qvl::store {

namespace {

// The height a snapshot file name stands for: "{digits}.json", digits an
// unsigned decimal that fits 64 bits, optionally after a "+".
std::optional<uint64_t> snapshot_name_height(std::string_view name) {
  constexpr std::string_view ext = ".json";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - ext.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto m = checked_mul<uint64_t>(v, 10);
    if (!m) return std::nullopt;
    auto a = checked_add<uint64_t>(*m, static_cast<uint64_t>(c - '0'));
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

}  // namespace

Status Store::save_snapshot(const Snapshot& snap) const {
  const uint64_t h = snap.header.height;
  const std::string text = json::to_text(snap);
  QVL_TRY(write_atomic(*fs, snap_path(h), as_bytes(text)).context("cannot write snapshot {}", snap_path(h)));
  // The tenfold interval fits: the interval comes from the configuration,
  // where anything near 2^64 / 10 is meaningless; saturate rather than wrap.
  const uint64_t d = checked_mul<uint64_t>(snapshot_interval, 10).value_or(UINT64_MAX);
  if (d < h) (void)fs->remove(snap_path(h - d));
  return {};
}

Result<std::optional<Snapshot>> Store::load_snapshot(uint64_t h) const {
  const std::string p = snap_path(h);
  if (!can_query(*fs, p)) return std::optional<Snapshot>();
  QVL_ASSIGN(std::string text, read_whole(*fs, p, kMaxSnapshotBytes).context("cannot read snapshot {}", p));
  QVL_ASSIGN(Snapshot s, parse_stored<Snapshot>(text).context("reading snapshot {}", p));
  return std::optional<Snapshot>(std::move(s));
}

std::vector<uint64_t> Store::snapshot_heights() const {
  std::vector<std::string> names;
  std::vector<uint64_t> out;
  if (fs->list(join(dir, "snapshots"), names) != 0) return out;
  for (const std::string& n : names) {
    if (auto h = snapshot_name_height(n)) out.push_back(*h);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::optional<Snapshot>> Store::latest_snapshot() const {
  std::vector<std::string> names;
  if (int err = fs->list(join(dir, "snapshots"), names))
    return os_failure(err).with_context(fmt::format("cannot list the folder {}", join(dir, "snapshots")));
  // Chosen by height among the accepted names, so that a stray file such as
  // notes.json never hides the snapshots. "+500.json" and "500.json" name
  // the same height; the canonical padded name is read.
  std::optional<uint64_t> best;
  for (const std::string& n : names) {
    if (auto h = snapshot_name_height(n); h && (!best || *h > *best)) best = h;
  }
  if (!best) return std::optional<Snapshot>();
  std::string chosen = snap_path(*best);
  if (!can_query(*fs, chosen)) {
    for (const std::string& n : names) {
      if (snapshot_name_height(n) == best) chosen = join(join(dir, "snapshots"), n);
    }
  }
  QVL_ASSIGN(std::string text,
             read_whole(*fs, chosen, kMaxSnapshotBytes).context("cannot read snapshot {}", chosen));
  QVL_ASSIGN(Snapshot s, parse_stored<Snapshot>(text).context("reading snapshot {}", chosen));
  return std::optional<Snapshot>(std::move(s));
}

Result<std::optional<std::pair<uint32_t, std::string>>> Store::snapshot_chunk(uint64_t h, uint32_t index,
                                                                              uint64_t chunk_bytes) const {
  using Chunk = std::optional<std::pair<uint32_t, std::string>>;
  if (chunk_bytes == 0) return Error("chunk size must be at least 1 byte");
  files::UniqueFd fd;
  if (fs->open(snap_path(h), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd) != 0) return Chunk();
  FileInfo info;
  if (int err = fs->fstat(fd.get(), info)) return os_failure(err);
  if (!info.regular) return Chunk();
  const uint64_t total = std::max<uint64_t>(1, info.size / chunk_bytes + (info.size % chunk_bytes != 0));
  if (total > UINT32_MAX || index >= total) return Chunk();
  const uint64_t offset = uint64_t{index} * chunk_bytes;  // < size, so no overflow
  const uint64_t want = std::min(chunk_bytes, info.size - std::min(offset, info.size));
  std::string out(static_cast<size_t>(want), '\0');
  size_t have = 0;
  while (have < out.size()) {
    size_t got = 0;
    if (int err = fs->read(
            fd.get(), offset + have,
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + have, out.size() - have), got)) {
      return os_failure(err);
    }
    if (got == 0) break;  // the file shrank under us: serve what is there
    have += got;
  }
  out.resize(have);
  return Chunk(std::make_pair(static_cast<uint32_t>(total), std::move(out)));
}

}  // namespace qvl::store
