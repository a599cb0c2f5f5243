// Records: one field list per record, from which every JSON form is made.
//
// A record declares its fields once, in declaration order, next to the
// struct, through the customization point of codec.h:
//
//   struct Bond {
//     uint64_t amount = 0;
//   };
//   constexpr auto json_codec(Bond*) {
//     return json::record<Bond>("Bond", json::field("amount", &Bond::amount));
//   }
//
//   struct Tx {
//     uint32_t version = 1;
//     std::string chain_id;
//     Bytes pubkey;
//     std::optional<Address> sponsor;
//     ...
//   };
//   constexpr auto json_codec(Tx*) {
//     using namespace json;
//     return record<Tx>("Tx",
//         field("version", &Tx::version, or_value(1u)),
//         field("chain_id", &Tx::chain_id),
//         field("pubkey", &Tx::pubkey, json::hexbytes, or_default),
//         field("sponsor", &Tx::sponsor),  // std::optional: null when absent
//         ...);
//   }
//
// A field is (name, member pointer[, codec][, presence]); the codec defaults
// to codec_of<member type>. Presence:
//   (none)             required; std::optional members: null_when_absent
//   or_value(v)        missing: v; always written
//   or_default         missing: a value-initialized member; always written
//   null_when_absent   std::optional: missing or null is absent; absent is
//                      written as null
//   null_required_in_array
//                      as null_when_absent in an object, but the array form
//                      must hold the member's place (null allowed)
//   omit_when_absent   std::optional: as above, but absent is left out
//   omit_when_empty    missing: empty; written only when not empty
//   omit_when_zero     missing: 0; written only when not 0 (also false)
//   omit_when_equal(v) missing: v; written only when not v
//
// From that list come:
//   - the object reader: members by exact name in any order; unknown
//     members skipped whatever their well-formed value; a known one given
//     twice fails with "duplicate field `{}`"; after the object closes, the
//     first missing required member in declaration order fails with
//     "missing field `{}`", the others take their default;
//   - the array-form reader: the values in declaration order; when the
//     array ends early the remaining members take their defaults, and the
//     first remaining required one fails with "invalid length {its index},
//     expected struct X with N elements"; extra elements fail with
//     "invalid length {count}, expected N elements in sequence";
//   - any other JSON value fails with "invalid type: {}, expected struct X";
//   - the writers (compact, pretty, generic value): the members in
//     declaration order, as the presence says.
//
// Tagged unions: json::tagged_union<V>(name, tag, {tags...}) is the codec of
// a std::variant of records, in JSON an object whose member `tag` (e.g.
// "type") names the alternative and whose other members are the
// alternative's, or an array of the tag then the alternative's values:
//
//   using TxKind = std::variant<Transfer, Bond, ...>;  // records
//   constexpr auto json_codec(TxKind*) {
//     return json::tagged_union<TxKind>("TxKind", "type", {"transfer", "bond", ...});
//   }
//
// The tag may stand anywhere among the members; the value is buffered whole
// (a json::Value) and the alternative then read from that buffered content.
// A tag must be one of the names ("unknown variant ..." otherwise); only when
// the reader itself reads buffered content (Reader::buffered()) may it also
// be an integer, the alternative's index ("invalid value: integer `26`,
// expected variant index 0 <= i < 26" beyond). Other values: "invalid type:
// {}, expected variant identifier". Not an object or array: "invalid type:
// {}, expected internally tagged enum TxKind". Array-form lengths name
// "struct variant TxKind::Transfer with 2 elements". The writer puts the tag
// first. Path tracking locates tag failures at `tag` (or `[0]`) inside the
// union, every other failure at the union itself.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/codec.h"

