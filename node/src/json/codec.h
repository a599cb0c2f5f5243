// Codecs: how one C++ type is read from and written to JSON.
//
// A codec is a small constant object `c` of a class with
//
//   using value_type = T;
//   Status read(json::Reader& r, T& out) const;  // exactly one JSON value
//   void write(json::Writer& w, const T& v) const;
//
// and, for types that may key a map (a JSON object's member names),
//
//   Status read_key(std::string_view name, T& out) const;
//   void write_key(json::Writer& w, const T& v) const;  // calls w.key(...)
//
// `read` is given a fresh or reused `out` and must set all of it; on failure
// the caller throws the whole record away, so `out` may be left half-set.
//
// The default codec of a type is `json::codec_of<T>`:
//   - built in: bool, u8 ("u8"), u16, u32, u64, u128, i64 (exact JSON
//     integers: no fraction, no exponent), std::string, json::Value (any value),
//     std::optional<T> (null when absent), std::vector<T> (array in order),
//     std::set<T> (array, ascending; duplicates merged on input),
//     std::map<K, V> (object; keys by K's key codec: std::string as itself,
//     u64 as strict decimal text, see read_decimal_key), ascending key order; a
//     name given twice keeps its later value), std::pair / std::tuple (an
//     array of exactly N: "a tuple of size N"; json::positional gives a
//     struct the same form);
//   - for a type of another module: whatever the function `json_codec(T*)`,
//     found by argument-dependent lookup in T's own namespace, returns. This
//     is the one customization point: a record returns json::record(...)
//     (record.h), an enum json::enumeration<E>(...), a union of records
//     json::tagged_union<V>(...) (record.h), any other type its own codec:
//
//       namespace qvl {
//       struct AddressCodec {
//         using value_type = Address;
//         Status read(json::Reader& r, Address& out) const;
//         void write(json::Writer& w, const Address& a) const;
//         Status read_key(std::string_view name, Address& out) const;
//         void write_key(json::Writer& w, const Address& a) const;
//       };
//       constexpr AddressCodec json_codec(Address*) { return {}; }
//       }  // namespace qvl
//
//     json_codec must be constexpr (codec_of<T> is a compile-time constant).
//
// A codec other than the default is named on a record's field, and the
// combinators optional_of, list_of, set_of, map_of build codecs of containers
// from element codecs: `inline constexpr auto opt_hex32 = json::optional_of(hex32);`.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"
#include "util/u128.h"

