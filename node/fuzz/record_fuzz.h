// The shared property of the record-reader fuzz targets.
//
// For arbitrary text: the text reader, the generic-value reader and the
// buffered reader accept the same inputs and fail with the same message (the
// position aside); what reads is written compactly, and that text, and the
// text printed from the record's generic value by member name, both read
// back to a record that writes the same compact text. `check` then tests the
// record's own properties (hash input lengths and the like); any violation
// aborts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qvl::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

template <typename T, typename Check>
int record_roundtrip(const uint8_t* data, size_t size, Check check) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = json::from_text<T>(text);
  auto v = json::parse(text);
  if (v.ok()) {
    auto g = json::from_value<T>(*v);
    auto b = json::from_buffered<T>(*v);
    require(g.ok() == r.ok() && b.ok() == r.ok());
    if (!r.ok()) require(g.error().message == r.error().message && b.error().message == r.error().message);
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
