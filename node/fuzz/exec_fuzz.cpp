// Transactions from fuzz bytes, checked and executed in sequence against a
// populated ledger. The first byte picks the reader (text, or buffered
// content as a peer message carries it) and the block time (up to the u64
// maximum); then each line is one transaction. Signatures are taken as
// verified (the key rules still apply), so the bytes reach every kind's
// rules. Nothing may crash or trip a sanitizer, a passed check must
// execute, a refusal must leave the state as it was, and the supply
// invariant must hold after every success. An internal fault is tolerated
// only where the rules call an overflow fatal; none is expected here.
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/exec/tx_gen.h"
#include "exec/check_tx.h"
#include "exec/execute_tx.h"
#include "fuzz_target.h"
#include "json/json.h"
#include "types/tx.h"

namespace qvl::fuzz::exec_target {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const txgen::World& world() {
  static const txgen::World w = txgen::make_world({.actors = 24, .seed = 5});
  return w;
}

}  // namespace
}  // namespace qvl::fuzz::exec_target

QVL_FUZZ_TARGET(exec) {
  if (size < 1) return 0;
  const txgen::World& w = world();
  const uint8_t head = data[0];
  const bool buffered = head & 1;
  const uint64_t now = (head >> 1) == 127 ? UINT64_MAX : w.now + static_cast<uint64_t>(head >> 1) * 3'600'000;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  State s = w.state.clone();
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

    std::optional<types::Tx> tx;
    if (buffered) {
      auto v = json::parse(line);
      if (!v.ok()) continue;
      auto t = types::read_tx_buffered(*v);
      if (t.ok()) tx = std::move(*t);
    } else {
      auto t = types::read_tx(line);
      if (t.ok()) tx = std::move(*t);
    }
    if (!tx) continue;

    const Hash before = s.root();
    Status r = exec::check_tx(s, *tx, now, exec::Signatures::trusted);
    check(s.root() == before);
    if (!r.ok()) continue;
    Status e = exec::execute_tx(s, *tx, w.actors[0], now);
    check(e.ok());
    check(s.check_invariant().ok());
  }
  return 0;
}
