/*
 * Makes key pairs, signs with them and compares them, handing the cryptography to the SLH-DSA or
 * ML-DSA module according to `alg`. Signing passes the same context for both families, and
 * self_test() runs sign() and crypto::verify() against each other.
 */
#include "crypto/keypair.h"

#include <ostream>
#include <utility>

#include "crypto/mldsa.h"
#include "crypto/random.h"
#include "crypto/slhdsa.h"
#include "crypto/tags.h"
#include "crypto/verify.h"

namespace qvl {

namespace {

ByteView context() { return as_bytes(kSignatureContext); }

// Whatever is not MlDsa44 becomes MlDsa65, so callers must branch off SLH-DSA first.
crypto::mldsa::ParamSet mldsa_set(Alg alg) {
  return alg == Alg::MlDsa44 ? crypto::mldsa::ParamSet::MlDsa44 : crypto::mldsa::ParamSet::MlDsa65;
}

}  // namespace

Result<KeyPair> KeyPair::generate(Alg alg) {
  if (alg == Alg::SlhDsaSha2_128s) {
    QVL_ASSIGN(crypto::slhdsa::Keys keys, crypto::slhdsa::generate(crypto::os_random));
    return KeyPair{alg, std::move(keys.public_key), std::move(keys.secret_key)};
  }
  QVL_ASSIGN(crypto::mldsa::Keys keys, crypto::mldsa::keygen(mldsa_set(alg)));
  return KeyPair{alg, std::move(keys.public_key), std::move(keys.secret_key)};
}

Result<Bytes> KeyPair::sign(ByteView message) const {
  // The members are public and unchecked, so the length is tested before the key reaches a signing
  // module.
  if (secret_key.size() != alg.secret_key_size()) return Error("bad sk len");
  if (alg == Alg::SlhDsaSha2_128s) {
    return crypto::slhdsa::sign_randomized(secret_key, message, context(), crypto::os_random);
  }
  return crypto::mldsa::sign(mldsa_set(alg), secret_key, message, context(), crypto::os_random);
}

Status KeyPair::self_test() const {
  Bytes message(tags::kKeyCheck.begin(), tags::kKeyCheck.end());
  // Including the public key ties the signed message to this pair.
  message.insert(message.end(), public_key.begin(), public_key.end());
  QVL_ASSIGN(Bytes sig, sign(message));
  if (!crypto::verify(alg, public_key, message, sig)) {
    return Error("the secret key does not match the public key");
  }
  return {};
}

std::string KeyPair::debug() const {
  return fmt::format("KeyPair {{ alg: {}, address: {} }}", alg.debug_name(), address().to_hex());
}

bool operator==(const KeyPair& a, const KeyPair& b) {
  if (a.alg != b.alg || a.public_key != b.public_key) return false;
  if (a.secret_key.size() != b.secret_key.size()) return false;
  // Differences are gathered with OR and judged once at the end, so the time does not show where
  // the keys differ. The size check above keeps b's index in range.
  uint8_t diff = 0;
  for (size_t i = 0; i < a.secret_key.size(); ++i) diff |= a.secret_key[i] ^ b.secret_key[i];
  return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const KeyPair& k) { return os << k.debug(); }

}  // namespace qvl
