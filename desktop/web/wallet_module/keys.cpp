// Keys, addresses, names, swap offers and Keccak-256.
#include <cstring>

#include "args.h"
#include "crypto/keccak256.h"
#include "crypto/tags.h"
#include "crypto/verify.h"
#include "types/account_key.h"
#include "types/key_file.h"
#include "types/name.h"
#include "util/hex.h"
#include "wallet.h"

namespace qvl::wallet {

namespace {

// The bytes an offer signature covers: the tag, then the canonical text
// exactly as the page passed it.
Bytes offer_bytes(std::string_view canonical_json) {
  // sign_offer and verify_offer both build their message here. The tag separates offer signatures
  // from signatures over the same text alone, and since nothing is normalised, one extra space in
  // the text makes a different message.
  const std::string_view tag = tags::kSwapOffer;
  Bytes b(tag.size() + canonical_json.size());
  std::memcpy(b.data(), tag.data(), tag.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!canonical_json.empty())
    std::memcpy(b.data() + tag.size(), canonical_json.data(), canonical_json.size());
  return b;
}

}  // namespace

Result<std::string> account_key_hash(std::string_view account_key_json) {
  QVL_ASSIGN(const types::AccountKey k, record_arg<types::AccountKey>(account_key_json));
  // Tested before hashing, so a key that does not fit its algorithm gets an error and not a hash.
  if (k.pubkey.size() != k.alg.public_key_size()) return Error("public key has the wrong length");
  return hex::encode(k.hash());
}

Result<std::string> account_key_of(std::string_view key_json) {
  QVL_ASSIGN(const KeyPair k, key_arg(key_json));
  return json::to_text(types::AccountKey{k.alg, k.public_key});
}

Result<std::string> address(std::string_view key_json) {
  QVL_ASSIGN(const KeyPair k, key_arg(key_json));
  return k.address().to_hex();
}

// Goes further than address, which derives its result from whatever key file reads: here the
// public key must have its algorithm's length and the pair must pass its self-test before the same
// hex address is returned.
Result<std::string> check_key(std::string_view key_json) {
  QVL_ASSIGN(const KeyPair k, key_arg(key_json));
  if (k.public_key.size() != k.alg.public_key_size())
    return fail("the public key has the wrong length for {}", k.alg.debug_name());
  QVL_TRY(k.self_test());
  return k.address().to_hex();
}

Result<std::string> keygen(std::string_view alg) {
  QVL_ASSIGN(const Alg a, Alg::parse(alg));
  QVL_ASSIGN(const KeyPair k, KeyPair::generate(a));
  return key_file_text(k, json::Layout::compact);
}

std::string address_hrp(std::string_view chain_id) { return std::string(Address::prefix_for(chain_id)); }

Result<std::string> display_address(std::string_view hex_addr, std::string_view chain_id) {
  QVL_ASSIGN(const Address a, Address::parse_any(hex_addr));
  return a.display_for(chain_id);
}

// Takes bech32 only and no chain id, so true does not say that the prefix belongs to a given
// chain; parse_address is the one that is handed the chain's prefix.
bool is_valid_address(std::string_view addr) { return Address::from_bech32(addr).ok(); }

Result<std::string> parse_address(std::string_view text, std::string_view chain_id) {
  QVL_ASSIGN(const Address a, Address::parse_user(text, Address::prefix_for(chain_id), false));
  return a.to_hex();
}

Result<std::string> name_fee(std::string_view name) {
  // The name must be valid before it is priced. The fee depends on the length in bytes alone, so
  // two valid names of five bytes cost the same.
  QVL_TRY(types::validate_name(name));
  return std::to_string(types::name_fee(name.size()));
}

Result<std::string> sign_offer(std::string_view key_json, std::string_view canonical_json) {
  QVL_ASSIGN(const KeyPair k, key_arg(key_json));
  QVL_ASSIGN(const Bytes sig, k.sign(offer_bytes(canonical_json)));
  // Written by hand with a fixed field order; the hex values need no JSON escaping. The secret key
  // is not part of the text, only what verify_offer needs beside the canonical text.
  std::string text = R"({"alg":")";
  text += k.alg.json_name();
  text += R"(","pubkey":")";
  hex::encode_to(k.public_key, text);
  text += R"(","sig":")";
  hex::encode_to(sig, text);
  text += R"("})";
  return text;
}

// Returns the hex address of the key that signed. The canonical text is not parsed here, so
// comparing that address with one named in the offer is left to the caller.
Result<std::string> verify_offer(std::string_view canonical_json, std::string_view alg,
                                 std::string_view pubkey_hex, std::string_view sig_hex) {
  auto a = json::from_value<Alg>(json::Value(alg));
  if (!a.ok()) return Error(a.error().message);
  QVL_ASSIGN(const Bytes pubkey, hex_arg(pubkey_hex));
  // The length has to fit the algorithm before the key reaches crypto::verify.
  if (pubkey.size() != a->public_key_size()) return Error("public key has the wrong length");
  QVL_ASSIGN(const Bytes sig, hex_arg(sig_hex));
  if (!crypto::verify(*a, pubkey, offer_bytes(canonical_json), sig)) return Error("bad offer signature");
  return Address::from_pubkey(a->id(), pubkey).to_hex();
}

Result<std::string> keccak256_hex(std::string_view data_hex) {
  while (data_hex.starts_with("0x")) data_hex.remove_prefix(2);
  QVL_ASSIGN(const Bytes data, hex_arg(data_hex));
  // The result carries a "0x" prefix, unlike the hex from account_key_hash.
  return "0x" + hex::encode(crypto::keccak256(data));
}

}  // namespace qvl::wallet
