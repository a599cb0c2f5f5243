// How the wallet module reads its arguments (wallet.h states the rules).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "crypto/keypair.h"
#include "json/json.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvl::wallet {

// 32 bytes of hex, white space trimmed: the hex decoder's messages, then
// `wrong_length` for another length.
Result<Hash> hash_arg(std::string_view text, std::string_view wrong_length);

// "genesis hash must be 32 bytes of hex" for another length.
Result<Hash> genesis_arg(std::string_view text);

// A 64-bit integer as decimal text (util/decimal.h).
Result<uint64_t> u64_arg(std::string_view text);

// Any number of hex digits (keys, signatures, data).
Result<Bytes> hex_arg(std::string_view text);

// The key file, its algorithm and public key unchecked: the reader's message.
Result<KeyPair> key_arg(std::string_view key_json);

// A record read from JSON text with the reader's message alone.
template <typename T>
Result<T> record_arg(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r.ok()) return Error(r.error().text());
  return std::move(r).value();
}

// A record read from JSON text: "bad {label}: {the reader's message}".
template <typename T>
Result<T> labelled_arg(std::string_view text, std::string_view label) {
  auto r = json::from_text<T>(text);
  if (!r.ok()) return fail("bad {}: {}", label, r.error().text());
  return std::move(r).value();
}

}  // namespace qvl::wallet