namespace qvl::json {

template <typename C>
concept Codec = requires(const C& c, Reader& r, Writer& w, typename C::value_type& v) {
  { c.read(r, v) } -> std::same_as<Status>;
  c.write(w, std::as_const(v));
};

template <typename C>
concept KeyCodec = Codec<C> &&
    requires(const C& c, std::string_view s, Writer& w, typename C::value_type& v) {
  { c.read_key(s, v) } -> std::same_as<Status>;
  c.write_key(w, std::as_const(v));
};

// The default codec of T (see above). Specializations for built-in types
// follow; the primary template asks T's namespace.
template <typename T>
struct DefaultCodec {
  static constexpr auto get() { return json_codec(static_cast<T*>(nullptr)); }
};

template <typename T>
inline constexpr auto codec_of = DefaultCodec<T>::get();

// A fixed list of values of the given types, indexed at compile time: what
// the record, tuple and positional codecs keep their parts in. An aggregate
// of one base per element, so that a codec built in a constexpr function
// costs the compiler a brace-initialisation, not std::tuple's constructor
// constraints, which every unit including a record's header would otherwise
// check again for each of the many codecs its headers declare.
namespace detail {
template <size_t I, typename T>
struct PackLeaf {
  T value;
};
template <typename Seq, typename... T>
struct PackOf;
template <size_t... I, typename... T>
struct PackOf<std::index_sequence<I...>, T...> : PackLeaf<I, T>... {};
}  // namespace detail

template <typename... T>
using Pack = detail::PackOf<std::index_sequence_for<T...>, T...>;

// Element I of a Pack (the leaf's type deduced from its base).
template <size_t I, typename T>
constexpr const T& get(const detail::PackLeaf<I, T>& leaf) {
  return leaf.value;
}

// ---------------------------------------------------------------- scalars

struct BoolCodec {
  using value_type = bool;
  Status read(Reader& r, bool& out) const { return r.read_bool(out, "a boolean"); }
  void write(Writer& w, bool v) const { w.boolean(v); }
};

// Strict decimal text of a u64 map key: digits only, no sign, no leading
// zero except "0" itself, so that each id has exactly one spelling.
Status read_decimal_key(std::string_view name, u128 max, std::string_view expected, u128& out);
void write_decimal_key(Writer& w, u128 v);

template <typename U>
struct UintCodec {
  static_assert(std::is_same_v<U, uint8_t> || std::is_same_v<U, uint16_t> || std::is_same_v<U, uint32_t> ||
                std::is_same_v<U, uint64_t> || std::is_same_v<U, u128>);
  using value_type = U;
  static constexpr std::string_view expected = sizeof(U) == 1   ? "u8"
                                               : sizeof(U) == 2 ? "u16"
                                               : sizeof(U) == 4 ? "u32"
                                               : sizeof(U) == 8 ? "u64"
                                                                : "u128";
  Status read(Reader& r, U& out) const {
    u128 v;
    QVL_TRY(r.read_uint(v, static_cast<U>(~U{0}), expected));
    out = static_cast<U>(v);
    return {};
  }
  void write(Writer& w, U v) const {
    if constexpr (sizeof(U) == 16) {
      w.u128(v);
    } else {
      w.u64(v);
    }
  }
  Status read_key(std::string_view name, U& out) const {
    u128 v;
    QVL_TRY(read_decimal_key(name, static_cast<U>(~U{0}), expected, v));
    out = static_cast<U>(v);
    return {};
  }
  void write_key(Writer& w, U v) const { write_decimal_key(w, v); }
};

struct Int64Codec {
  using value_type = int64_t;
  Status read(Reader& r, int64_t& out) const { return r.read_int(out, "i64"); }
  void write(Writer& w, int64_t v) const { w.i64(v); }
};

struct StringCodec {
  using value_type = std::string;
  Status read(Reader& r, std::string& out) const {
    std::string_view s;
    QVL_TRY(r.read_string(s, "a string"));
    out.assign(s);
    return {};
  }
  void write(Writer& w, const std::string& v) const { w.string(v); }
  Status read_key(std::string_view name, std::string& out) const {
    out.assign(name);
    return {};
  }
  void write_key(Writer& w, const std::string& v) const { w.key(v); }
};

// Any JSON value, kept as it is.
struct ValueCodec {
  using value_type = Value;
  Status read(Reader& r, Value& out) const { return r.read_value(out); }
  void write(Writer& w, const Value& v) const { w.value(v); }
};

// ------------------------------------------------------------- containers

// null when absent.
template <Codec C>
struct OptionalCodec {
  using value_type = std::optional<typename C::value_type>;
  C inner;
  Status read(Reader& r, value_type& out) const {
    if (r.read_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return inner.read(r, *out);
  }
  void write(Writer& w, const value_type& v) const {
    if (v) {
      inner.write(w, *v);
    } else {
      w.null();
    }
  }
};

// Reads "a sequence" into the container `out`, emptied first: `read_one()`
// reads each element, with its index on the path while it runs.
template <typename Out, typename ReadOne>
Status read_sequence(Reader& r, Out& out, ReadOne read_one) {
  QVL_TRY(r.begin_array("a sequence"));
  out.clear();
  for (size_t i = 0;; ++i) {
    bool more;
    QVL_TRY(r.next_element(more));
    if (!more) return {};
    r.push_index(i);
    QVL_TRY(read_one());
    r.pop_path();
  }
}

// The end of an array read as exactly `n` elements: ok at its end, else the
// surplus is skipped to count the whole length for the failure.
inline Status end_of_sequence(Reader& r, size_t n) {
  bool more;
  QVL_TRY(r.next_element(more));
  if (!more) return {};
  size_t length = n;
  do {
    QVL_TRY(r.skip());
    ++length;
    QVL_TRY(r.next_element(more));
  } while (more);
  return invalid_length(length, elements_in_sequence(n));
}

template <Codec C>
struct ListCodec {
  using value_type = std::vector<typename C::value_type>;
  C inner;
  Status read(Reader& r, value_type& out) const {
    return read_sequence(r, out, [&] { return inner.read(r, out.emplace_back()); });
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_array();
    for (const auto& e : v) inner.write(w, e);
    w.end_array();
  }
};

template <Codec C>
struct SetCodec {
  using value_type = std::set<typename C::value_type>;
  C inner;
  Status read(Reader& r, value_type& out) const {
    return read_sequence(r, out, [&]() -> Status {
      typename C::value_type e{};
      QVL_TRY(inner.read(r, e));
      out.insert(std::move(e));
      return {};
    });
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_array();
    for (const auto& e : v) inner.write(w, e);
    w.end_array();
  }
};

template <KeyCodec K, Codec V>
struct MapCodec {
  using value_type = std::map<typename K::value_type, typename V::value_type>;
  K key;
  V value;
  Status read(Reader& r, value_type& out) const {
    QVL_TRY(r.begin_object("a map"));
    out.clear();
    for (;;) {
      bool more;
      std::string_view name;
      QVL_TRY(r.next_member(more, name));
      if (!more) return {};
      typename K::value_type k{};
      QVL_TRY(key.read_key(name, k));
      r.push_name(name);
      typename V::value_type v{};
      QVL_TRY(value.read(r, v));
      r.pop_path();
      out.insert_or_assign(std::move(k), std::move(v));
    }
  }
  void write(Writer& w, const value_type& m) const {
    w.begin_object();
    for (const auto& [k, v] : m) {
      key.write_key(w, k);
      value.write(w, v);
    }
    w.end_object();
  }
};

// "a tuple of size N": an array of exactly N elements.
std::string tuple_expected(size_t n);

template <typename Tuple, Codec... C>
struct TupleCodec {
  using value_type = Tuple;
  static constexpr size_t N = sizeof...(C);
  Pack<C...> inner;

