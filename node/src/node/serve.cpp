// Serving peers' block, snapshot and chunk requests.
#include "node/serve.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "node/node.h"

namespace qvl::node {

ServePermits::Permit ServePermits::try_take() {
  int n = free_->load();
  // A failed exchange puts the current count into n, so each retry tests a fresh value and the
  // count never drops below zero: with one permit left and two callers, the loser reads 0 and
  // leaves with nullptr.
  while (n > 0)
    if (free_->compare_exchange_weak(n, n - 1)) {
      auto count = free_;
      // A non-null handle whose deleter gives the permit back.
      return Permit(static_cast<void*>(count.get()), [count](void*) { count->fetch_add(1); });
    }
  return nullptr;
}

std::optional<p2p::Frame> blocks_reply(const store::Store& store, uint64_t from) {
  // The end is capped at the largest uint64_t, since a wrapped sum would lie below `from` and the
  // loop would send nothing even for a stored block.
  const uint64_t end = from > std::numeric_limits<uint64_t>::max() - kMaxReplyBlocks
                           ? std::numeric_limits<uint64_t>::max()
                           : from + kMaxReplyBlocks;
  std::vector<std::string> texts;
  size_t total = 0;
  for (uint64_t h = from; h < end; ++h) {
    auto loaded = store.load(h);
    if (!loaded.ok() || !loaded->has_value()) break;
    std::string text = json::to_text(**loaded);
    // Tested before the text is added: after one of 4 MiB, a second of 3 MiB would make 7 MiB, so
    // the reply ends there and its heights stay consecutive.
    if (!texts.empty() && total + text.size() > kMaxReplyBytes) break;
    total += text.size();
    texts.push_back(std::move(text));
  }
  if (texts.empty()) return std::nullopt;
  return p2p::blocks_frame(texts);
}

uint64_t parse_chunk_bytes(const char* value) {
  if (value == nullptr) return kMaxChunkBytes;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kMaxChunkBytes;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kMaxChunkBytes;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rearranged from n * 10 + d > max, because the product itself could wrap before it was
    // compared.
    if (n > (std::numeric_limits<size_t>::max() - d) / 10) return kMaxChunkBytes;
    n = n * 10 + d;
  }
  // Zero passes the digit loop, so "0" becomes 65,536 here, and "3000000" becomes 2,097,152.
  return std::clamp(n, kMinChunkBytes, kMaxChunkBytes);
}

size_t snapshot_chunk_bytes() {
  static const size_t bytes =
      static_cast<size_t>(parse_chunk_bytes(std::getenv("QUORVELER_SNAPSHOT_CHUNK_BYTES")));
  return bytes;
}

uint64_t chunk_room_bytes() { return 2 * uint64_t{snapshot_chunk_bytes()} + kReplyRoomSlack; }

namespace {

class WireOutbox final : public Outbox {
 public:
  explicit WireOutbox(Wire& wire) : wire_(wire) {}
  void send(PeerId peer, const PeerMsg& msg) override { wire_.send(peer, msg); }
  void send_frame(PeerId peer, const p2p::Frame& frame) override {
    // Only our own encodings come here, which always decode.
    Result<p2p::Msg> m = p2p::decode(frame.json());
    if (m.ok()) wire_.send(peer, std::move(m->body));
  }

 private:
  Wire& wire_;
};

}  // namespace

void InlineBlocking::spawn(std::function<void(Outbox&)> task) {
  WireOutbox out(wire_);
  task(out);
}

// The time is stamped right after the throttle, so a request then dropped for want of room or a
// permit still uses up the interval: a blocks request at 1,000 ms that finds no permit shuts out
// that peer's next one until 1,100 ms. Each kind has its own key, so blocks do not delay
// snapshots.
void Node::serve(PeerId peer, uint64_t arg, ServeKind kind) {
  if (!store) return;
  const uint64_t interval = kind == ServeKind::snapshot ? kServeSnapshotIntervalMs : kServeBlocksIntervalMs;
  const uint64_t now = env_.mono_ms();
  const auto key = std::make_pair(peer, static_cast<uint8_t>(kind));
  if (auto it = served.find(key); it != served.end() && now - it->second < interval) return;
  served[key] = now;
  // A peer that has not read our earlier answers gets no task at all, so
  // that it cannot hold the permits that the readers' answers need.
  p2p::Room room = wire_.reserve(peer, kReplyRoomBytes);
  if (!room) return;
  ServePermits::Permit permit = serve_permits.try_take();
  if (!permit) return;
  // The task captures copies and no `this`, so it does not depend on the Node's lifetime, and an
  // early return gives the permit back just as a sent answer does.
  blocking().spawn([permit, room, st = *store, peer, arg, kind](Outbox& out) {
    if (kind == ServeKind::blocks) {
      if (std::optional<p2p::Frame> f = blocks_reply(st, arg)) out.send_in_room(peer, *f, room);
      return;
    }
    // A whole snapshot only when it fits one 6 MiB chunk; larger ones go
    // out in chunks.
    auto first = st.snapshot_chunk(arg, 0, kMaxReplyBytes);
    if (!first.ok() || !first->has_value() || (*first)->first != 1) return;
    auto snap = st.load_snapshot(arg);
    if (!snap.ok() || !snap->has_value()) return;
    out.send_in_room(peer, p2p::encode_body(PeerMsg(SnapshotMsg{std::move(**snap)})), room);
  });
}

// Works like serve but without the `served` interval, so a peer can ask for successive indices at
// once; room and permits are the limits here.
void Node::serve_chunk(PeerId peer, uint64_t height, uint32_t index) {
  if (!store) return;
  p2p::Room room = wire_.reserve(peer, chunk_room_bytes());
  if (!room) return;
  ServePermits::Permit permit = serve_permits.try_take();
  if (!permit) return;
  blocking().spawn([permit, room, st = *store, peer, height, index](Outbox& out) {
    // The size is fixed for the process, so an index means the same stretch of the same snapshot
    // on every request.
    auto chunk = st.snapshot_chunk(height, index, snapshot_chunk_bytes());
    if (!chunk.ok() || !chunk->has_value()) return;
    auto& [total, text] = **chunk;
    out.send_in_room(
        peer,
        p2p::encode_body(PeerMsg(SnapshotChunkMsg{height, index, total, Bytes(text.begin(), text.end())})),
        room);
  });
}

}  // namespace qvl::node
