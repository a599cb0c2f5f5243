// Snapshot download: the chunks of one peer's snapshot file at the trusted
// checkpoint's height, assembled in memory and adopted when complete; and
// the hello that starts it (or, once downloads keep failing, catch-up by
// blocks instead).
#include <fmt/format.h>

#include "json/json.h"
#include "node/node.h"

namespace qvl::node {

void Node::on_hello(PeerId from, const HelloMsg& m) {
  if (m.chain_id != state.chain_id || m.genesis_hash != genesis_hex) {
    log(LogLevel::warn, fmt::format("peer {} is on a different chain ({}); ignoring it", from, m.chain_id));
    return;
  }
  note_peer_height(from, m.height, true);
  const uint64_t h = state.height;
  if (trusted_checkpoint && m.height >= trusted_checkpoint->height && h < trusted_checkpoint->height &&
      download_failures < kDownloadAttempts) {
    const uint64_t now = env_.mono_ms();
    if (snapshot_download && now - snapshot_download->started < kDownloadIdleMs) return;
    if (snapshot_download) {
      // Idle for a minute: its peer has stopped answering, or never had
      // the file.
      download_failed();
      if (download_failures >= kDownloadAttempts) return request_sync(from, true);
    }
    return start_download(from, trusted_checkpoint->height);
  }
  if (m.height > h) request_sync(from, true);
}

bool Node::download_tick(uint64_t now) {
  if (snapshot_download) {
    SnapshotDownload& d = *snapshot_download;
    if (now - d.started < kDownloadIdleMs) {
      if (now - d.asked >= kChunkAskAgainMs) {
        d.asked = now;
        wire_.send(d.peer, GetSnapshotChunkMsg{d.height, d.received});
      }
      return true;
    }
    // Idle a minute: the next download starts from another peer if one is
    // known.
    tick_asked = d.peer;
    download_failed();
  }
  if (!trusted_checkpoint || state.height >= trusted_checkpoint->height ||
      download_failures >= kDownloadAttempts)
    return false;
  // A new download from the next peer known to hold the checkpoint's
  // height, so that a peer that lacks the file is not the only one tried.
  const std::optional<PeerId> pick = next_peer_from(trusted_checkpoint->height);
  // Nobody known at the checkpoint yet: blocks from a peer below it, as a
  // hello from one would ask.
  if (!pick) return false;
  tick_asked = pick;
  start_download(*pick, trusted_checkpoint->height);
  return true;
}

void Node::start_download(PeerId from, uint64_t height) {
  const uint64_t now = env_.mono_ms();
  snapshot_download = SnapshotDownload{{}, now, height, from, 0, 0, 0, now};
  wire_.send(from, GetSnapshotChunkMsg{height, 0});
}

void Node::download_failed() {
  snapshot_download.reset();
  if (download_failures < kDownloadAttempts) ++download_failures;
  if (download_failures == kDownloadAttempts)
    log(LogLevel::warn,
        fmt::format("snapshot download at height {} failed {} times; catching up by blocks instead",
                    trusted_checkpoint ? trusted_checkpoint->height : 0, kDownloadAttempts));
}

void Node::on_snapshot_chunk(PeerId from, const SnapshotChunkMsg& c) {
  if (!snapshot_download) return;
  SnapshotDownload& d = *snapshot_download;
  if (from != d.peer || c.height != d.height || c.index != d.received) return;
  if (c.index == 0 && c.total >= 2) d.chunk_size = c.data.size();
  const uint64_t len = c.data.size();
  const bool last = uint64_t{c.index} + 1 == c.total;
  const bool bad = c.total == 0 || c.total > kMaxChunks || (d.total != 0 && d.total != c.total) || len == 0 ||
                   len > kMaxChunkLen || (c.total != 1 && d.chunk_size < kMinMultiChunkLen) ||
                   (uint64_t{c.index} + 1 < c.total && len != d.chunk_size) ||
                   (last && c.total != 1 && len > d.chunk_size);
  if (bad) {
    log(LogLevel::warn,
        fmt::format("peer {} sent an inconsistent snapshot chunk; abandoning this download", from));
    download_failed();
    return;
  }
  if (c.index == 0 && uint64_t{c.total} * len > kMaxDownloadBytes) {
    log(LogLevel::warn, fmt::format("peer {} offers a snapshot of up to {} bytes, more than the {} this node "
                                    "takes; abandoning this download",
                                    from, uint64_t{c.total} * len, kMaxDownloadBytes));
    download_failed();
    return;
  }
  d.total = c.total;
  d.assembled.insert(d.assembled.end(), c.data.begin(), c.data.end());
  ++d.received;
  wire_.credit(from);
  d.started = env_.mono_ms();
  if (d.received < d.total) {
    d.asked = d.started;
    wire_.send(from, GetSnapshotChunkMsg{d.height, d.received});
    return;
  }

  const SnapshotDownload done = std::move(d);
  snapshot_download.reset();
  auto rejected = [&](const std::string& why) {
    log(LogLevel::warn, fmt::format("rejected snapshot from peer {}: {}", from, why));
    download_failed();
  };
  const std::string_view text(reinterpret_cast<const char*>(done.assembled.data()), done.assembled.size());
  auto snap = json::from_text<store::Snapshot>(text);
  if (!snap.ok()) return rejected(snap.error().text());
  if (Status s = accept_snapshot(std::move(*snap)); !s.ok()) return rejected(s.error().message());
  log(LogLevel::info, fmt::format("snapshot at height {} received in {} chunks", done.height, done.total));
  request_sync(from, true);
}

}  // namespace qvl::node
