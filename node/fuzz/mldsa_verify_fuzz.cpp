// ML-DSA verification on arbitrary input: never crashes or reads out of
// bounds, and accepts nothing but the one valid signature it was shown;
// under a prepared key (where the key's length allows one) it answers as
// the plain verification does.
//
// Byte 0 picks the parameter set (bit 0) and the shape of the rest (bits 1-2):
//   0: a signature of the fixed message under the fixed key. Encodings are
//      canonical and forging is infeasible, so it may verify only if it is
//      byte for byte the fixed valid signature;
//   1: a public key, checked against the fixed message and signature (it
//      may verify only if it is the fixed key);
//   2, 3: free form: public key, signature and context lengths from bytes
//      1-5 (the context may exceed 255 bytes), then the four fields.
#include <cstdlib>
#include <cstring>

#include "crypto/mldsa.h"
#include "fuzz_target.h"

namespace qvl::fuzz::mldsa_verify_target {

namespace {

namespace mldsa = qvl::crypto::mldsa;

struct Fixed {
  mldsa::Keys keys;
  Bytes message, ctx, sig;
};

const Fixed& fixed(mldsa::ParamSet set) {
  static const Fixed sets[2] = {
      [] {
        Fixed f;
        mldsa::Seed seed;
        seed.fill(0x42);
        f.keys = mldsa::keygen_internal(mldsa::ParamSet::MlDsa44, seed);
        f.message = Bytes{'f', 'u', 'z', 'z'};
        f.ctx = Bytes{'q', 'u', 'o', 'r', 'v', 'e', 'l', 'e', 'r', '-', 'v', '1'};
        f.sig = *mldsa::sign_deterministic(mldsa::ParamSet::MlDsa44, f.keys.secret_key, f.message, f.ctx);
        return f;
      }(),
      [] {
        Fixed f;
        mldsa::Seed seed;
        seed.fill(0x42);
        f.keys = mldsa::keygen_internal(mldsa::ParamSet::MlDsa65, seed);
        f.message = Bytes{'f', 'u', 'z', 'z'};
        f.ctx = Bytes{'q', 'u', 'o', 'r', 'v', 'e', 'l', 'e', 'r', '-', 'v', '1'};
        f.sig = *mldsa::sign_deterministic(mldsa::ParamSet::MlDsa65, f.keys.secret_key, f.message, f.ctx);
        return f;
      }(),
  };
  return sets[set == mldsa::ParamSet::MlDsa44 ? 0 : 1];
}

// verify(), checked against verify() under the prepared key.
bool verify_both(mldsa::ParamSet set, ByteView pk, ByteView message, ByteView ctx, ByteView sig) {
  const bool plain = mldsa::verify(set, pk, message, ctx, sig);
  auto prepared = mldsa::prepare(set, pk);
  if (prepared.ok() != (pk.size() == mldsa::sizes(set).public_key)) std::abort();
  if (prepared.ok() && mldsa::verify(*prepared, message, ctx, sig) != plain) std::abort();
  return plain;
}

bool same(ByteView a, const Bytes& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

// Takes up to n bytes from the front of `rest`.
ByteView take(ByteView& rest, size_t n) {
  n = std::min(n, rest.size());
  ByteView out = rest.first(n);
  rest = rest.subspan(n);
  return out;
}

}  // namespace
}  // namespace qvl::fuzz::mldsa_verify_target

QVL_FUZZ_TARGET(mldsa_verify) {
  if (size == 0) return 0;
  const auto set = data[0] & 1 ? mldsa::ParamSet::MlDsa65 : mldsa::ParamSet::MlDsa44;
  const Fixed& f = fixed(set);
  ByteView rest(data + 1, size - 1);
  switch ((data[0] >> 1) & 3) {
    case 0:
      if (verify_both(set, f.keys.public_key, f.message, f.ctx, rest) && !same(rest, f.sig)) std::abort();
      break;
    case 1:
      if (verify_both(set, rest, f.message, f.ctx, f.sig) && !same(rest, f.keys.public_key)) std::abort();
      break;
    default: {
      if (rest.size() < 5) return 0;
      const size_t pk_len = (rest[0] | rest[1] << 8) % 4096;
      const size_t sig_len = (rest[2] | rest[3] << 8) % 8192;
      const size_t ctx_len = rest[4] + (data[0] & 8 ? 1 : 0);  // up to 256
      rest = rest.subspan(5);
      ByteView pk = take(rest, pk_len), sig = take(rest, sig_len), ctx = take(rest, ctx_len);
      const bool ok = verify_both(set, pk, rest, ctx, sig);
      if (ok &&
          !(same(pk, f.keys.public_key) && same(sig, f.sig) && same(ctx, f.ctx) && same(rest, f.message)))
        std::abort();
      break;
    }
  }
  return 0;
}
