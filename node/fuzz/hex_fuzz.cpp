// The hex decoder on arbitrary text: never crashes; what it accepts
// re-encodes to the same text in lower case.
#include <cctype>
#include <cstdlib>
#include <string>

#include "util/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qvl::hex::decode(text);
  if (r.ok()) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (qvl::hex::encode(*r) != lower) std::abort();
  }
  return 0;
}
