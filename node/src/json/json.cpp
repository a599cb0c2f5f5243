/*
 * Turns names, decimal keys and tags into indexes or numbers for the record codecs, and builds the
 * wording their errors use. Input is pulled from a Reader or taken from a Value already read. A
 * failure comes back as a Status that names what was found and what was expected.
 */
#include "json/json.h"

#include <fmt/format.h>

namespace qvl::json {

ReadResult<Value> parse(std::string_view text) { return from_text<Value>(text); }

std::string tuple_expected(size_t n) { return fmt::format("a tuple of size {}", n); }

Status read_decimal_key(std::string_view name, u128 max, std::string_view expected, u128& out) {
  // One text per number: `0` and `10` pass, while an empty name, `007`, `+7` and `1e3` do not, so
  // two different keys cannot mean the same number.
  bool strict = !name.empty() && (name.size() == 1 || name[0] != '0') &&
                name.find_first_not_of("0123456789") == std::string_view::npos;
  std::optional<u128> v = strict ? parse_u128(name) : std::nullopt;
  if (!v || *v > max)
    return invalid_value(describe_string(name), fmt::format("{} as decimal text", expected));
  out = *v;
  return {};
}

// Counterpart of read_decimal_key: JSON member names are strings, so the number goes out as text.
void write_decimal_key(Writer& w, u128 v) { w.key(to_string_u128(v)); }

// Accepts `"Name"` or `{"Name":null}`. `index` is set as soon as the name matches, so it may have
// changed even when a later step fails.
Status read_variant_name(Reader& r, const std::string_view* names, size_t count, size_t& index) {
  auto pick = [&](std::string_view s) -> Status {
    for (size_t i = 0; i < count; ++i) {
      if (names[i] == s) {
        index = i;
        return {};
      }
    }
    return unknown_variant(s, names, count);
  };
  auto k = r.peek();
  if (k == Kind::string) {
    std::string_view s;
    QVL_TRY(r.read_string(s, "variant identifier"));
    return pick(s);
  }
  if (k != Kind::object) return r.invalid_type("variant identifier");
  QVL_TRY(r.begin_object(""));
  bool more;
  std::string_view name;
  QVL_TRY(r.next_member(more, name));
  if (!more) return invalid_value("map", "map with a single key");
  // The name is matched before the next read, which may overwrite the buffer it points into.
  QVL_TRY(pick(name));
  if (!r.read_null()) return r.invalid_type("unit variant");
  // Asking for another member also consumes the closing brace.
  QVL_TRY(r.next_member(more, name));
  if (more) return invalid_value("map", "map with a single key");
  return {};
}

namespace detail {

std::string struct_expected(std::string_view union_name, std::string_view name,
                            std::optional<size_t> elements) {
  std::string out = union_name.empty() ? fmt::format("struct {}", name)
                                       : fmt::format("struct variant {}::{}", union_name, name);
  if (elements) out += fmt::format(" with {} element{}", *elements, *elements == 1 ? "" : "s");
  return out;
}

std::string union_expected(std::string_view name) { return fmt::format("internally tagged enum {}", name); }

Status union_index(const Value& tag, bool buffered, const std::string_view* tags, size_t count,
                   size_t& index) {
  if (tag.is_string()) {
    for (size_t i = 0; i < count; ++i) {
      if (tags[i] == tag.as_string()) {
        index = i;
        return {};
      }
    }
    return unknown_variant(tag.as_string(), tags, count);
  }
  if (buffered && tag.is_number()) {
    std::string_view t = tag.number_text();
    // With three variants `1` selects index 1 and `7` is an invalid value; `-1` and `1.0` fall
    // through to the type error.
    if (t[0] != '-' && t.find_first_of(".eE") == std::string_view::npos) {
      std::optional<u128> v = parse_u128(t);
      if (v && *v < count) {
        index = static_cast<size_t>(*v);
        return {};
      }
      return invalid_value(describe_number(t), fmt::format("variant index 0 <= i < {}", count));
    }
  }
  return invalid_type(describe(tag), "variant identifier");
}

}  // namespace detail
}  // namespace qvl::json
