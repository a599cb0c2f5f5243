// Serving peers: the answers to block, snapshot and chunk requests, built
// off the consensus loop under a small number of permits.
//
// The loop only checks the throttle and takes a permit (Node::serve,
// Node::serve_chunk, serve.cpp); the disk read and the encoding run as a
// task on the Blocking port, which owns the permit until it ends. Before
// the permit, the loop takes room for the answer in the peer's send queue
// (Wire::reserve), which the task then answers in: without room nothing is
// read, so what a peer costs this node is what it reads, and what all
// strangers together cost has a budget (p2p::Net::reserve). The
// functions here are what such a task calls: they read through their own
// copy of the store and never touch the Node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "node/ports.h"
#include "p2p/msg.h"
#include "store/store.h"

namespace qvl::node {

// The two request kinds that have a per-peer throttle (the keys of
// Node::served).
enum class ServeKind : uint8_t { blocks = 0, snapshot = 1 };

inline constexpr uint64_t kServeBlocksIntervalMs = 100;
inline constexpr uint64_t kServeSnapshotIntervalMs = 30'000;
inline constexpr int kServePermits = 4;
inline constexpr uint64_t kMaxReplyBlocks = 20;
inline constexpr size_t kMaxReplyBytes = 6'291'456;  // blocks of one reply; a whole snapshot
inline constexpr uint64_t kMinChunkBytes = 65'536;
inline constexpr uint64_t kMaxChunkBytes = 2'097'152;
// The room an answer reserves in the peer's send queue before it is read
// (Wire::reserve): the framing beyond the blocks or snapshot text is a
// few dozen bytes; a chunk's bytes travel as hexadecimal text, twice their
// number.
inline constexpr uint64_t kReplyRoomSlack = 65'536;
inline constexpr uint64_t kReplyRoomBytes = kMaxReplyBytes + kReplyRoomSlack;
uint64_t chunk_room_bytes();

// A counting semaphore shared by every serving task. A taken permit is a
// handle; dropping the last copy of it gives the permit back, on whatever
// thread that happens, and the count outlives the Node if a task does.
class ServePermits {
 public:
  using Permit = std::shared_ptr<void>;

  explicit ServePermits(int n = kServePermits) : free_(std::make_shared<std::atomic<int>>(n)) {}
  // A permit, or nullptr when none is free. Never waits.
  Permit try_take();
  int available() const { return free_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> free_;
};

// The answer to get_blocks {from}: the stored blocks from, from + 1, ...
// (at most 20, ending at the first height without a block or with a read
// error), the first always, a later one only while the compact JSON texts
// total at most 6,291,456 bytes, framed as one blocks message. Nothing when
// block `from` is not stored. Never fails.
std::optional<p2p::Frame> blocks_reply(const store::Store& store, uint64_t from);

// The chunk size of snapshot_chunk answers: QUORVELER_SNAPSHOT_CHUNK_BYTES,
// read on the first call and kept for the life of the process.
size_t snapshot_chunk_bytes();
// The rule behind it, for one value of the variable (nullptr: unset): an
// unsigned decimal with an optional leading '+', clamped to 65,536 ...
// 2,097,152; anything else (empty, a sign alone, '-', another character,
// an overflow) gives 2,097,152.
uint64_t parse_chunk_bytes(const char* value);

// A Blocking port that runs each task at once on the caller's thread and
// sends its answers through the node's Wire (the simulation and tests).
class InlineBlocking final : public Blocking {
 public:
  explicit InlineBlocking(Wire& wire) : wire_(wire) {}
  void spawn(std::function<void(Outbox&)> task) override;

 private:
  Wire& wire_;
};

}  // namespace qvl::node
