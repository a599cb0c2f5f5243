// Vector operations of ML-DSA-44 and ML-DSA-65. Inputs and outputs are hex
// byte strings separated by commas (an empty field is the empty string):
//   ml_dsa44_keygen       SEED                 -> PK,SK
//   ml_dsa44_sign         SK,MSG,CTX           -> deterministic signature
//   ml_dsa44_sign_rnd     SK,MSG,CTX,RND       -> signature with the given rnd
//   ml_dsa44_sign_hedged  SK,MSG,CTX           -> signature, rnd from the random source
//   ml_dsa44_generate     (empty)              -> PK,SK from the random source
//   ml_dsa44_verify       PK,MSG,CTX,SIG       -> true | false
// and the same with ml_dsa65_. The last three are not deterministic; they
// let the WebAssembly build's random import be exercised from JavaScript.
#include <string>
#include <vector>

#include "crypto/mldsa.h"
#include "ops.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

namespace mldsa = crypto::mldsa;

Result<std::vector<Bytes>> mldsa_fields(std::string_view in, size_t count) {
  std::vector<Bytes> out;
  size_t start = 0;
  while (true) {
    const size_t comma = in.find(',', start);
    const std::string_view f =
        in.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    QVL_ASSIGN(Bytes b, hex::decode(f));
    out.push_back(std::move(b));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() != count) return fail("expected {} comma-separated fields, got {}", count, out.size());
  return out;
}

template <size_t N>
Result<std::array<uint8_t, N>> fixed(const Bytes& b, const char* what) {
  if (b.size() != N) return fail("{} must be {} bytes", what, N);
  std::array<uint8_t, N> a;
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

std::string keys_text(const mldsa::Keys& k) {
  return hex::encode(k.public_key) + "," + hex::encode(k.secret_key);
}

Result<std::string> sig_text(Result<Bytes> sig) {
  if (!sig) return sig.error();
  return hex::encode(*sig);
}

void register_set(const std::string& prefix, mldsa::ParamSet set) {
  Register(prefix + "_keygen", [set](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(auto f, mldsa_fields(in, 1));
    QVL_ASSIGN(auto seed, fixed<mldsa::kSeedBytes>(f[0], "seed"));
    return keys_text(mldsa::keygen_internal(set, seed));
  });
  Register(prefix + "_generate", [set](std::string_view in) -> Result<std::string> {
    if (!in.empty()) return Error("takes no input");
    QVL_ASSIGN(auto keys, mldsa::keygen(set));
    return keys_text(keys);
  });
  Register(prefix + "_sign", [set](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(auto f, mldsa_fields(in, 3));
    return sig_text(mldsa::sign_deterministic(set, f[0], f[1], f[2]));
  });
  Register(prefix + "_sign_rnd", [set](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(auto f, mldsa_fields(in, 4));
    QVL_ASSIGN(auto rnd, fixed<mldsa::kRndBytes>(f[3], "rnd"));
    return sig_text(mldsa::sign_with_rnd(set, f[0], f[1], f[2], rnd));
  });
  Register(prefix + "_sign_hedged", [set](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(auto f, mldsa_fields(in, 3));
    return sig_text(mldsa::sign(set, f[0], f[1], f[2]));
  });
  Register(prefix + "_verify", [set](std::string_view in) -> Result<std::string> {
    QVL_ASSIGN(auto f, mldsa_fields(in, 4));
    return std::string(mldsa::verify(set, f[0], f[1], f[2], f[3]) ? "true" : "false");
  });
}

const bool registered = [] {
  register_set("ml_dsa44", mldsa::ParamSet::MlDsa44);
  register_set("ml_dsa65", mldsa::ParamSet::MlDsa65);
  return true;
}();

}  // namespace
}  // namespace qvl::ops
