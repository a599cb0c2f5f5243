// The account reader on arbitrary text: an accepted account written back
// and read again is the same record, and its spendable balance never
// exceeds the balance, whatever the time (zero vesting durations included).
#include <string>

#include "fuzz_target.h"
#include "json/json.h"
#include "record_fuzz.h"
#include "types/account.h"

QVL_FUZZ_TARGET(account) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = json::from_text<types::Account>(text);
  if (!a.ok()) return 0;
  const std::string written = json::to_text(*a);
  auto again = json::from_text<types::Account>(written);
  fuzz::require(again.ok() && *again == *a);
  fuzz::require(json::to_text(*again) == written);
  for (uint64_t now : {uint64_t{0}, a->vesting ? a->vesting->start_ms : 1, UINT64_MAX}) {
    fuzz::require(a->spendable(now) <= a->balance);
  }
  return 0;
}
