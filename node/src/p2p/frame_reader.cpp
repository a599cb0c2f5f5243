/*
 * Cuts length-prefixed frames out of a byte stream, refusing oversized ones before their payload
 * is read. The size checks are plain functions shared by the in-memory splitter and the socket
 * reader. In the reader, the unread bytes lie between pos_ and end_: filling moves end_, consuming
 * moves pos_. A length must be read before its payload, as each step continues where the last one
 * left pos_.
 */
#include "p2p/frame_reader.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "util/endian.h"

namespace qvl::p2p {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kPrefix = R"({"msg":")";

// The frame length that the bytes at p start with (big-endian).
uint32_t be32(const char* p) { return load_be32(reinterpret_cast<const uint8_t*>(p)); }

Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error("unexpected end of stream", ErrorCode::io);
  return Error(ec.message(), ErrorCode::io);
}
}  // namespace

// For a payload starting {"msg":"tx" the prefix takes 8 bytes and the closing quote is at index
// 10, so the head is 11 bytes. A payload of 5 bytes is its own head, and an empty one has a head
// of 0.
std::optional<size_t> head_length(uint32_t n, std::string_view avail) {
  size_t first = std::min<size_t>(n, kPrefix.size());
  if (avail.size() < first) return std::nullopt;
  if (first < kPrefix.size() || avail.substr(0, kPrefix.size()) != kPrefix) return first;
  size_t window = std::min<size_t>(n, kTagWindow);
  for (size_t i = kPrefix.size(); i < window; ++i) {
    if (i >= avail.size()) return std::nullopt;
    if (avail[i] == '"') return i + 1;
  }
  return window;
}

Result<void, PeerError> check_declared(uint32_t n, uint64_t cap) {
  // A cap below 8 MiB does not bind here: with a cap of 1 MiB, a 5 MiB frame passes this step and
  // is judged by its kind's limit.
  if (n > std::max(cap, kMinReadCap))
    return violation(kSizePoints, fmt::format("message too large ({} bytes)", n));
  return {};
}

Result<void, PeerError> check_kind(uint32_t n, std::string_view head, uint64_t cap) {
  auto tag = frame_tag(head);
  uint64_t limit = frame_limit(tag, cap);
  if (n > limit) {
    return violation(kSizePoints, fmt::format("{} message too large ({} bytes, limit {})",
                                              tag ? std::string(*tag) : std::string("untyped"), n, limit));
  }
  return {};
}

Result<void, PeerError> split_frames(std::string_view s, uint64_t cap,
                                     const std::function<void(std::string_view)>& on_frame) {
  // Frames ahead of a refused one have already gone to on_frame. A partial frame at the end
  // returns success, just as an exact end does. An empty frame still uses up its 4 length bytes,
  // so the loop moves forward.
  while (s.size() >= 4) {
    uint32_t n = be32(s.data());
    QVL_TRY(check_declared(n, cap));
    std::string_view rest = s.substr(4);
    auto head = head_length(n, rest);
    if (!head) return {};
    QVL_TRY(check_kind(n, rest.substr(0, *head), cap));
    if (rest.size() < n) return {};
    on_frame(rest.substr(0, n));
    s = rest.substr(n);
  }
  return {};
}

asio::awaitable<Status> FrameReader::fill(size_t n) {
  // `n` must not exceed kBufferSize, since the buffer grows only this once and the loop below
  // needs room for all `n` bytes.
  if (end_ - pos_ < n && n > cap_) {
    // The unread bytes move to the front of the large buffer.
    std::unique_ptr<char[]> grown(new char[kBufferSize]);
    std::memcpy(grown.get(), buf_.get() + pos_, end_ - pos_);
    buf_ = std::move(grown);
    cap_ = kBufferSize;
    end_ -= pos_;
    pos_ = 0;
  } else if (end_ - pos_ < n && cap_ - pos_ < n) {
    // Not room enough behind the unread bytes: move them to the front.
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    // With a 4096-byte buffer, pos_ 4000, end_ 4050 and n 200, only 96 bytes remain from pos_;
    // after the move the 50 unread bytes start at 0 and the rest fits.
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n) {
    Status s = co_await fill_more();
    if (!s.ok()) co_return s;
  }
  co_return Status{};
}

