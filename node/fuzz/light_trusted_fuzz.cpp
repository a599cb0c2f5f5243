// The light client's readers on arbitrary text: the trusted state (a
// page's storage), and light::verify of five JSON texts cut from the input
// at 0xff bytes (the trusted state, a header, its commit and its two
// validator sets, as a node would send them to the wallet module). Never a
// crash or a fault; a trusted state that reads writes back to text that
// reads to the same state; a header accepted gives a state that writes and
// reads back, higher and later than the one it replaces.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "json/json.h"
#include "light/light.h"

namespace qvl::fuzz::light_trusted_target {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
}  // namespace qvl::fuzz::light_trusted_target

QVL_FUZZ_TARGET(light_trusted) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = json::from_text<light::Trusted>(text); t.ok()) {
    const std::string written = json::to_text(*t);
    auto again = json::from_text<light::Trusted>(written);
    check(again.ok() && *again == *t && json::to_text(*again) == written);
  }
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t i = 0; i <= text.size() && parts.size() < 5; ++i) {
    if (i == text.size() || static_cast<uint8_t>(text[i]) == 0xff) {
      parts.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  if (parts.size() != 5) return 0;
  auto t = json::from_text<light::Trusted>(parts[0]);
  auto h = json::from_text<types::BlockHeader>(parts[1]);
  auto c = json::from_text<types::Commit>(parts[2]);
  auto v = json::from_text<std::vector<types::ValidatorEntry>>(parts[3]);
  auto nv = json::from_text<std::vector<types::ValidatorEntry>>(parts[4]);
  if (!t.ok() || !h.ok() || !c.ok() || !v.ok() || !nv.ok()) return 0;
  auto next = light::verify(*t, *h, *c, *v, *nv, 1'800'000'000'000, 1'000'000'000'000);
  if (!next.ok()) {
    check(!next.error().message().empty());
    return 0;
  }
  check(next->height > t->height && next->time_ms > t->time_ms);
  auto back = json::from_text<light::Trusted>(json::to_text(*next));
  check(back.ok() && *back == *next);
  return 0;
}
