// Dec: the canonical decoder, the mirror of Enc (enc.h). Each read is named
// after the Enc append of the same form and reads what that append wrote:
//
//   Dec d(bytes);
//   QVL_ASSIGN(Hash id, d.hash32());
//   QVL_ASSIGN(uint64_t n, d.u64());
//   QVL_TRY(d.end());
//
// Reads go in field order and never read past the input. Failures, fixed
// texts for the store, the network and the wallet to pass on:
//   "encoding ends early"          fewer bytes left than the field needs,
//   "bad bool"                     a boolean byte other than 0 or 1,
//   "bad option flag"              a presence byte other than 0 or 1,
//   "bad count"                    a count larger than the whole input,
//   "trailing bytes in encoding"   bytes left after the last field (end()).
// Every integer is read at its own width, so no value is ever narrowed.
// A Dec borrows its input, which must outlive it; one Dec is used by one
// thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/address.h"
#include "util/bytes.h"
#include "util/endian.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl {

class Dec {
 public:
  explicit Dec(ByteView input) : in_(input) {}

  // The next n bytes as they are (tags, fixed-width fields).
  Result<ByteView> raw(size_t n) {
    if (in_.size() - pos_ < n) return Error("encoding ends early");
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  Status skip(size_t n) {
    QVL_TRY(raw(n));
    return {};
  }

  Result<uint8_t> u8() {
    QVL_ASSIGN(ByteView v, raw(1));
    return v[0];
  }
  Result<bool> boolean() { return zero_or_one("bad bool"); }
  Result<uint32_t> u32() {
    QVL_ASSIGN(ByteView v, raw(4));
    return load_be32(v.data());
  }
  Result<uint64_t> u64() {
    QVL_ASSIGN(ByteView v, raw(8));
    return load_be64(v.data());
  }
  Result<int64_t> i64() {
    QVL_ASSIGN(uint64_t v, u64());
    return static_cast<int64_t>(v);  // two's complement, as Enc::i64 wrote it
  }
  Result<qvl::u128> u128() {
    QVL_ASSIGN(uint64_t high, u64());
    QVL_ASSIGN(uint64_t low, u64());
    return qvl::u128{high} << 64 | low;
  }
  Result<Hash> hash32() {
    QVL_ASSIGN(ByteView v, raw(32));
    Hash h;
    std::copy(v.begin(), v.end(), h.begin());
    return h;
  }
  Result<Address> addr() {
    QVL_ASSIGN(ByteView v, raw(Address::kSize));
    Address a;
    std::copy(v.begin(), v.end(), a.bytes.begin());
    return a;
  }
  // A u32 length, then that many bytes.
  Result<Bytes> bytes() {
    QVL_ASSIGN(uint32_t n, u32());
    QVL_ASSIGN(ByteView v, raw(n));
    return Bytes(v.begin(), v.end());
  }
  Result<std::string> str() {
    QVL_ASSIGN(uint32_t n, u32());
    QVL_ASSIGN(ByteView v, raw(n));
    return std::string(v.begin(), v.end());
  }
  // The presence byte of an opt_* field: whether a value follows.
  Result<bool> presence() { return zero_or_one("bad option flag"); }
  // The u32 count before a list (addrs and the like). A count larger than
  // the whole input cannot be honest, so it is refused before any element
  // is read or room reserved for it.
  Result<uint32_t> count() {
    QVL_ASSIGN(uint32_t n, u32());
    if (n > in_.size()) return Error("bad count");
    return n;
  }

  size_t remaining() const { return in_.size() - pos_; }
  // Success only when every byte has been read.
  Status end() const {
    if (pos_ != in_.size()) return Error("trailing bytes in encoding");
    return {};
  }

 private:
  Result<bool> zero_or_one(const char* message) {
    QVL_ASSIGN(uint8_t v, u8());
    if (v > 1) return Error(message);
    return v == 1;
  }

  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace qvl