asio::awaitable<Status> FrameReader::fill_more() {
  // A full buffer would leave a read of zero bytes, so the unread part moves down first. An
  // emptied buffer moves nothing and just resets both positions, giving the read the whole
  // capacity. Views taken from avail() before this call are stale after it.
  if (end_ == cap_ || (pos_ == end_)) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto [ec, got] = co_await s_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return io_error(ec);
  end_ += got;
  co_return Status{};
}

asio::awaitable<Result<uint32_t, PeerError>> FrameReader::read_length() {
  if (Status s = co_await fill(4); !s.ok()) co_return PeerError(s.error());
  uint32_t n = be32(buf_.get() + pos_);
  pos_ += 4;
  co_return n;
}

asio::awaitable<Result<std::string, PeerError>> FrameReader::read_payload(uint32_t n) {
  // The payload grows with what has arrived, at most doubling: a peer that
  // declares 8 MiB and sends a few bytes makes us hold the first step, not
  // 8 MiB for as long as it keeps the connection open. Frames up to the
  // first step (nearly all) still take one allocation.
  std::string out;
  if (n <= kBufferSize) {
    // Cut from the buffer, reading ahead into the frames that follow.
    if (Status s = co_await fill(n); !s.ok()) co_return PeerError(s.error());
    out.assign(buf_.get() + pos_, n);
    pos_ += n;
    co_return out;
  }
  // The payload is larger than the buffer can ever be, so everything buffered belongs to it and
  // the buffer ends up empty.
  size_t have = std::min<size_t>(n, end_ - pos_);
  out.reserve(std::min<size_t>(n, std::max<size_t>(have, kFirstPayloadStep)));
  out.append(buf_.get() + pos_, have);
  pos_ += have;
  while (out.size() < n) {
    const size_t at = out.size();
    // For 3 MiB with 4096 bytes buffered, the size goes to 1 MiB, then 2 MiB, then 3 MiB. Each
    // step is read in full and the last stops at `n`, so no byte of the next frame is taken.
    const size_t step = std::min<size_t>(n, std::max(2 * at, kFirstPayloadStep)) - at;
    out.resize(at + step);
    auto [ec, got] = co_await asio::async_read(s_, asio::buffer(out.data() + at, step),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return PeerError(io_error(ec));
  }
  co_return out;
}

bool FrameReader::has_frame() const {
  const std::string_view a = avail();
  // The first test keeps the subtraction from wrapping below zero. A frame that does not fit the
  // buffer together with its length never counts as buffered.
  return a.size() >= 4 && a.size() - 4 >= be32(a.data());
}

asio::awaitable<Result<std::string, PeerError>> FrameReader::read(uint64_t max) {
  auto n = co_await read_length();
  if (!n.ok()) co_return n.error();
  if (*n > max) co_return PeerError(Error(fmt::format("message too large ({} bytes, limit {})", *n, max)));
  co_return co_await read_payload(*n);
}

asio::awaitable<Result<std::string, PeerError>> FrameReader::read_typed(uint64_t cap) {
  co_return co_await read_typed([cap] { return cap; });
}

asio::awaitable<Result<std::string, PeerError>> FrameReader::read_typed(std::function<uint64_t()> cap_now) {
  auto n = co_await read_head(std::move(cap_now));
  if (!n.ok()) co_return n.error();
  co_return co_await read_payload(*n);
}

asio::awaitable<Result<uint32_t, PeerError>> FrameReader::read_head(std::function<uint64_t()> cap_now) {
  auto n = co_await read_length();
  if (!n.ok()) co_return n.error();
  // Asked once, after the wait for the length, so both checks of this frame use the same value.
  const uint64_t cap = cap_now();
  if (auto c = check_declared(*n, cap); !c.ok()) co_return c.error();
  std::optional<size_t> head;
  // The head is only looked at, not consumed: pos_ stays at the payload's start for read_payload.
  // avail() is called afresh each time because filling may move the bytes.
  while (!(head = head_length(*n, avail()))) {
    // A head is at most 32 bytes, well within the buffer.
    if (Status s = co_await fill_more(); !s.ok()) co_return PeerError(s.error());
  }
  if (auto c = check_kind(*n, avail().substr(0, *head), cap); !c.ok()) co_return c.error();
  co_return *n;
}

}  // namespace qvl::p2p
