/*
 * Decodes profile text into a Profile through its json_codec, refusing a null genesis before the
 * value is read.
 */
#include "desktop/src/node/profile.h"

namespace qvl::desktop {

Status PresentValueCodec::read(json::Reader& r, json::Value& out) const {
  if (r.peek() == json::Kind::null) return r.invalid_type("any value but null");
  return r.read_value(out);
}

Result<Profile> read_profile(std::string_view text) { return json::from_text<Profile>(text); }

}  // namespace qvl::desktop
