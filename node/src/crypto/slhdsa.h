// SLH-DSA-SHA2-128s (FIPS 205, the stateless hash-based signature standard)
// in its pure mode: the message signed is M' = 0x00 || len(ctx) || ctx || M.
//
// Keys and signatures are the standard byte encodings: public key
// PK.seed || PK.root (32 bytes), secret key SK.seed || SK.prf || PK.seed ||
// PK.root (64 bytes), signature 7,856 bytes. The context string is at most
// 255 bytes (the node always passes "quorveler-v1").
//
// Pure code: no I/O, no clock, no threads; randomness comes from the caller,
// either as bytes or as a `RandomSource` (random.h; the node passes the
// operating system's source). Every function is safe to call from several threads at
// once. Secret material held in temporaries is wiped before returning.
//
// `verify` is total: any input, however malformed, gives true or false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/random.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/secret.h"

namespace qvl::crypto::slhdsa {

// The published sizes (FIPS 205 table 2), stated here once; slhdsa.cpp checks
// that the parameters of slhdsa/hash.h give them.
inline constexpr size_t kSeedSize = 16;  // each of SK.seed, SK.prf, PK.seed, and opt_rand
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSecretKeySize = 64;
inline constexpr size_t kSignatureSize = 7856;
inline constexpr size_t kMaxContextSize = 255;

// A key pair. The secret key is wiped whenever its storage is released.
struct Keys {
  Bytes public_key;
  SecretBytes secret_key;
};

// slh_keygen_internal (FIPS 205 algorithm 18) from the three seeds, each
// kSeedSize bytes. Fails only on a seed of another length.
Result<Keys> keygen(ByteView sk_seed, ByteView sk_prf, ByteView pk_seed);

// slh_keygen (algorithm 21): the three seeds drawn from `random`. A failing
// source gives "SLH-DSA.KeyGen: random number generator failed".
Result<Keys> generate(const RandomSource& random);

// slh_sign (algorithm 22) with the given additional randomness opt_rand
// (kSeedSize bytes). Failures: "bad sk len" for a secret key that is not
// kSecretKeySize bytes, a context longer than kMaxContextSize bytes, or an
// opt_rand of another length. Passing PK.seed as opt_rand is the
// deterministic variant (`sign_deterministic`).
Result<Bytes> sign(ByteView secret_key, ByteView message, ByteView context, ByteView opt_rand);

// slh_sign in its deterministic variant (opt_rand = PK.seed): one signature
// per (key, message, context). For tests and vectors; the node signs
// randomised.
Result<Bytes> sign_deterministic(ByteView secret_key, ByteView message, ByteView context);

// slh_sign in its randomised form, opt_rand drawn from `random`. A failing
// source gives "SLH-DSA.Sign: random number generator failed" and no
// signature.
Result<Bytes> sign_randomized(ByteView secret_key, ByteView message, ByteView context,
                              const RandomSource& random);

// slh_verify (algorithm 24): true only for a valid signature of the message
// under the public key and context. False for a key or signature of the
// wrong length and for a context longer than kMaxContextSize bytes.
bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature);

}  // namespace qvl::crypto::slhdsa