  Status read(Reader& r, Tuple& out) const {
    if (r.peek() != Kind::array) return r.invalid_type(tuple_expected(N));
    QVL_TRY(r.begin_array(""));
    return read_from<0>(r, out);
  }
  void write(Writer& w, const Tuple& v) const {
    w.begin_array();
    write_from<0>(w, v);
    w.end_array();
  }

 private:
  template <size_t I>
  Status read_from(Reader& r, Tuple& out) const {
    if constexpr (I == N) {
      return end_of_sequence(r, N);
    } else {
      bool more;
      QVL_TRY(r.next_element(more));
      if (!more) return invalid_length(I, tuple_expected(N));
      r.push_index(I);
      QVL_TRY(json::get<I>(inner).read(r, std::get<I>(out)));
      r.pop_path();
      return read_from<I + 1>(r, out);
    }
  }
  template <size_t I>
  void write_from(Writer& w, const Tuple& v) const {
    if constexpr (I < N) {
      json::get<I>(inner).write(w, std::get<I>(v));
      write_from<I + 1>(w, v);
    }
  }
};

template <Codec C>
constexpr OptionalCodec<C> optional_of(C c) {
  return {c};
}
template <Codec C>
constexpr ListCodec<C> list_of(C c) {
  return {c};
}
template <Codec C>
constexpr SetCodec<C> set_of(C c) {
  return {c};
}
template <KeyCodec K, Codec V>
constexpr MapCodec<K, V> map_of(K k, V v) {
  return {k, v};
}
template <Codec... C>
constexpr auto tuple_of(C... c) {
  return TupleCodec<std::tuple<typename C::value_type...>, C...>{{{c}...}};
}

// A struct read and written as a tuple of some of its members, in the order
// given: the array form of a small value whose members have names in code.
// Reading fills the members only once the whole array has been read.
//
//   constexpr auto json_codec(Punished*) {
//     return json::positional(&Punished::validator, &Punished::height, ...);
//   }
template <typename T, typename... M>
struct PositionalCodec {
  using value_type = T;
  using Values = std::tuple<M...>;
  Pack<M T::*...> members;

