// Vector operations of SLH-DSA-SHA2-128s. Fields of an input are hex byte
// strings separated by commas (an empty field is an empty string):
//   slhdsa_keygen  SK.seed||SK.prf||PK.seed (48 bytes)  -> "pk,sk"
//   slhdsa_sign    sk,msg,ctx[,opt_rand]                 -> signature
//                  (without opt_rand: the deterministic variant)
//   slhdsa_verify  pk,msg,ctx,sig                        -> "true" | "false"
#include <string>
#include <vector>

#include "crypto/slhdsa.h"
#include "ops.h"
#include "util/hex.h"

namespace qvl::ops {
namespace {

namespace slh = crypto::slhdsa;

Result<std::vector<Bytes>> slh_fields(std::string_view in, size_t min, size_t max) {
  std::vector<Bytes> out;
  for (size_t start = 0;;) {
    size_t comma = in.find(',', start);
    std::string_view f =
        in.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    QVL_ASSIGN(Bytes b, hex::decode(f));
    out.push_back(std::move(b));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() < min || out.size() > max)
    return fail("expected {} to {} fields, got {}", min, max, out.size());
  return out;
}

Register keygen_op("slhdsa_keygen", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(Bytes seeds, hex::decode(in));
  if (seeds.size() != 3 * slh::kSeedSize) return Error("expected 48 bytes of seeds");
  ByteView s(seeds);
  QVL_ASSIGN(slh::Keys keys, slh::keygen(s.subspan(0, 16), s.subspan(16, 16), s.subspan(32, 16)));
  return hex::encode(keys.public_key) + "," + hex::encode(keys.secret_key);
});

Register sign_op("slhdsa_sign", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto f, slh_fields(in, 3, 4));
  auto sig = f.size() == 3 ? slh::sign_deterministic(f[0], f[1], f[2]) : slh::sign(f[0], f[1], f[2], f[3]);
  if (!sig.ok()) return sig.error();
  return hex::encode(*sig);
});

Register verify_op("slhdsa_verify", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(auto f, slh_fields(in, 4, 4));
  return std::string(slh::verify(f[0], f[1], f[2], f[3]) ? "true" : "false");
});

}  // namespace
}  // namespace qvl::ops
