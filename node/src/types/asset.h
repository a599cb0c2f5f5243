// AssetMeta and AssetPowers: what an issuer declares about an asset, and the
// two powers it may keep over it.
//
// The texts are UTF-8 of any length and the decimals any u8: the ledger
// applies its limits when a transaction sets them.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/enc.h"
#include "json/record.h"

namespace qvl::types {

struct AssetMeta {
  std::string name;
  std::string symbol;
  uint8_t decimals = 0;  // decimal places shown for the asset's amounts
  std::string url;       // may be empty

  bool operator==(const AssetMeta&) const = default;

  Enc& enc(Enc& e) const { return e.str(name).str(symbol).u8(decimals).str(url); }
};

constexpr auto json_codec(AssetMeta*) {
  using namespace json;
  return record<AssetMeta>("AssetMeta", field("name", &AssetMeta::name), field("symbol", &AssetMeta::symbol),
                           field("decimals", &AssetMeta::decimals), field("url", &AssetMeta::url));
}

// Fixed when the asset is issued; they can later be renounced, never added.
struct AssetPowers {
  bool freeze = false;    // the issuer may freeze holders
  bool clawback = false;  // the issuer may take units back from holders

  bool operator==(const AssetPowers&) const = default;

  Enc& enc(Enc& e) const { return e.boolean(freeze).boolean(clawback); }
};

constexpr auto json_codec(AssetPowers*) {
  using namespace json;
  return record<AssetPowers>("AssetPowers", field("freeze", &AssetPowers::freeze),
                             field("clawback", &AssetPowers::clawback));
}

}  // namespace qvl::types