  Status read(Reader& r, T& out) const {
    Values values;
    QVL_TRY(inner().read(r, values));
    assign(out, values, std::index_sequence_for<M...>{});
    return {};
  }
  void write(Writer& w, const T& v) const { inner().write(w, values_of(v, std::index_sequence_for<M...>{})); }

 private:
  static constexpr auto inner() { return tuple_of(codec_of<M>...); }
  template <size_t... I>
  void assign(T& out, Values& values, std::index_sequence<I...>) const {
    ((out.*json::get<I>(members) = std::move(std::get<I>(values))), ...);
  }
  template <size_t... I>
  Values values_of(const T& v, std::index_sequence<I...>) const {
    return Values{v.*json::get<I>(members)...};
  }
};

template <typename T, typename... M>
constexpr PositionalCodec<T, M...> positional(M T::*... members) {
  return {{{members}...}};
}

// ------------------------------------------------------------------ enums

// An enum whose values are 0 .. N-1, in JSON the name of its value (`names`
// indexed by the value). Read from the name, or from an object with exactly
// one member named by it whose value is null ({"ml-dsa44": null}); anything
// else fails with the expectation "variant identifier", an unlisted name as
// an unknown variant.
Status read_variant_name(Reader& r, const std::string_view* names, size_t count, size_t& index);

template <typename E, size_t N>
struct EnumCodec {
  static_assert(std::is_enum_v<E>);
  using value_type = E;
  std::array<std::string_view, N> names;

  Status read(Reader& r, E& out) const {
    size_t i;
    QVL_TRY(read_variant_name(r, names.data(), N, i));
    out = static_cast<E>(i);
    return {};
  }
  void write(Writer& w, E v) const { w.string(names[static_cast<size_t>(v)]); }
};

// json::enumeration<Alg>({"ml-dsa44", "ml-dsa65", "slh-dsa-sha2-128s"})
template <typename E, size_t N>
constexpr EnumCodec<E, N> enumeration(const std::string_view (&names)[N]) {
  EnumCodec<E, N> c{};
  for (size_t i = 0; i < N; ++i) c.names[i] = names[i];
  return c;
}

// ------------------------------------------------------- default codecs

template <>
struct DefaultCodec<bool> {
  static constexpr BoolCodec get() { return {}; }
};
template <>
struct DefaultCodec<uint8_t> {
  static constexpr UintCodec<uint8_t> get() { return {}; }
};
template <>
struct DefaultCodec<uint16_t> {
  static constexpr UintCodec<uint16_t> get() { return {}; }
};
template <>
struct DefaultCodec<uint32_t> {
  static constexpr UintCodec<uint32_t> get() { return {}; }
};
template <>
struct DefaultCodec<uint64_t> {
  static constexpr UintCodec<uint64_t> get() { return {}; }
};
template <>
struct DefaultCodec<u128> {
  static constexpr UintCodec<u128> get() { return {}; }
};
template <>
struct DefaultCodec<int64_t> {
  static constexpr Int64Codec get() { return {}; }
};
template <>
struct DefaultCodec<std::string> {
  static constexpr StringCodec get() { return {}; }
};
template <>
struct DefaultCodec<Value> {
  static constexpr ValueCodec get() { return {}; }
};

template <typename T>
struct DefaultCodec<std::optional<T>> {
  static constexpr auto get() { return optional_of(codec_of<T>); }
};
template <typename T>
struct DefaultCodec<std::vector<T>> {
  static constexpr auto get() { return list_of(codec_of<T>); }
};
template <typename T>
struct DefaultCodec<std::set<T>> {
  static constexpr auto get() { return set_of(codec_of<T>); }
};
template <typename K, typename V>
struct DefaultCodec<std::map<K, V>> {
  static constexpr auto get() { return map_of(codec_of<K>, codec_of<V>); }
};
template <typename... T>
struct DefaultCodec<std::tuple<T...>> {
  static constexpr auto get() { return tuple_of(codec_of<T>...); }
};
template <typename A, typename B>
struct DefaultCodec<std::pair<A, B>> {
  static constexpr auto get() {
    return TupleCodec<std::pair<A, B>, decltype(codec_of<A>), decltype(codec_of<B>)>{
        {{codec_of<A>}, {codec_of<B>}}};
  }
};

}  // namespace qvl::json
