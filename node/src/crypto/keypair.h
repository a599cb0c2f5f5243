// KeyPair: a signing key of one of the three algorithms.
//
// A plain value owning its public and secret key. A pair in memory is not
// checked on construction; only `generate` and `load_key_file` guarantee that the
// lengths fit the algorithm and that the two keys belong together.
//
// Signing is never deterministic: ML-DSA is hedged with 32 fresh bytes from
// the operating system's random source, SLH-DSA randomised with a fresh
// opt_rand, both with the context "quorveler-v1" in pure mode. Two
// signatures of one message differ and both verify (crypto::verify,
// verify.h). The secret key is decoded anew for every signature; nothing is
// cached.
//
// Secrets: the secret key lives in `SecretBytes` (util/secret.h), whose storage is zeroed
// whenever it is released (destruction, reassignment, growth), so no copy
// of a pair leaves its secret key behind in freed memory. A key pair never
// prints, logs or formats its secret key: the only text forms here are the
// debug form (algorithm and address) and the key file.
//
// Key file: the pair's file on disk, written and read by types/key_file.h
// (the JSON record layer sits above this module).
//
// Thread-safety: const methods may be called from several threads at once
// (each signature draws its own randomness). `generate`, `sign` and
// `self_test` are the module's only edge to the operating system: its
// random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crypto/address.h"
#include "crypto/alg.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/secret.h"

namespace qvl {

struct KeyPair {
  Alg alg;
  Bytes public_key;
  SecretBytes secret_key;

  // A new pair with fresh keys from the operating system's random source
  // (standard key generation of FIPS 204 / FIPS 205). Fails only when the
  // random source fails, with the signature library's message.
  static Result<KeyPair> generate(Alg alg);

  // A signature of `message`. Fails with "bad sk len" for a secret key of
  // the wrong length for `alg`, with the library's message for a secret key
  // it refuses or a failing random source.
  Result<Bytes> sign(ByteView message) const;

  // Signs "QVL-KEYCHECK-v1" followed by the public key and verifies the
  // signature under the public key: a signing failure is the failure, a
  // signature that does not verify gives "the secret key does not match the
  // public key". Costs one signature and one verification.
  Status self_test() const;

  // The address of the public key (id byte, then SHA3-256).
  Address address() const { return Address::from_pubkey(alg.id(), public_key); }

  // "KeyPair { alg: MlDsa44, address: <66 hex> }": never the secret key.
  std::string debug() const;

  // Compares all three members; the secret keys in constant time.
  friend bool operator==(const KeyPair& a, const KeyPair& b);
};

// Both print the debug form.
std::ostream& operator<<(std::ostream& os, const KeyPair& k);

}  // namespace qvl

template <>
struct fmt::formatter<qvl::KeyPair> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qvl::KeyPair& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.debug(), ctx);
  }
};
