// Reading the store's own files back: a file that does not parse as its
// record is stored data that fails its own checks, so its failure carries
// ErrorCode::corrupt (the message is the JSON reader's, unchanged).
#pragma once

#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace qvl::store {

template <typename T>
Result<T> parse_stored(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r.ok()) return Error(r.error().text(), ErrorCode::corrupt);
  return std::move(r).value();
}

}  // namespace qvl::store
