// Reading frames off a peer's socket under size limits.
//
// The first frame of a connection is read under one flat limit (4096 bytes
// for the hello); every later frame under the reader's cap and the limit of
// its kind, learnt from the frame's first bytes before the rest is read:
//
//   1. the 4 length bytes give n; n above the larger of cap and 8 MiB is a
//      Violation "message too large ({n} bytes)";
//   2. the head: the first min(n, 8) bytes and, when they are {"msg":",
//      further bytes up to the first quotation mark, at most 32 in all;
//   3. n above frame_limit(tag of the head, cap) is a Violation
//      "{tag or untyped} message too large ({n} bytes, limit {limit})".
// Size violations cost 60 points. The payload is allocated only after both
// checks, so a frame that declares 4 GiB costs nothing before it is refused,
// and then only as it arrives (1 MiB first, then at most as much again as
// has arrived), so a declared 8 MiB that never comes costs 1 MiB.
//
// The socket is read through a buffer of the reader's own (4 KiB, grown once
// to 64 KiB by the first frame larger than 4 KiB, so that an idle connection
// keeps the small one): every read takes what the socket holds up to the
// buffer's room, and a frame that fits the buffer is cut from it, so that a burst of frames (gossiped
// transactions, votes) costs one system call for many. A larger payload is
// read straight into its own allocation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "p2p/msg.h"
#include "util/result.h"

namespace qvl::p2p {

inline constexpr uint64_t kMinReadCap = 8 * 1024 * 1024;
// The read cap while a snapshot we asked for is awaited.
inline constexpr uint64_t kSnapshotReadCap = 256ull * 1024 * 1024;
inline constexpr size_t kTagWindow = 32;
inline constexpr uint32_t kSizePoints = 60;
// The first step of a payload's allocation beyond what is already buffered.
inline constexpr size_t kFirstPayloadStep = 1024 * 1024;

// How many bytes of the payload (from its start) make up the head for a
// frame of declared length n, given the bytes available so far; nothing
// when more bytes are needed to tell.
std::optional<size_t> head_length(uint32_t n, std::string_view avail);
// Step 1 of the typed reader.
Result<void, PeerError> check_declared(uint32_t n, uint64_t cap);
// Step 3, with the head of head_length().
Result<void, PeerError> check_kind(uint32_t n, std::string_view head, uint64_t cap);

// Splits a byte stream into the payloads of its frames, as the typed
// reader would, stopping at the first refusal or at an incomplete frame;
// `on_frame` sees each payload. The pure core of the socket reader (fuzzed).
Result<void, PeerError> split_frames(std::string_view stream, uint64_t cap,
                                     const std::function<void(std::string_view)>& on_frame);

class FrameReader {
 public:
  static constexpr size_t kInitialBuffer = 4096;
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit FrameReader(boost::asio::ip::tcp::socket& s) : s_(s), buf_(new char[kInitialBuffer]) {}

  // One frame of at most `max` payload bytes; a longer one is the plain
  // error "message too large ({n} bytes, limit {max})".
  boost::asio::awaitable<Result<std::string, PeerError>> read(uint64_t max);
  // One frame under `cap` and its kind's limit (see above).
  boost::asio::awaitable<Result<std::string, PeerError>> read_typed(uint64_t cap);
  // The same with the cap asked for once the length has arrived, so that a
  // cap raised while the reader waits applies to the frame that ends the wait.
  boost::asio::awaitable<Result<std::string, PeerError>> read_typed(std::function<uint64_t()> cap_now);
  // read_typed in two steps, so that the frame can be paid for before its
  // payload is read: the declared length once both size checks passed,
  // then the payload of that length.
  boost::asio::awaitable<Result<uint32_t, PeerError>> read_head(std::function<uint64_t()> cap_now);
  boost::asio::awaitable<Result<std::string, PeerError>> read_payload(uint32_t n);
  // Whether the next frame (its length and payload) is already buffered,
  // so that reading it waits for nothing.
  bool has_frame() const;

 private:
  // Makes at least `n` (<= kBufferSize) unread bytes available, growing the
  // buffer when `n` does not fit it.
  boost::asio::awaitable<Status> fill(size_t n);
  // Makes at least one more byte available than now.
  boost::asio::awaitable<Status> fill_more();
  boost::asio::awaitable<Result<uint32_t, PeerError>> read_length();
  std::string_view avail() const { return {buf_.get() + pos_, end_ - pos_}; }

  boost::asio::ip::tcp::socket& s_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = kInitialBuffer;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace qvl::p2p
