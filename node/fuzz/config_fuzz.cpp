// node.json reader: arbitrary text either fails with a message or reads to
// a Config whose pretty text reads back to the same Config and the same
// text.
#include "fuzz_target.h"
#include "node/config.h"
#include "record_fuzz.h"

QVL_FUZZ_TARGET(config) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = node::Config::from_text(text, "dir/node.json");
  if (!c.ok()) {
    fuzz::require(!c.error().message().empty());
    return 0;
  }
  // Paths are joined once when read; reading the written text as a file at
  // the top level leaves them as they are.
  const std::string pretty = node::to_pretty_text(*c);
  auto back = node::Config::from_text(pretty, "node.json");
  fuzz::require(back.ok() && *back == *c && node::to_pretty_text(*back) == pretty);
  (void)c->faucet_units();
  (void)c->retention(size == 0 ? 0 : data[0]);
  return 0;
}
