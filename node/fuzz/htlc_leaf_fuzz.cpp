// The light client's reader of a swap lock's leaf on arbitrary bytes: a leaf
// it accepts is exactly the ledger's encoding of what it read (so the page
// can never be shown a contract other than the one the proof commits to),
// and its JSON form, when the reader takes it back (an address whose first
// byte names no algorithm is written but not read), is the same contract.
#include <algorithm>

#include "fuzz_target.h"
#include "json/json.h"
#include "light/htlc_leaf.h"
#include "record_fuzz.h"
#include "state/asset.h"

QVL_FUZZ_TARGET(htlc_leaf) {
  auto h = light::HtlcState::decode(ByteView(data, size));
  if (!h.ok()) return 0;
  Htlc ledger;
  ledger.sender = h->sender;
  ledger.recipient = h->recipient;
  ledger.amount = h->amount;
  ledger.hash_sha256 = h->hash_sha256;
  ledger.timeout_ms = h->timeout_ms;
  ledger.created_ms = h->created_ms;
  ledger.created_height = h->created_height;
  const Bytes again = ledger.leaf_bytes();
  fuzz::require(again.size() == size && std::equal(again.begin(), again.end(), data));
  auto back = json::from_text<light::HtlcState>(json::to_text(*h));
  if (back.ok()) fuzz::require(*back == *h);
  return 0;
}
