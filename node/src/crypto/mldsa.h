// ML-DSA (FIPS 204), parameter sets ML-DSA-44 and ML-DSA-65: key generation,
// signing and verification in the pure mode with a context string, plus the
// internal entry points that known-answer tests drive.
//
// Keys and signatures are byte strings in the standard encodings. Signing
// is hedged: it mixes 32 bytes rnd into the per-signature randomness. The
// functions taking rnd are the pure core; the ones taking a RandomSource
// draw rnd (or the key seed) from it, by default the operating system's.
//
// Secrets: every intermediate secret is wiped before return. Signing does
// not branch on or index memory by secret data, except through the
// rejection loop of the standard (whose attempt count and the condition
// that rejected an attempt are public); the returned secret key is
// `SecretBytes`, wiped whenever its storage is released.
//
// verify is total: any input (wrong lengths, bad encodings, a context over
// 255 bytes) gives false, never a failure or undefined behaviour.
//
// Stateless; every function may be called from any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/random.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/secret.h"

namespace qvl::crypto::mldsa {

enum class ParamSet : uint8_t { MlDsa44, MlDsa65 };

// Byte sizes of a key pair's and a signature's standard encodings (also the
// SLH-DSA figures in Alg, alg.h).
struct Sizes {
  size_t public_key;
  size_t secret_key;
  size_t signature;
};

// The published sizes (FIPS 204 table 2), stated here once; mldsa/params.h
// checks that the parameters give them.
constexpr Sizes sizes(ParamSet p) {
  return p == ParamSet::MlDsa44 ? Sizes{1312, 2560, 2420} : Sizes{1952, 4032, 3309};
}

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kRndBytes = 32;
inline constexpr size_t kMaxContextBytes = 255;

using Seed = std::array<uint8_t, kSeedBytes>;  // xi of KeyGen
using Rnd = std::array<uint8_t, kRndBytes>;    // rnd of Sign

struct Keys {
  Bytes public_key;
  SecretBytes secret_key;
};

// ML-DSA.KeyGen_internal (algorithm 6): the key pair determined by the seed.
Keys keygen_internal(ParamSet p, const Seed& xi);

// ML-DSA.KeyGen (algorithm 1): a key pair from a fresh seed. Fails only if
// the random source does, with "ML-DSA.KeyGen: random number generator failed".
Result<Keys> keygen(ParamSet p, RandomSource random = os_random);

// ML-DSA.Sign (algorithm 2) of `message` with context `ctx` and the given
// rnd: the pure core of hedged signing; rnd all zero is the deterministic
// variant. Fails with
//   "bad sk len"                                 secret key of the wrong size,
//   "ML-DSA.Sign: context longer than 255 bytes",
//   "ML-DSA.Sign: malformed secret key"          s1 or s2 outside [-eta, eta].
Result<Bytes> sign_with_rnd(ParamSet p, ByteView secret_key, ByteView message, ByteView ctx, const Rnd& rnd);

// Deterministic signing: sign_with_rnd with rnd = 32 zero bytes.
Result<Bytes> sign_deterministic(ParamSet p, ByteView secret_key, ByteView message, ByteView ctx);

// Hedged signing with rnd drawn from `random`. Besides the failures of
// sign_with_rnd: "ML-DSA.Sign: random number generator failed".
Result<Bytes> sign(ParamSet p, ByteView secret_key, ByteView message, ByteView ctx,
                   RandomSource random = os_random);

// ML-DSA.Verify (algorithm 3): true only for a valid signature of `message`
// under `public_key` with context `ctx`.
bool verify(ParamSet p, ByteView public_key, ByteView message, ByteView ctx, ByteView signature);

// A public key prepared for many verifications: its hash tr, the matrix A
// and the transformed t1, computed once (about 40% of a verification for
// ML-DSA-44) and shared by copies. Immutable, so one prepared key may serve
// any number of threads at once. It holds 20 KiB (ML-DSA-44) or 36 KiB
// (ML-DSA-65).
class PreparedKey {
 public:
  ParamSet params() const { return set_; }
  ByteView public_key() const { return public_key_; }

  struct Data;  // internal to the implementation

 private:
  friend Result<PreparedKey> prepare(ParamSet p, ByteView public_key);
  friend bool verify(const PreparedKey& key, ByteView message, ByteView ctx, ByteView signature);
  PreparedKey(ParamSet set, ByteView pk, std::shared_ptr<const Data> data)
      : set_(set), public_key_(pk.begin(), pk.end()), data_(std::move(data)) {}

  ParamSet set_;
  Bytes public_key_;
  std::shared_ptr<const Data> data_;
};

// Prepares `public_key`. Fails only for a key of the wrong size, with
// "ML-DSA: bad public key length" (every key of the right size is valid).
Result<PreparedKey> prepare(ParamSet p, ByteView public_key);

// verify() under a prepared key: the same answer as verify(key.params(),
// key.public_key(), ...) for every input.
bool verify(const PreparedKey& key, ByteView message, ByteView ctx, ByteView signature);

// ML-DSA.Sign_internal and ML-DSA.Verify_internal (algorithms 7 and 8) over
// a message M' that the caller has already formatted.
Result<Bytes> sign_internal(ParamSet p, ByteView secret_key, ByteView formatted_message, const Rnd& rnd);
bool verify_internal(ParamSet p, ByteView public_key, ByteView formatted_message, ByteView signature);

}  // namespace qvl::crypto::mldsa
