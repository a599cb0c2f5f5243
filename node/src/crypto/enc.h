// Enc: the canonical encoder, the only producer of bytes that are hashed or
// signed.
//
// An Enc starts empty or with a domain tag (tags.h) and grows by appends in
// field order; nothing is written for the whole (no length, count or
// terminator): the tag fixes the layout that follows. Each append is named
// after its field form and returns the encoder, so an encoding is one chain:
//
//   Hash id = crypto::sha3(Enc(tags::kTxId).hash32(a).u64(n).finish());
//
// Forms: integers big-endian at full width (i64 as two's complement); hash32
// and addr raw (32 and 33 bytes); str and bytes a u32 length then the bytes;
// opt_* a presence byte 0x00, or 0x01 then the value; addrs a u32 count then
// each address in the range's iteration order (a list in list order, an
// ordered set ascending). Lengths and counts must be below 2^32: a longer one
// is a caller's fault (InternalFault, util/checked.h), never a silently cut
// length. The encoder refuses nothing else and returns no failures.
//
// Records implement the Encode operation, `Enc& enc(Enc&) const`, appending
// their fields without a tag, and are appended with `put`. One buffer grows
// in place; the encoder moves and is never copied, and finish() hands the
// buffer itself out.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string_view>

#include "crypto/address.h"
#include "util/bytes.h"
#include "util/checked.h"
#include "util/endian.h"
#include "util/u128.h"

namespace qvl {

class Enc;

template <typename T>
concept Encode = requires(const T& record, Enc& e) {
  { record.enc(e) } -> std::same_as<Enc&>;
};

template <typename R>
concept AddressRange = std::ranges::sized_range<R> && std::same_as<std::ranges::range_value_t<R>, Address>;

class Enc {
 public:
  Enc() = default;
  explicit Enc(std::string_view tag, size_t capacity = 0) {
    buf_.reserve(tag.size() + capacity);
    raw(as_bytes(tag));
  }
  Enc(Enc&&) = default;
  Enc& operator=(Enc&&) = default;
  Enc(const Enc&) = delete;  // encoders move along the chain, never copy
  Enc& operator=(const Enc&) = delete;

  // Reserves room for n more bytes (a hint; appends grow the buffer anyway).
  Enc& reserve(size_t n) {
    grow(n);
    return *this;
  }

  Enc& u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  Enc& boolean(bool v) { return u8(v ? 1 : 0); }
  Enc& u32(uint32_t v) {
    uint8_t b[4];
    store_be32(b, v);
    return raw(b);
  }
  Enc& u64(uint64_t v) {
    uint8_t b[8];
    store_be64(b, v);
    return raw(b);
  }
  Enc& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  Enc& u128(qvl::u128 v) {
    uint8_t b[16];
    store_be64(b, static_cast<uint64_t>(v >> 64));
    store_be64(b + 8, static_cast<uint64_t>(v));
    return raw(b);
  }
  Enc& hash32(const Hash& v) { return raw(v); }
  Enc& addr(const Address& v) { return raw(v.bytes); }
  Enc& str(std::string_view v) { return bytes(as_bytes(v)); }
  Enc& bytes(ByteView v) {
    const uint32_t length = must_narrow<uint32_t>(v.size());
    grow(4 + v.size());
    u32(length);
    return raw(v);
  }
  Enc& opt_hash32(const std::optional<Hash>& v) { return v ? u8(1).hash32(*v) : u8(0); }
  Enc& opt_u64(const std::optional<uint64_t>& v) { return v ? u8(1).u64(*v) : u8(0); }
  Enc& opt_addr(const std::optional<Address>& v) { return v ? u8(1).addr(*v) : u8(0); }

  template <AddressRange R>
  Enc& addrs(const R& range) {
    const size_t n = std::ranges::size(range);
    const uint32_t count = must_narrow<uint32_t>(n);
    grow(4 + Address::kSize * n);
    u32(count);
    for (const Address& a : range) addr(a);
    return *this;
  }

  // Appends a record's canonical encoding.
  template <Encode T>
  Enc& put(const T& record) {
    return record.enc(*this);
  }

  // Appends bytes as they are (tags, and fixed-width fields).
  Enc& raw(ByteView v) {
    buf_.insert(buf_.end(), v.begin(), v.end());
    return *this;
  }

  const Bytes& view() const { return buf_; }
  size_t size() const { return buf_.size(); }
  // Takes the finished bytes out; the encoder is left empty.
  Bytes finish() { return std::move(buf_); }

 private:
  // Room for n more bytes, growing at least geometrically: vector::reserve
  // allocates exactly what it is asked for, so reserving size + n before
  // every append would copy the whole buffer on each one (a megabyte block
  // of 400 transactions copied 400 times).
  void grow(size_t n) {
    const size_t need = buf_.size() + n;
    if (need > buf_.capacity()) buf_.reserve(std::max(need, 2 * buf_.capacity()));
  }

  Bytes buf_;
};

}  // namespace qvl
