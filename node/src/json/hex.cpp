#include "json/hex.h"

namespace qvl::json {

Status Hex32Codec::read(Reader& r, Hash& out) const {
  std::string_view s;
  QVL_TRY(r.read_string(s, "a hex string"));
  if (s.size() == 2 * out.size()) return hex::decode_into(s, out);
  // Any other length: the hex messages come first, in their order.
  QVL_TRY(hex::decode(s));
  return Error("expected 32 bytes");
}

}  // namespace qvl::json
