// SLH-DSA verification on arbitrary input: it must answer true or false for
// anything, never crash or read out of bounds.
//
// Input layout: ctx_len (1 byte) || public key (32) || context (ctx_len) ||
// signature (7,856) || message (the rest); a short input leaves the later
// parts short. The seed corpus holds a valid tuple made by
// tools/oracle/slhdsa_vectors.mjs, so mutations reach every layer of the
// signature.
#include <cstdint>
#include <cstdlib>

#include "crypto/slhdsa.h"
#include "fuzz_target.h"

namespace qvl::fuzz::slhdsa_verify_target {

namespace {

qvl::ByteView take(const uint8_t*& p, size_t& left, size_t n) {
  n = n < left ? n : left;
  qvl::ByteView out(p, n);
  p += n;
  left -= n;
  return out;
}

}  // namespace
}  // namespace qvl::fuzz::slhdsa_verify_target

QVL_FUZZ_TARGET(slhdsa_verify) {
  namespace slh = qvl::crypto::slhdsa;
  const uint8_t* p = data;
  size_t left = size;
  if (left == 0) return 0;
  size_t ctx_len = *p++;
  --left;
  auto pk = take(p, left, slh::kPublicKeySize);
  auto ctx = take(p, left, ctx_len);
  auto sig = take(p, left, slh::kSignatureSize);
  auto msg = take(p, left, left);
  bool ok = slh::verify(pk, msg, ctx, sig);
  // Verification is a function of its input.
  if (slh::verify(pk, msg, ctx, sig) != ok) std::abort();
  return 0;
}
