// Peer messages and their frames.
//
// Nodes talk over plain TCP as a stream of frames. A frame is a 4-byte
// big-endian length N followed by N bytes of compact JSON holding exactly one
// message; frames follow one another with nothing between them.
//
// A message (`Msg`) is one of thirteen kinds, written as a JSON object whose
// first member "msg" is the kind's tag, followed by the kind's fields in the
// order declared below. Every field is required and none may be null.
//
//   Msg m = Msg::GetProposal{7, 1};
//   Frame f = encode(m);          // 00 00 00 2B {"msg":"get_proposal","height":7,"round":1}
//   Result<Msg> back = decode(f.json());
//
// The reader also takes members in any order, ignores members that are no
// field of the kind, and takes the array form ["get_blocks",3]. It refuses a
// missing, repeated or mistyped field, a missing or repeated tag, an unknown
// tag, trailing bytes and nesting beyond 127 levels; no partial message is
// ever returned.
//
// Everything here is pure and thread-safe; a Frame is immutable and may be
// shared between threads (its reference count is atomic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/block_file.h"
#include "store/records.h"
#include "types/evidence.h"
#include "types/proposal.h"
#include "types/tx.h"
#include "types/vote.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::p2p {

// A connected peer, numbered from 1 in connection order; ids are never
// reused and 0 is never one.
using PeerId = uint64_t;

// A value holding its T on the heap, copied deeply: a large payload that
// keeps the message variant small.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  // A moved-from Box holds nothing; reading it is a broken invariant.
  T& operator*() const { return *get(); }
  T* operator->() const { return get(); }
  T* get() const {
    QVL_INVARIANT(p_ != nullptr, "read of a moved-from Box");
    return p_.get();
  }
  // Takes the value out, leaving the Box empty.
  T take() && { return std::move(*get()); }

 private:
  std::unique_ptr<T> p_;
};

// The kinds of message, one record each; used as Msg::Hello and so on.
// (Defined outside Msg so that each is a complete type inside it.)
namespace kinds {

// Sent first on every connection and repeated as the keepalive. The
// genesis hash is carried and compared as text, never decoded.
struct Hello {
  std::string chain_id;
  std::string genesis_hash;
  uint64_t height = 0;
};
struct Tx {
  types::Tx tx;
};
struct Proposal {
  types::Proposal proposal;
};
// The sender holds the proposal of (height, round) whose block hash is `hash`.
struct HaveProposal {
  uint64_t height = 0;
  uint32_t round = 0;
  Hash hash{};
};
struct GetProposal {
  uint64_t height = 0;
  uint32_t round = 0;
};
struct Vote {
  types::Vote vote;
};
struct Evidence {
  types::Evidence evidence;
};
// Asks for stored blocks from height `from` upward.
struct GetBlocks {
  uint64_t from = 0;
};
struct Blocks {
  std::vector<store::StoredBlock> blocks;
};
struct GetSnapshot {
  uint64_t height = 0;
};
struct Snapshot {
  Box<store::Snapshot> snapshot;
};
struct GetSnapshotChunk {
  uint64_t height = 0;
  uint32_t index = 0;
};
// Chunk `index` (from 0) of `total` chunks of the snapshot at `height`.
struct SnapshotChunk {
  uint64_t height = 0;
  uint32_t index = 0;
  uint32_t total = 0;
  Bytes data;
};

}  // namespace kinds

struct Msg {
  using Hello = kinds::Hello;
  using Tx = kinds::Tx;
  using Proposal = kinds::Proposal;
  using HaveProposal = kinds::HaveProposal;
  using GetProposal = kinds::GetProposal;
  using Vote = kinds::Vote;
  using Evidence = kinds::Evidence;
  using GetBlocks = kinds::GetBlocks;
  using Blocks = kinds::Blocks;
  using GetSnapshot = kinds::GetSnapshot;
  using Snapshot = kinds::Snapshot;
  using GetSnapshotChunk = kinds::GetSnapshotChunk;
  using SnapshotChunk = kinds::SnapshotChunk;

  // The kinds in index order; the index is fixed.
  using Body = std::variant<Hello, Tx, Proposal, HaveProposal, GetProposal, Vote, Evidence, GetBlocks, Blocks,
                            GetSnapshot, Snapshot, GetSnapshotChunk, SnapshotChunk>;
  static constexpr size_t kKinds = std::variant_size_v<Body>;

  Body body;

  Msg() = default;
  template <typename K>
  requires std::is_constructible_v<Body, K&&> &&(!std::is_same_v<std::remove_cvref_t<K>, Msg>)Msg(K&& kind)
      : body(std::forward<K>(kind)) {}

  // The kind's index (0 hello ... 12 snapshot_chunk).
  size_t index() const { return body.index(); }
  // The kind's tag, as written in "msg".
  std::string_view tag() const;

