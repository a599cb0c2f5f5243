// Enc: the canonical encoder, the only producer of bytes that are hashed or
// signed.
//
// An Enc starts empty or with a domain tag and grows by appends in field
// order; nothing is written for the whole (no length, count or terminator).
// Integers are big-endian at full width; texts and byte strings carry a u32
// length; optional values a presence byte; addresses their 33 raw bytes.
// Every append returns the encoder, so an encoding is one chain:
//
//   Hash id = crypto::sha3(Enc(tags::kTxId).h(a).u64(n).finish());
//
// Lengths and counts must be below 2^32; the encoder does not check.
// Records implement `Enc& enc(Enc&) const` (the Encode operation) and are
// appended with `put`; a record's encoding carries no tag of its own.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/address.h"
#include "util/bytes.h"
#include "util/u128.h"

namespace qvl {

class Enc;

template <typename T>
concept Encode = requires(const T& record, Enc& e) {
  { record.enc(e) } -> std::same_as<Enc&>;
};

class Enc {
 public:
  Enc() = default;
  explicit Enc(std::string_view tag) { raw(as_bytes(tag)); }
  Enc(Enc&&) = default;
  Enc& operator=(Enc&&) = default;
  Enc(const Enc&) = delete;  // encoders move along the chain, never copy
  Enc& operator=(const Enc&) = delete;

  Enc& reserve(size_t n) { buf_.reserve(buf_.size() + n); return *this; }

  Enc& u8(uint8_t v) { buf_.push_back(v); return *this; }
  Enc& boolean(bool v) { return u8(v ? 1 : 0); }
  Enc& u32(uint32_t v) { return be(v, 4); }
  Enc& u64(uint64_t v) { return be(v, 8); }
  Enc& i64(int64_t v) { return be(static_cast<uint64_t>(v), 8); }
  Enc& u128(qvl::u128 v) { be(static_cast<uint64_t>(v >> 64), 8); return be(static_cast<uint64_t>(v), 8); }
  Enc& h(const Hash& v) { return raw(v); }
  Enc& addr(const Address& v) { return raw(v.bytes); }
  Enc& str(std::string_view v) { return bytes(as_bytes(v)); }
  Enc& bytes(ByteView v) { u32(static_cast<uint32_t>(v.size())); return raw(v); }
  Enc& opt_h(const std::optional<Hash>& v) { return v ? u8(1).h(*v) : u8(0); }
  Enc& opt_u64(const std::optional<uint64_t>& v) { return v ? u8(1).u64(*v) : u8(0); }
  Enc& opt_addr(const std::optional<Address>& v) { return v ? u8(1).addr(*v) : u8(0); }

  // Any sized range of addresses: a list in list order, an ordered set in
  // ascending order.
  template <typename Range>
  Enc& addrs(const Range& range) {
    u32(static_cast<uint32_t>(std::size(range)));
    reserve(Address::kSize * std::size(range));
    for (const Address& a : range) addr(a);
    return *this;
  }

  // Appends a record's canonical encoding.
  template <Encode T>
  Enc& put(const T& record) { return record.enc(*this); }

  // Appends bytes as they are (tags, and fixed-width fields).
  Enc& raw(ByteView v) { buf_.insert(buf_.end(), v.begin(), v.end()); return *this; }

  const Bytes& view() const { return buf_; }
  size_t size() const { return buf_.size(); }
  // Takes the finished bytes out; the encoder is left empty.
  Bytes finish() { return std::move(buf_); }

 private:
  Enc& be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }

  Bytes buf_;
};

}  // namespace qvl
