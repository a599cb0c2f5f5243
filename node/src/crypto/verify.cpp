#include "crypto/verify.h"

#include "crypto/mldsa.h"
#include "crypto/slhdsa.h"

namespace qvl::crypto {

bool verify(Alg alg, ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != alg.public_key_size()) return false;
  if (signature.size() != alg.signature_size()) return false;
  // Both schemes decode the public key as part of verification and answer
  // false for one they refuse.
  const ByteView ctx = as_bytes(kSignatureContext);
  switch (alg) {
    case Alg::MlDsa44: return mldsa::verify(mldsa::ParamSet::MlDsa44, public_key, message, ctx, signature);
    case Alg::MlDsa65: return mldsa::verify(mldsa::ParamSet::MlDsa65, public_key, message, ctx, signature);
    case Alg::SlhDsaSha2_128s: return slhdsa::verify(public_key, message, ctx, signature);
  }
  return false;
}

}  // namespace qvl::crypto