namespace qvl::json {

// ------------------------------------------------------------- presence

struct Required {};
struct OrDefault {};
template <typename V>
struct OrValue {
  V value;
};
struct NullWhenAbsent {};
struct NullRequiredInArray {};
struct OmitWhenAbsent {};
struct OmitWhenValueInitialized {};
template <typename V>
struct OmitWhenEqual {
  V value;
};

inline constexpr Required required{};
inline constexpr OrDefault or_default{};
template <typename V>
constexpr OrValue<V> or_value(V v) {
  return {v};
}
inline constexpr NullWhenAbsent null_when_absent{};
inline constexpr NullRequiredInArray null_required_in_array{};
inline constexpr OmitWhenAbsent omit_when_absent{};
inline constexpr OmitWhenValueInitialized omit_when_empty{};
inline constexpr OmitWhenValueInitialized omit_when_zero{};
template <typename V>
constexpr OmitWhenEqual<V> omit_when_equal(V v) {
  return {v};
}

template <typename P>
inline constexpr bool is_presence = false;
template <>
inline constexpr bool is_presence<Required> = true;
template <>
inline constexpr bool is_presence<OrDefault> = true;
template <typename V>
inline constexpr bool is_presence<OrValue<V>> = true;
template <>
inline constexpr bool is_presence<NullWhenAbsent> = true;
template <>
inline constexpr bool is_presence<NullRequiredInArray> = true;
template <>
inline constexpr bool is_presence<OmitWhenAbsent> = true;
template <>
inline constexpr bool is_presence<OmitWhenValueInitialized> = true;
template <typename V>
inline constexpr bool is_presence<OmitWhenEqual<V>> = true;

template <typename M>
inline constexpr bool is_optional = false;
template <typename M>
inline constexpr bool is_optional<std::optional<M>> = true;

namespace detail {

template <typename M>
constexpr auto default_presence() {
  if constexpr (is_optional<M>) {
    return NullWhenAbsent{};
  } else {
    return Required{};
  }
}

template <typename P>
inline constexpr bool is_omit_when_equal = false;
template <typename V>
inline constexpr bool is_omit_when_equal<OmitWhenEqual<V>> = true;

// Gives a missing member its default (precondition: P is not Required).
template <typename P, typename M>
void set_default(const P& p, M& m) {
  if constexpr (requires { p.value; }) {
    m = static_cast<M>(p.value);
  } else {
    m = M{};
  }
}

// Whether the writer leaves the member out.
template <typename P, typename M>
bool omitted(const P& p, const M& m) {
  if constexpr (std::is_same_v<P, OmitWhenAbsent>) {
    return !m.has_value();
  } else if constexpr (std::is_same_v<P, OmitWhenValueInitialized>) {
    if constexpr (requires { m.empty(); }) {
      return m.empty();
    } else {
      return m == M{};
    }
  } else if constexpr (is_omit_when_equal<P>) {
    return m == static_cast<M>(p.value);
  } else {
    return false;
  }
}

// "struct X" or "struct variant U::X", with " with N element(s)" when
// `elements` is set.
std::string struct_expected(std::string_view union_name, std::string_view name,
                            std::optional<size_t> elements);

}  // namespace detail

// ---------------------------------------------------------------- fields

template <typename T, typename M, typename C, typename P>
struct Field {
  static_assert(Codec<C>, "a field's codec must be a json codec");
  static_assert(std::is_same_v<typename C::value_type, M>,
                "the codec's value_type must be the member's type");
  static_assert(!std::is_same_v<P, NullWhenAbsent> || is_optional<M>,
                "null_when_absent needs a std::optional member");
  static_assert(!std::is_same_v<P, NullRequiredInArray> || is_optional<M>,
                "null_required_in_array needs a std::optional member");
  static_assert(!std::is_same_v<P, OmitWhenAbsent> || is_optional<M>,
                "omit_when_absent needs a std::optional member");
  using record_type = T;
  std::string_view name;
  M T::*member;
  C codec;
  P presence;
};

template <typename T, typename M>
constexpr auto field(std::string_view name, M T::*member) {
  auto p = detail::default_presence<M>();
  return Field<T, M, std::remove_const_t<decltype(codec_of<M>)>, decltype(p)>{name, member, codec_of<M>, p};
}

// The third argument is a presence or a codec.
template <typename T, typename M, typename X>
constexpr auto field(std::string_view name, M T::*member, X x) {
  if constexpr (is_presence<X>) {
    return Field<T, M, std::remove_const_t<decltype(codec_of<M>)>, X>{name, member, codec_of<M>, x};
  } else {
    auto p = detail::default_presence<M>();
    return Field<T, M, X, decltype(p)>{name, member, x, p};
  }
}

template <typename T, typename M, typename C, typename P>
constexpr auto field(std::string_view name, M T::*member, C codec, P presence) {
  static_assert(is_presence<P>, "the fourth argument of field() is a presence");
  return Field<T, M, C, P>{name, member, codec, presence};
}

// --------------------------------------------------------------- records

template <typename T, typename... F>
struct RecordCodec {
  static_assert((std::is_same_v<typename F::record_type, T> && ...),
                "every field must be a member of the record");
  static_assert(sizeof...(F) <= 64, "a record has at most 64 fields");
  using value_type = T;
  static constexpr size_t N = sizeof...(F);

