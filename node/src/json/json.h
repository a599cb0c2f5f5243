// The JSON facility: one strict parser, one value type, one record mechanism.
//
// Include this header to read and write records. What it offers:
//   - json::Value (value.h): an order- and duplicate-preserving JSON value
//     with exact numbers, owning its data;
//   - readers, all accepting the same inputs with the same messages:
//       from_text          JSON text (files, HTTP bodies): failures carry
//                          their kind (syntax / data) and position;
//       from_text_tracked  the same, and a data failure also names the
//                          member path it happened at ("sig: Odd number of
//                          digits at line 1 column 9000");
//       from_buffered      a Value buffered inside a peer message: a tagged
//                          union's tag may also be its index there;
//       from_value         a generic Value (tools): tags by name only;
//     each returns the whole record or a ReadError; never part of one;
//   - writers: to_text / append_text (compact, declaration order),
//     to_pretty (two-space indent), to_value (a generic Value, printed with
//     write_sorted() so that every object's members come out by name);
//   - parse / write / write_sorted for generic values.
//
// The parser is RFC 8259, strict: UTF-8 validated, unpaired surrogate
// escapes refused, at most 128 levels of nesting, nothing but white space
// after the value, no byte order mark. Numbers are kept as text and read
// exactly by the integer codecs.
//
// Example (the record declarations are in record.h):
//
//   struct Bond { uint64_t amount = 0; };
//   constexpr auto json_codec(Bond*) {
//     return json::record<Bond>("Bond", json::field("amount", &Bond::amount));
//   }
//
//   json::ReadResult<Bond> b = json::from_text<Bond>(body);
//   if (!b) {
//     // b.error().text(): "missing field `amount` at line 1 column 2" for "{}";
//     // b.error().kind tells syntax (not JSON) from data (not a Bond);
//     // returned as an Error, the kind is its code (syntax or invalid).
//     return b.error();
//   }
//   std::string text = json::to_text(*b);    // {"amount":5}
//   std::string shown = json::write_sorted(json::to_value(*b), json::Layout::pretty);
//
// Inside a function returning Result<T>, QVL_ASSIGN(Bond b, json::from_text<Bond>(body))
// works too. Record types must be default-constructible.
//
// Everything here is pure: no I/O, no threads, no clock; safe to call from
// any thread (each call uses its own reader and writer).
#pragma once

#include <string>
#include <string_view>

#include "json/codec.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace qvl::json {

namespace detail {
template <Codec C>
ReadResult<typename C::value_type> run(Reader& r, const C& codec) {
  typename C::value_type out{};
  Status s = codec.read(r, out);
  if (s.ok()) s = r.finish();
  if (!s.ok()) return r.failure(s.error());
  return out;
}
}  // namespace detail

// ------------------------------------------------------------ readers

template <Codec C>
ReadResult<typename C::value_type> from_text(std::string_view text, const C& codec) {
  Reader r(text);
  return detail::run(r, codec);
}
template <typename T>
ReadResult<T> from_text(std::string_view text) {
  return from_text(text, codec_of<T>);
}

template <Codec C>
ReadResult<typename C::value_type> from_text_tracked(std::string_view text, const C& codec) {
  Reader r(text, /*track_paths=*/true);
  return detail::run(r, codec);
}
template <typename T>
ReadResult<T> from_text_tracked(std::string_view text) {
  return from_text_tracked(text, codec_of<T>);
}

template <Codec C>
ReadResult<typename C::value_type> from_buffered(const Value& v, const C& codec) {
  Reader r(v, /*buffered=*/true);
  return detail::run(r, codec);
}
template <typename T>
ReadResult<T> from_buffered(const Value& v) {
  return from_buffered(v, codec_of<T>);
}

template <Codec C>
ReadResult<typename C::value_type> from_value(const Value& v, const C& codec) {
  Reader r(v, /*buffered=*/false);
  return detail::run(r, codec);
}
template <typename T>
ReadResult<T> from_value(const Value& v) {
  return from_value(v, codec_of<T>);
}

// Parses JSON text into a generic value.
ReadResult<Value> parse(std::string_view text);

// ------------------------------------------------------------ writers

template <Codec C>
void append_text(std::string& out, const typename C::value_type& v, const C& codec) {
  Writer w(out);
  codec.write(w, v);
}
template <typename T>
void append_text(std::string& out, const T& v) {
  append_text(out, v, codec_of<T>);
}

template <Codec C>
std::string to_text(const typename C::value_type& v, const C& codec) {
  std::string out;
  append_text(out, v, codec);
  return out;
}
template <typename T>
std::string to_text(const T& v) {
  return to_text(v, codec_of<T>);
}

template <Codec C>
std::string to_pretty(const typename C::value_type& v, const C& codec) {
  std::string out;
  Writer w(out, Layout::pretty);
  codec.write(w, v);
  return out;
}
template <typename T>
std::string to_pretty(const T& v) {
  return to_pretty(v, codec_of<T>);
}

template <Codec C>
Value to_value(const typename C::value_type& v, const C& codec) {
  Writer w;
  codec.write(w, v);
  return w.take();
}
template <typename T>
Value to_value(const T& v) {
  return to_value(v, codec_of<T>);
}

}  // namespace qvl::json
