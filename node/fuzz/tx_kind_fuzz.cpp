// The kind reader from text and from buffered content. Whatever the text
// reader accepts, the buffered reader accepts as the same kind (it also
// takes numeric tags). Any accepted kind, written back and read again from
// text, is the same kind with the same canonical body.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "json/json.h"
#include "types/tx_kind.h"

namespace qvl::fuzz::tx_kind_target {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const types::TxKind& kind) {
  const std::string written = json::to_text(kind);
  auto again = json::from_text<types::TxKind>(written);
  check(again.ok() && *again == kind);
  check(types::kind_body(*again) == types::kind_body(kind));
  check(json::to_text(*again) == written);
}

}  // namespace
}  // namespace qvl::fuzz::tx_kind_target

QVL_FUZZ_TARGET(tx_kind) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = json::from_text<types::TxKind>(text);
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    check(!from_text.ok());
    return 0;
  }
  auto buffered = json::from_buffered<types::TxKind>(*parsed);
  if (from_text.ok()) {
    check(buffered.ok() && *buffered == *from_text);
    round_trip(*from_text);
  }
  if (buffered.ok()) round_trip(*buffered);
  return 0;
}