  std::string_view name;
  Pack<F...> fields;

  Status read(Reader& r, T& out) const { return read_as(r, out, {}); }

  // `union_name` set: read as an alternative of that tagged union, whose
  // messages say "struct variant U::X".
  Status read_as(Reader& r, T& out, std::string_view union_name) const {
    auto k = r.peek();
    if (k == Kind::object) return read_object(r, out);
    if (k == Kind::array) return read_array(r, out, union_name);
    return r.invalid_type(detail::struct_expected(union_name, name, std::nullopt));
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The members alone, for a union that writes its tag first.
  void write_members(Writer& w, const T& v) const { write_fields(w, v, std::index_sequence_for<F...>{}); }

  // The rest of an object whose reading has begun (its opening and perhaps
  // some members consumed): the members left, then the defaults of those
  // missing. A member named `refused` fails, with a message of no use to
  // anyone (see TaggedUnionCodec::read_tag_first).
  Status read_rest_of_object(Reader& r, T& out, std::string_view refused) const {
    return read_members(r, out, refused);
  }

 private:
  template <size_t... I>
  void write_fields([[maybe_unused]] Writer& w, [[maybe_unused]] const T& v,
                    std::index_sequence<I...>) const {
    (write_field(w, json::get<I>(fields), v), ...);
  }

  template <typename Fd>
  static void write_field(Writer& w, const Fd& f, const T& v) {
    const auto& m = v.*f.member;
    if (detail::omitted(f.presence, m)) return;
    w.key(f.name);
    f.codec.write(w, m);
  }

  template <size_t I>
  Status read_member(Reader& r, T& out, uint64_t& seen) const {
    const auto& f = json::get<I>(fields);
    if (seen & (uint64_t{1} << I)) return duplicate_field(f.name);
    seen |= uint64_t{1} << I;
    r.push_name(f.name);
    QVL_TRY(f.codec.read(r, out.*f.member));
    r.pop_path();
    return {};
  }

  // Finds the field named `name` and reads its value; `matched` false when
  // no field has that name.
  //
  // The fold is a loop over the fields that stops at the first match: for
  // each I in order, `||` evaluates "the name is field I's ? (read it into
  // s, then true) : false", and stops once one is true. With no fields the
  // fold is `false` and the parameters go unused.
  template <size_t... I>
  Status dispatch([[maybe_unused]] Reader& r, [[maybe_unused]] T& out, [[maybe_unused]] uint64_t& seen,
                  [[maybe_unused]] std::string_view member, bool& matched, std::index_sequence<I...>) const {
    Status s;
    matched =
        ((member == json::get<I>(fields).name ? (s = read_member<I>(r, out, seen), true) : false) || ...);
    return s;
  }

  // The fold runs finish_member for each field in order and stops (`&&`) at
  // the first that returns false, the first missing required member.
  template <size_t... I>
  Status finish_object([[maybe_unused]] T& out, [[maybe_unused]] uint64_t seen,
                       std::index_sequence<I...>) const {
    Status s;
    (void)((finish_member<I>(out, seen, s)) && ...);
    return s;
  }

  // Gives a missing member its default; false (with `s` set) for the first
  // missing required one.
  template <size_t I>
  bool finish_member(T& out, uint64_t seen, Status& s) const {
    const auto& f = json::get<I>(fields);
    if (seen & (uint64_t{1} << I)) return true;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.presence)>, Required>) {
      s = missing_field(f.name);
      return false;
    } else {
      detail::set_default(f.presence, out.*f.member);
      return true;
    }
  }

