// What a key type and a value type give an authenticated map.
//
// KeyTraits<K>: `bytes(k)`, the canonical key bytes hashed into the key path
// (33 raw bytes for an Address, 8 bytes big-endian for a u64 id, the UTF-8
// bytes of a text, the bytes themselves for raw byte keys), and `debug(k)`,
// the key as the fault "no entry for {}" names it.
//
// TreeValue<V>: `leaf_bytes(v)`, the value's canonical bytes (their SHA3-256
// is the leaf's value hash), and `tracked_amount(v)`, the coin units the
// value counts for in its map's running total. A record type offers them as
// members `Bytes leaf_bytes() const` and, when it holds coins,
// `u128 tracked_amount() const` (0 when absent). The plain value types of
// the ledger are given here: a u64 balance (8 bytes big-endian, counting
// itself), an Address (its 33 bytes, counting 0) and the Unit of a set (no
// bytes, counting 0). A record whose leaf bytes hold the root of a nested
// map flushes that map inside leaf_bytes.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>

#include "crypto/address.h"
#include "util/bytes.h"
#include "util/hex.h"
#include "util/u128.h"

namespace qvl {

// The value of a set's entries.
struct Unit {
  auto operator<=>(const Unit&) const = default;
};

template <typename K>
struct KeyTraits;

template <>
struct KeyTraits<Address> {
  static ByteView bytes(const Address& a) { return a.bytes; }
  static std::string debug(const Address& a) { return hex::encode(a.bytes); }
};

template <>
struct KeyTraits<uint64_t> {
  static std::array<uint8_t, 8> bytes(uint64_t v) {
    std::array<uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
  }
  static std::string debug(uint64_t v) { return std::to_string(v); }
};

template <>
struct KeyTraits<std::string> {
  static ByteView bytes(const std::string& s) { return as_bytes(s); }
  static std::string debug(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
};

// Raw byte keys, ordered as unsigned bytes (tests, tools).
template <>
struct KeyTraits<Bytes> {
  static ByteView bytes(const Bytes& b) { return b; }
  static std::string debug(const Bytes& b) { return hex::encode(b); }
};

template <typename V>
concept HasLeafBytes = requires(const V& v) {
  { v.leaf_bytes() } -> std::convertible_to<Bytes>;
};

template <typename V>
struct TreeValue {
  static_assert(HasLeafBytes<V>,
                "a map value needs `Bytes leaf_bytes() const` or a TreeValue specialisation");
  static Bytes leaf_bytes(const V& v) { return v.leaf_bytes(); }
  static u128 tracked_amount(const V& v) {
    if constexpr (requires {
                    { v.tracked_amount() } -> std::convertible_to<u128>;
                  })
      return v.tracked_amount();
    else
      return 0;
  }
};

template <>
struct TreeValue<uint64_t> {
  static Bytes leaf_bytes(uint64_t v) {
    auto b = KeyTraits<uint64_t>::bytes(v);
    return Bytes(b.begin(), b.end());
  }
  static u128 tracked_amount(uint64_t v) { return v; }
};

template <>
struct TreeValue<Address> {
  static Bytes leaf_bytes(const Address& a) { return Bytes(a.bytes.begin(), a.bytes.end()); }
  static u128 tracked_amount(const Address&) { return 0; }
};

template <>
struct TreeValue<Unit> {
  static Bytes leaf_bytes(Unit) { return {}; }
  static u128 tracked_amount(Unit) { return 0; }
};

// Raw leaf bytes (tests, tools): the bytes themselves, counting 0.
template <>
struct TreeValue<Bytes> {
  static Bytes leaf_bytes(const Bytes& b) { return b; }
  static u128 tracked_amount(const Bytes&) { return 0; }
};

}  // namespace qvl
