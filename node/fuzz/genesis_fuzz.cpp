// Genesis files from outside bytes: a parse either fails or gives a genesis
// that validates without faulting, hashes, and whose pretty form reads back
// to the same value, bytes and hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "genesis/genesis.h"
#include "state/state.h"

QVL_FUZZ_TARGET(genesis) {
  auto g = Genesis::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!g.ok()) return 0;
  const Status valid = g->validate();
  const Hash h = g->hash();
  const std::string pretty = g->to_pretty();
  auto back = Genesis::parse(pretty);
  if (!back.ok() || !(*back == *g) || back->to_pretty() != pretty || back->hash() != h) std::abort();
  if (valid.ok() && g->validators.size() <= 8) {
    auto s = State::from_genesis(*g);
    if (s.ok() && !s->check_invariant().ok()) std::abort();
  }
  return 0;
}
