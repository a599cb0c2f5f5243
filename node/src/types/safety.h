// Safety: an account's protective settings, and Heir, one heir in them.
//
// Guardians may replace a lost key (recovery) once `threshold` of them
// approve; a vault delays outflows beyond `vault_limit` units a day by
// `vault_delay_ms`; a canceller may stop delayed actions and a recovery in
// progress; heirs share the account once it has been inactive for
// `inactivity_ms`. The records enforce nothing beyond their field widths:
// limits on guardians, delays and shares are the ledger's, applied when a
// transaction sets them. Lists keep their stored order everywhere (encoding
// and JSON); nothing is sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/address.h"
#include "crypto/enc.h"
#include "json/record.h"
#include "types/json_forms.h"

namespace qvl::types {

struct Heir {
  Address address;
  uint64_t share_bps = 0;  // 10,000 = the whole account

  bool operator==(const Heir&) const = default;

  // 33 address bytes, then the share as u64; only ever inside Safety.
  Enc& enc(Enc& e) const { return e.addr(address).u64(share_bps); }
};

constexpr auto json_codec(Heir*) {
  using namespace json;
  return record<Heir>("Heir", field("address", &Heir::address), field("share_bps", &Heir::share_bps));
}

struct Safety {
  std::vector<Address> guardians;
  uint32_t threshold = 0;
  uint64_t recovery_delay_ms = 0;
  uint64_t vault_limit = 0;  // 0: no vault
  uint64_t vault_delay_ms = 0;
  std::optional<Address> canceller;
  std::vector<Heir> heirs;
  uint64_t inactivity_ms = 0;

  bool operator==(const Safety&) const = default;

  // 45 bytes with nothing set; +33 per guardian, +33 for a canceller, +41
  // per heir.
  Enc& enc(Enc& e) const {
    e.addrs(guardians).u32(threshold).u64(recovery_delay_ms).u64(vault_limit).u64(vault_delay_ms);
    e.opt_addr(canceller).u32(static_cast<uint32_t>(heirs.size()));
    for (const Heir& h : heirs) e.put(h);
    return e.u64(inactivity_ms);
  }
};

// `canceller` is written as null when absent and may be missing from an
// object; every other member is required.
constexpr auto json_codec(Safety*) {
  using namespace json;
  return record<Safety>(
      "Safety", field("guardians", &Safety::guardians), field("threshold", &Safety::threshold),
      field("recovery_delay_ms", &Safety::recovery_delay_ms), field("vault_limit", &Safety::vault_limit),
      field("vault_delay_ms", &Safety::vault_delay_ms),
      field("canceller", &Safety::canceller, null_required_in_array), field("heirs", &Safety::heirs),
      field("inactivity_ms", &Safety::inactivity_ms));
}

}  // namespace qvl::types
