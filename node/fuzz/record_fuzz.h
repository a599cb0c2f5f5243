// The shared property of the record-reader fuzz targets.
//
// For arbitrary text: the text reader and the generic-value reader accept
// the same inputs and fail with the same message (the position aside), and
// so does the buffered reader, with one designed difference: only buffered
// content (a peer message) may give a tagged union's tag as its index. Where
// the other readers refuse a non-negative integer tag ("invalid type:
// integer `N`, expected variant identifier"), the buffered reader may take
// it and go on, so its result is not compared there. What reads is written
// compactly, and that text, and the text printed from the record's generic
// value by member name, both read back to a record that writes the same
// compact text. `check` then tests the record's own properties (hash input
// lengths and the like); any violation aborts.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qvl::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

// Whether a failure message is the refusal of an integer tag (at least one
// digit, no sign: what buffered content would read as an index).
inline bool refused_index_tag(std::string_view message) {
  constexpr std::string_view head = "invalid type: integer `";
  constexpr std::string_view tail = "`, expected variant identifier";
  if (!message.starts_with(head) || !message.ends_with(tail) || message.size() == head.size() + tail.size())
    return false;
  return std::isdigit(static_cast<unsigned char>(message[head.size()])) != 0;
}

template <typename T, typename Check>
int record_roundtrip(const uint8_t* data, size_t size, Check check) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = json::from_text<T>(text);
  auto v = json::parse(text);
  if (v.ok()) {
    auto g = json::from_value<T>(*v);
    require(g.ok() == r.ok());
    if (!r.ok()) require(g.error().message == r.error().message);
    if (r.ok() || !refused_index_tag(r.error().message)) {
      auto b = json::from_buffered<T>(*v);
      require(b.ok() == r.ok());
      if (!r.ok()) require(b.error().message == r.error().message);
    }
  } else {
    require(!r.ok());
  }
  if (!r.ok()) return 0;
  const std::string out = json::to_text(*r);
  auto back = json::from_text<T>(out);
  require(back.ok() && json::to_text(*back) == out);
  auto sorted = json::from_text<T>(json::write_sorted(json::to_value(*r)));
  require(sorted.ok() && json::to_text(*sorted) == out);
  check(*r);
  return 0;
}

}  // namespace qvl::fuzz
