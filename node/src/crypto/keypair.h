// KeyPair: a signing key of one of the three algorithms, and its key file.
//
// A plain value owning its public and secret key. A pair in memory is not
// checked on construction; only `generate` and `load` guarantee that the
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
// debug form (algorithm and address) and the key file itself.
//
// Key file: pretty JSON, two-space indent, no final newline:
//   {
//     "alg": "ml-dsa44",
//     "public_key": "<lowercase hex>",
//     "secret_key": "<lowercase hex>"
//   }
// The secret key is stored as plain hex in a file of mode 0600; peers' and
// tools' key files use this format. `save` creates the file new (never
// overwrites) and complete or not at all, synced with its folder; `load` reads it, checks
// the public key's length and that the secret key signs for the public key.
//
// Thread-safety: const methods may be called from several threads at once
// (each signature draws its own randomness). `generate`, `sign`, `save`,
// `load` and `self_test` are the module's only edges to the operating
// system: its random source and the key file.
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

  // Writes the key file at `path`, which must not exist: "refusing to
  // overwrite existing key file {}" (the existing file untouched) or
  // "cannot create key file {}: {reason}" for any other failure (creating,
  // writing or syncing), after which no file is left at `path`, so a retry
  // starts afresh. The file is written beside `path` first and linked into
  // place only once complete and synced (files::create_file, util/file.h).
  // Paths in messages are as given.
  Status save(const std::string& path) const;

  // Reads and checks the key file at `path`: "cannot read key file {}:
  // {reason}" (the reasons of files::read_file; anything but a regular file
  // is refused unread with "it is not a regular file", a file over 1 MiB with
  // "File too large"), the JSON reader's message for a file that is not a
  // key file,
  // and "key file {} is damaged: {}" for a public key of the wrong length
  // ("the public key has the wrong length for MlDsa44") or a failing
  // self-test.
  static Result<KeyPair> load(const std::string& path);

  // The checks of `load` on key-file text already read; `path` names the
  // file in messages.
  static Result<KeyPair> from_key_file(std::string_view text, std::string_view path);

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
