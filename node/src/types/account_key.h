// AccountKey: the public key that controls an account, with its algorithm.
//
// A proposed replacement key travels inside recovery transactions and the
// account record keeps its current one. The record puts no bound on the key's
// length; the ledger judges keys when a transaction uses them.
#pragma once

#include "crypto/alg.h"
#include "crypto/enc.h"
#include "json/record.h"
#include "types/json_forms.h"
#include "util/bytes.h"

namespace qvl::types {

struct AccountKey {
  Alg alg;
  Bytes pubkey;

  bool operator==(const AccountKey&) const = default;

  // SHA3-256 of the algorithm id byte and the raw key: no domain tag, no
  // length. Equals bytes 1..32 of the Address of the same key, and names the
  // key in recovery approvals.
  Hash hash() const;

  // Id byte, then the key as a u32-length byte string.
  Enc& enc(Enc& e) const { return e.u8(alg.id()).bytes(pubkey); }
};

constexpr auto json_codec(AccountKey*) {
  using namespace json;
  return record<AccountKey>("AccountKey", field("alg", &AccountKey::alg),
                            field("pubkey", &AccountKey::pubkey, json::hexbytes));
}

}  // namespace qvl::types
