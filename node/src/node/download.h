// SnapshotDownload: a snapshot being fetched chunk by chunk from one peer.
//
// A node below its trusted checkpoint asks one peer for the snapshot file
// at the checkpoint height, one chunk at a time, and keeps the chunks in
// memory until the last one arrives (Node::on_snapshot_chunk,
// download.cpp); the whole file is then parsed and checked as any snapshot
// is (Node::accept_snapshot). Nothing of a partial download touches the
// disk.
//
// A chunk that does not come is asked for again every kChunkAskAgainMs.
// Peers keep only their newest snapshots, so a download may never finish:
// a download that is abandoned, refused at the end, or idle for
// kDownloadIdleMs counts as failed, and after kDownloadAttempts failures the
// node stops asking for the snapshot and catches up block by block instead
// (every block is checked against its certificate, and the block at the
// checkpoint height against the checkpoint).
#pragma once

#include <cstdint>

#include "p2p/msg.h"
#include "util/bytes.h"

namespace qvl::node {

inline constexpr uint32_t kMaxChunks = 1024;
inline constexpr uint64_t kMaxChunkLen = 2'097'152;
// The most a download holds in memory, as much as a whole snapshot read
// off a peer (p2p::kSnapshotReadCap). The chunk limits alone allow 2 GiB
// from one peer; a snapshot announced larger (chunk count times the size of
// chunk 0) is refused at its first chunk, and after kDownloadAttempts such
// refusals the node catches up by blocks.
inline constexpr uint64_t kMaxDownloadBytes = 268'435'456;
inline constexpr uint64_t kMinMultiChunkLen = 65'536;
inline constexpr uint64_t kDownloadIdleMs = 60'000;
// A chunk asked for and not received within this is asked for again, on the
// tick: the peer may have dropped the request (all its serving permits
// busy) or the answer may be lost with a full queue.
inline constexpr uint64_t kChunkAskAgainMs = 5'000;
inline constexpr uint32_t kDownloadAttempts = 3;

struct SnapshotDownload {
  Bytes assembled;          // the chunks accepted so far, concatenated
  uint64_t started = 0;     // monotonic ms of the start or the last accepted chunk
  uint64_t height = 0;      // the trusted checkpoint's height
  p2p::PeerId peer = 0;     // the one peer the chunks come from
  uint64_t chunk_size = 0;  // length of chunk 0 of a multi-chunk snapshot; 0 until then
  uint32_t total = 0;       // chunk count announced by the first accepted chunk; 0 until then
  uint32_t received = 0;    // chunks accepted, also the index expected next
  uint64_t asked = 0;       // monotonic ms of the last request for chunk `received`
};

}  // namespace qvl::node
