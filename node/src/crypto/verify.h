// crypto::verify: the one judge of every signature in the system.
//
// True only when `signature` is a valid signature of `message` under
// `public_key` for `alg`, made with the context "quorveler-v1" in the pure
// mode of FIPS 204 (ML-DSA) or FIPS 205 (SLH-DSA). Total: every malformed
// input (a key or signature of the wrong length, a key the scheme refuses)
// gives false; it never fails, throws or reads out of bounds. Checks, in
// order: public-key length, signature length, public-key decoding, then the
// scheme's verification.
//
// Signatures are randomised, so a signature is judged only by this function,
// never by comparing bytes. Stateless; callable from any thread at once.
#pragma once

#include "crypto/alg.h"
#include "util/bytes.h"

namespace qvl::crypto {

bool verify(Alg alg, ByteView public_key, ByteView message, ByteView signature);

}  // namespace qvl::crypto
