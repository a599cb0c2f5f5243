// Vector operations of hashing and canonical encoding.
#include <vector>

#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/merkle.h"
#include "crypto/sha256.h"
#include "ops.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

Result<std::vector<Hash>> hash_list(std::string_view input) {
  // Concatenated 64-hex-digit hashes.
  QVL_ASSIGN(Bytes raw, hex::decode(input));
  if (raw.size() % 32 != 0) return Error("hash list length is not a multiple of 32");
  std::vector<Hash> out(raw.size() / 32);
  for (size_t i = 0; i < out.size(); ++i) std::copy_n(raw.begin() + 32 * i, 32, out[i].begin());
  return out;
}

Register sha3_op("sha3", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Bytes b, hex::decode(in));
  return hex::encode(crypto::sha3(b));
});

Register sha256_op("sha256", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Bytes b, hex::decode(in));
  return hex::encode(crypto::sha256(b));
});

Register mth_op("mth", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto leaves, hash_list(in));
  return hex::encode(crypto::mth(leaves));
});

Register list_root_op("list_root", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto leaves, hash_list(in));
  return hex::encode(crypto::list_root(leaves));
});

}  // namespace
}  // namespace qvl::ops