  Status read_object(Reader& r, T& out) const {
    QVL_TRY(r.begin_object(""));
    return read_members(r, out, {});
  }

  Status read_members(Reader& r, T& out, std::string_view refused) const {
    uint64_t seen = 0;
    for (;;) {
      bool more;
      std::string_view member;
      QVL_TRY(r.next_member(more, member));
      if (!more) break;
      if (!refused.empty() && member == refused) return Error("a refused member");
      bool matched = false;
      Status s = dispatch(r, out, seen, member, matched, std::index_sequence_for<F...>{});
      if (!matched) {
        QVL_TRY(r.skip());
      } else if (!s.ok()) {
        return s;
      }
    }
    return finish_object(out, seen, std::index_sequence_for<F...>{});
  }

  template <size_t I>
  Status read_elements(Reader& r, T& out, std::string_view union_name) const {
    if constexpr (I == N) {
      return end_of_sequence(r, N);
    } else {
      const auto& f = json::get<I>(fields);
      bool more;
      QVL_TRY(r.next_element(more));
      if (!more) return defaults_from<I>(out, union_name);
      r.push_index(I);
      QVL_TRY(f.codec.read(r, out.*f.member));
      r.pop_path();
      return read_elements<I + 1>(r, out, union_name);
    }
  }

  // The array ended before member I: defaults for the rest, or the invalid
  // length of the first required one (null_required_in_array counts as
  // required here).
  template <size_t I>
  Status defaults_from(T& out, std::string_view union_name) const {
    if constexpr (I < N) {
      const auto& f = json::get<I>(fields);
      using P = std::remove_cvref_t<decltype(f.presence)>;
      if constexpr (std::is_same_v<P, Required> || std::is_same_v<P, NullRequiredInArray>) {
        return invalid_length(I, detail::struct_expected(union_name, name, N));
      } else {
        detail::set_default(f.presence, out.*f.member);
        return defaults_from<I + 1>(out, union_name);
      }
    } else {
      return {};
    }
  }

  Status read_array(Reader& r, T& out, std::string_view union_name) const {
    QVL_TRY(r.begin_array(""));
    return read_elements<0>(r, out, union_name);
  }
};

template <typename T, typename... F>
constexpr RecordCodec<T, F...> record(std::string_view name, F... fields) {
  return {name, {{fields}...}};
}

// --------------------------------------------------------- tagged unions

namespace detail {
// The alternative index named by a union tag value (see above).
Status union_index(const Value& tag, bool buffered, const std::string_view* tags, size_t count,
                   size_t& index);
std::string union_expected(std::string_view name);
}  // namespace detail

template <typename V>
struct TaggedUnionCodec {
  using value_type = V;
  static constexpr size_t N = std::variant_size_v<V>;

  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> tags;

