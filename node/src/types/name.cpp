#include "types/name.h"

#include <algorithm>

#include "util/text.h"

namespace qvl::types {

Status validate_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 20) return Error("a name has 3 to 20 characters");
  const bool plain = std::all_of(name.begin(), name.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  if (!plain) return Error("a name uses only a-z and 0-9");
  if (name.find("quorvel") != std::string_view::npos) {
    return Error("names containing \"quorvel\" are reserved");
  }
  if (std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end()) {
    // Only a-z and 0-9 reach here; printable() keeps the message safe should
    // the order of the tests ever change.
    return fail("\"{}\" is reserved", text::printable(name));
  }
  return {};
}

uint64_t name_fee(size_t length) {
  if (length <= 3) return kShortNameFee;
  if (length == 4) return kFourLetterNameFee;
  return kNameFee;
}

}  // namespace qvl::types
