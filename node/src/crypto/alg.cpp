/*
 * Looks up an Alg by scanning kAll and comparing one accessor's result with the input, so matches
 * are exact; input that fits no entry comes back as a failure quoting it.
 */
#include "crypto/alg.h"

#include "util/text.h"

namespace qvl {

Result<Alg> Alg::parse(std::string_view text) {
  for (Alg a : kAll)
    if (a.cli_name() == text) return a;
  return fail("unknown algorithm '{}' (use ml-dsa-44, ml-dsa-65, slh-dsa-sha2-128s)", text::printable(text));
}

Result<Alg> Alg::from_id(uint8_t id) {
  for (Alg a : kAll)
    if (a.id() == id) return a;
  return fail("unknown or disabled algorithm id 0x{:02x}", id);
}

Result<Alg> Alg::from_json_name(std::string_view name) {
  for (Alg a : kAll)
    if (a.json_name() == name) return a;
  return fail("unknown algorithm {}", text::printable(name));
}

}  // namespace qvl