  Status read(Reader& r, V& out) const {
    auto k = r.peek();
    if (k != Kind::object && k != Kind::array) return r.invalid_type(detail::union_expected(name));
    const Value* v = nullptr;
    Value storage;
    QVL_TRY(r.take_value(v, storage));
    size_t index = 0;
    if (v->is_object()) {
      const Value* t = nullptr;
      for (const auto& m : v->as_object()) {
        if (m.name != tag) continue;
        if (t) return duplicate_field(tag);
        t = &m.value;
      }
      if (!t) return missing_field(tag);
      if (Status s = detail::union_index(*t, r.buffered(), tags.data(), N, index); !s.ok()) {
        r.push_name(tag);
        return s;
      }
      Reader sub(*v, true);
      return read_alternative(sub, index, out, std::make_index_sequence<N>{});
    }
    const auto& a = v->as_array();
    if (a.empty()) return missing_field(tag);
    if (Status s = detail::union_index(a[0], r.buffered(), tags.data(), N, index); !s.ok()) {
      r.push_index(0);
      return s;
    }
    Reader sub = Reader::elements_of(*v, 1, true);
    return read_alternative(sub, index, out, std::make_index_sequence<N>{});
  }

  // The object form with the tag as its first member, as write() puts it,
  // read straight from `r`: nothing is buffered, and members no alternative
  // knows are skipped without being built. It succeeds on exactly the
  // inputs of that form on which read() succeeds, with the same value.
  // Its failures (any other form included) say only that this path did not
  // take the input; their messages are not read()'s: the caller reads the
  // input again with read() for the verdict and its message.
  Status read_tag_first(Reader& r, V& out) const {
    if (r.peek() != Kind::object) return Error("not an object");
    QVL_TRY(r.begin_object(""));
    bool more = false;
    std::string_view member;
    QVL_TRY(r.next_member(more, member));
    if (!more || member != tag) return Error("the tag is not the first member");
    if (r.peek() != Kind::string) return Error("the tag is not a string");
    std::string_view given;
    QVL_TRY(r.read_string(given, ""));
    size_t index = N;
    for (size_t i = 0; i < N; ++i) {
      if (tags[i] == given) {
        index = i;
        break;
      }
    }
    if (index == N) return Error("an unknown tag");
    return read_rest(r, index, out, std::make_index_sequence<N>{});
  }

  void write(Writer& w, const V& v) const {
    w.begin_object();
    w.key(tag);
    w.string(tags[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          codec_of<A>.write_members(w, alt);
        },
        v);
    w.end_object();
  }

 private:
  template <size_t I>
  Status read_one(Reader& sub, V& out) const {
    using A = std::variant_alternative_t<I, V>;
    return codec_of<A>.read_as(sub, out.template emplace<I>(), name);
  }
  // Reads alternative `index`: the fold tries each I in order and stops
  // (`||`) at the one equal to `index`, which it reads into s; a runtime
  // index chooses among alternatives known only as template arguments.
  template <size_t... I>
  Status read_alternative(Reader& sub, size_t index, V& out, std::index_sequence<I...>) const {
    Status s;
    (void)((index == I ? (s = read_one<I>(sub, out), true) : false) || ...);
    return s;
  }
  // The same for the members after a leading tag; a second tag member fails
  // (read() refuses it as a duplicate).
  template <size_t I>
  Status read_rest_one(Reader& r, V& out) const {
    using A = std::variant_alternative_t<I, V>;
    return codec_of<A>.read_rest_of_object(r, out.template emplace<I>(), tag);
  }
  template <size_t... I>
  Status read_rest(Reader& r, size_t index, V& out, std::index_sequence<I...>) const {
    Status s;
    (void)((index == I ? (s = read_rest_one<I>(r, out), true) : false) || ...);
    return s;
  }
};

template <typename V, size_t K>
constexpr TaggedUnionCodec<V> tagged_union(std::string_view name, std::string_view tag,
                                           const std::string_view (&tags)[K]) {
  static_assert(K == std::variant_size_v<V>, "one tag per alternative, in index order");
  TaggedUnionCodec<V> c{name, tag, {}};
  for (size_t i = 0; i < K; ++i) c.tags[i] = tags[i];
  return c;
}

}  // namespace qvl::json