  template <typename K>
  bool is() const {
    return std::holds_alternative<K>(body);
  }
  template <typename K>
  const K* get_if() const {
    return std::get_if<K>(&body);
  }
  template <typename K>
  K* get_if() {
    return std::get_if<K>(&body);
  }
};

// The tags of the kinds, in index order.
inline constexpr std::string_view kTags[Msg::kKinds] = {
    "hello",         "tx",         "proposal", "have_proposal", "get_proposal", "vote",
    "evidence",      "get_blocks", "blocks",   "get_snapshot",  "snapshot",     "get_snapshot_chunk",
    "snapshot_chunk"};

inline std::string_view Msg::tag() const { return kTags[index()]; }

// One encoded message: the 4 length bytes and the JSON, in one immutable
// buffer shared by reference count. Copies share the buffer; it is freed
// when the last holder lets go. A default Frame is empty (size 0).
class Frame {
 public:
  Frame() = default;
  // Takes over a whole frame's bytes (length bytes included), as built by
  // encode / blocks_frame or read off a socket.
  static Frame adopt(std::shared_ptr<const uint8_t[]> bytes, size_t size) {
    return Frame(std::move(bytes), size);
  }

  size_t size() const { return size_; }
  const uint8_t* data() const { return bytes_.get(); }
  std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }
  // The JSON after the length bytes.
  std::string_view json() const {
    if (size_ < 4) return {};
    return {reinterpret_cast<const char*>(bytes_.get()) + 4, size_ - 4};
  }
  // How many holders share the buffer (tests of sharing).
  long use_count() const { return bytes_.use_count(); }

  friend bool operator==(const Frame& a, const Frame& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::equal(a.data(), a.data() + a.size_, b.data()));
  }

 private:
  Frame(std::shared_ptr<const uint8_t[]> bytes, size_t size) : bytes_(std::move(bytes)), size_(size) {}
  std::shared_ptr<const uint8_t[]> bytes_;
  size_t size_ = 0;
};

// The frame of a message: compact JSON, tag first, fields in order. The
// text is written into a buffer the calling thread keeps for its next
// frame, then copied once into the frame's own: a 2 MB proposal costs no
// reallocation while it is written.
Frame encode(const Msg& m);
// The same for a message's kind alone (the node's own variant of the kinds
// is this type), without copying it into a Msg.
Frame encode_body(const Msg::Body& body);

// The frame of a Blocks message holding these stored blocks, each given as
// the compact JSON text that the StoredBlock writer produces, spliced in
// byte for byte without parsing. Equal to encode() of the same blocks; a
// text that is not one JSON value makes a frame that receivers refuse.
Frame blocks_frame(std::span<const std::string> stored_blocks);

// Reads one message from a frame's JSON (the length bytes excluded). The
// error text is the JSON reader's, with its position where it has one.
//
// A message with its tag first (as encode writes it) is read straight from
// the text, members nobody reads skipped unbuilt; any other (and any that
// path refuses) is read by decode_buffered, so both accept and refuse
// exactly the same texts with the same messages.
Result<Msg> decode(std::string_view json);
// The reference reader: the whole message buffered (a json::Value), then its
// kind read from that. Slower, and it builds every member; kept as the
// fallback of decode and as the property the fuzzer checks decode against.
Result<Msg> decode_buffered(std::string_view json);

// The tag of a frame from its first bytes, without parsing: the text between
// a leading {"msg":" (exactly these 8 bytes) and the next quotation mark, if
// valid UTF-8. Escapes are not interpreted; any other start means no tag.
std::optional<std::string_view> frame_tag(std::string_view head);

// The largest JSON length accepted for a frame of this tag; a snapshot may
// be as large as the reader's current cap.
uint64_t frame_limit(std::optional<std::string_view> tag, uint64_t cap);

inline constexpr uint64_t kSmallLimit = 4096;
inline constexpr uint64_t kVoteLimit = 65536;
inline constexpr uint64_t kDefaultLimit = 131072;
inline constexpr uint64_t kLargeLimit = 8 * 1024 * 1024;

// A peer's protocol fault and the misbehaviour points it costs.
struct Violation {
  uint32_t points = 0;
  std::string what;

  // "{what} (+{points} points)".
  std::string text() const;
  bool operator==(const Violation&) const = default;
};

// The failure of a connection: any error, or a Violation that carries the
// points to charge to the peer's address.
class PeerError {
 public:
  PeerError(Error e) : v_(std::move(e)) {}
  PeerError(Violation v) : v_(std::move(v)) {}

  // The Violation inside, or nullptr.
  const Violation* violation() const { return std::get_if<Violation>(&v_); }
  // The text for a log line: the error's message or the violation's text().
  std::string text() const;

 private:
  std::variant<Error, Violation> v_;
};

// A Violation of `points` for `what`, as a PeerError.
inline PeerError violation(uint32_t points, std::string_view what) {
  return Violation{points, std::string(what)};
}

}  // namespace qvl::p2p
