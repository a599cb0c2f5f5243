// The transaction readers on arbitrary text. The text, path-tracking and
// generic readers accept exactly the same inputs with the same messages;
// the buffered reader accepts at least those, giving the same record. An
// accepted transaction written back and read again is the same record with
// the same id and witness hash, and its signing bytes have the length that
// signing_size() computes.
#include <string>

#include "fuzz_target.h"
#include "json/json.h"
#include "record_fuzz.h"
#include "types/tx.h"

QVL_FUZZ_TARGET(tx) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = types::read_tx(text);
  auto tracked = types::read_tx_tracked(text);
  fuzz::require(plain.ok() == tracked.ok());
  if (!plain.ok()) fuzz::require(plain.error().message == tracked.error().message);

  auto parsed = json::parse(text);
  if (parsed.ok()) {
    auto generic = types::read_tx_value(*parsed);
    auto buffered = types::read_tx_buffered(*parsed);
    fuzz::require(generic.ok() == plain.ok());
    if (plain.ok()) {
      fuzz::require(*generic == *plain);
      fuzz::require(buffered.ok() && *buffered == *plain);
    } else {
      fuzz::require(generic.error().message == plain.error().message);
    }
  } else {
    fuzz::require(!plain.ok());
  }
  if (!plain.ok()) return 0;

  const types::Tx& tx = *plain;
  const Hash genesis{};
  const std::string written = types::write_tx(tx);
  auto again = types::read_tx(written);
  fuzz::require(again.ok() && *again == tx);
  fuzz::require(again->id(genesis) == tx.id(genesis));
  fuzz::require(again->hash(genesis) == tx.hash(genesis));
  fuzz::require(types::write_tx(*again) == written);
  fuzz::require(tx.signing_bytes(genesis).size() == tx.signing_size());
  return 0;
}
