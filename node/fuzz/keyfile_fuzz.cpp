// The key-file reader on arbitrary text: never crashes, and a pair it accepts
// has a public key of its algorithm's length (its self-test signed and verified).
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "types/key_file.h"

QVL_FUZZ_TARGET(keyfile) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pair = qvl::read_key_file(text, "fuzz.key.json");
  if (!pair.ok()) return 0;
  if (pair->public_key.size() != pair->alg.public_key_size()) std::abort();
  return 0;
}
