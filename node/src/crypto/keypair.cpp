#include "crypto/keypair.h"

#include <cstring>
#include <ostream>
#include <span>

#include "crypto/mldsa.h"
#include "crypto/random.h"
#include "crypto/slhdsa.h"
#include "crypto/verify.h"

namespace qvl {

void secure_wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The empty asm claims to read the memory at p, so the stores above are
  // not dead to the optimiser.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

namespace {

constexpr std::string_view kSelfTestTag = "QVL-KEYCHECK-v1";

ByteView context() { return as_bytes(kSignatureContext); }

crypto::mldsa::ParamSet mldsa_set(Alg alg) {
  return alg == Alg::MlDsa44 ? crypto::mldsa::ParamSet::MlDsa44 : crypto::mldsa::ParamSet::MlDsa65;
}

// The operating system's source in the form the SLH-DSA code takes; the
// scheme reports a failure with its own message.
Status slh_random(std::span<uint8_t> out) {
  if (crypto::os_random(out)) return {};
  return Error("random number generator failed");
}

}  // namespace

Result<KeyPair> KeyPair::generate(Alg alg) {
  KeyPair k{alg, {}, {}};
  if (alg == Alg::SlhDsaSha2_128s) {
    QVL_ASSIGN(crypto::slhdsa::Keys keys, crypto::slhdsa::generate(slh_random));
    k.public_key = keys.public_key;
    k.secret_key.assign(keys.secret_key.begin(), keys.secret_key.end());
    return k;  // `keys` wipes its own secret key
  }
  auto keys = crypto::mldsa::keygen(mldsa_set(alg));
  if (!keys.ok()) return keys.error();
  k.public_key = std::move(keys->public_key);
  k.secret_key.assign(keys->secret_key.begin(), keys->secret_key.end());
  secure_wipe(keys->secret_key.data(), keys->secret_key.size());
  return k;
}

Result<Bytes> KeyPair::sign(ByteView message) const {
  if (secret_key.size() != alg.secret_key_size()) return Error("bad sk len");
  if (alg == Alg::SlhDsaSha2_128s) {
    return crypto::slhdsa::sign_randomized(secret_key, message, context(), slh_random);
  }
  return crypto::mldsa::sign(mldsa_set(alg), secret_key, message, context(), crypto::os_random);
}

Status KeyPair::self_test() const {
  Bytes message(kSelfTestTag.begin(), kSelfTestTag.end());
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
  uint8_t diff = 0;
  for (size_t i = 0; i < a.secret_key.size(); ++i) diff |= a.secret_key[i] ^ b.secret_key[i];
  return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const KeyPair& k) { return os << k.debug(); }

}  // namespace qvl
