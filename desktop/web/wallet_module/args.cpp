/*
 * Turns the page's text arguments into hashes, integers, bytes and keys, returning an Error that
 * callers pass on through QVL_ASSIGN instead of a partial value.
 */
#include "args.h"

#include "types/key_file.h"
#include "util/decimal.h"
#include "util/hex.h"
#include "util/text.h"

namespace qvl::wallet {

// The length is tested after decoding, so 62 valid digits give 31 bytes and `wrong_length`, while
// a character that is not hex gives the decoder's error.
Result<Hash> hash_arg(std::string_view text, std::string_view wrong_length) {
  QVL_ASSIGN(const Bytes b, hex::decode(text::trim_space(text)));
  if (b.size() != kHashSize) return Error(std::string(wrong_length));
  Hash h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

Result<Hash> genesis_arg(std::string_view text) {
  return hash_arg(text, "genesis hash must be 32 bytes of hex");
}

Result<uint64_t> u64_arg(std::string_view text) { return decimal::parse_u64(text); }

Result<Bytes> hex_arg(std::string_view text) { return hex::decode(text); }

Result<KeyPair> key_arg(std::string_view key_json) {
  auto r = parse_key_file(key_json);
  if (!r.ok()) return Error(r.error().text());
  return std::move(r).value();
}

}  // namespace qvl::wallet
