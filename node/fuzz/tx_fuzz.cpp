// The transaction readers on arbitrary text. The text, path-tracking and
// generic readers accept exactly the same inputs with the same messages;
// the buffered reader accepts at least those, giving the same record. An
// accepted transaction written back and read again is the same record with
// the same id and witness hash, and its signing bytes have the length that
// signing_size() computes.
#include <cstdlib>
#include <string>

#include "json/json.h"
#include "types/tx.h"

using namespace qvl;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = types::read_tx(text);
  auto tracked = types::read_tx_tracked(text);
  check(plain.ok() == tracked.ok());
  if (!plain.ok()) check(plain.error().message == tracked.error().message);

  auto parsed = json::parse(text);
  if (parsed.ok()) {
    auto generic = types::read_tx_value(*parsed);
    auto buffered = types::read_tx_buffered(*parsed);
    check(generic.ok() == plain.ok());
    if (plain.ok()) {
      check(*generic == *plain);
      check(buffered.ok() && *buffered == *plain);
    } else {
      check(generic.error().message == plain.error().message);
    }
  } else {
    check(!plain.ok());
  }
  if (!plain.ok()) return 0;

  const types::Tx& tx = *plain;
  const Hash genesis{};
  const std::string written = types::write_tx(tx);
  auto again = types::read_tx(written);
  check(again.ok() && *again == tx);
  check(again->id(genesis) == tx.id(genesis));
  check(again->hash(genesis) == tx.hash(genesis));
  check(types::write_tx(*again) == written);
  check(tx.signing_bytes(genesis).size() == tx.signing_size());
  return 0;
}
