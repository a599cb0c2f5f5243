#include "crypto/verify.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "crypto/mldsa.h"
#include "crypto/slhdsa.h"
#include "util/fast_hash.h"

namespace qvl::crypto {

namespace {

// The ML-DSA keys verified under last, prepared: an account's transactions
// come one after another, each checked on admission by every node, and
// preparing the key (its hash, the matrix A, the transformed t1) is most of
// a verification. A prepared key answers exactly as the plain key does
// (mldsa::verify), so the cache changes costs only. Two ways in each of 256
// sets, found by a hash of the key and compared in full; at most 512 keys
// (10 MiB of ML-DSA-44 keys, 18 MiB of ML-DSA-65 ones). A key that does not
// fit replaces the way of its set used less recently, so a stream of new
// keys costs what it cost before and no more.
class PreparedKeys {
 public:
  std::shared_ptr<const mldsa::PreparedKey> get(mldsa::ParamSet p, ByteView pk) {
    const uint64_t h = fast_hash(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
    Set& set = sets_[h % kSets];
    {
      std::lock_guard lock(mu_);
      for (size_t w = 0; w < kWays; ++w) {
        const Way& way = set.ways[w];
        if (way.key && way.h == h && way.key->params() == p &&
            std::equal(way.key->public_key().begin(), way.key->public_key().end(), pk.begin(), pk.end())) {
          set.recent = w;
          return way.key;
        }
      }
    }
    auto prepared = mldsa::prepare(p, pk);
    if (!prepared.ok()) return nullptr;
    auto key = std::make_shared<const mldsa::PreparedKey>(std::move(*prepared));
    std::lock_guard lock(mu_);
    const size_t w = set.ways[0].key && (!set.ways[1].key || set.recent == 0) ? 1 : 0;
    set.ways[w] = Way{h, key};
    set.recent = w;
    return key;
  }

 private:
  static constexpr size_t kSets = 256;
  static constexpr size_t kWays = 2;
  struct Way {
    uint64_t h = 0;
    std::shared_ptr<const mldsa::PreparedKey> key;
  };
  struct Set {
    std::array<Way, kWays> ways;
    size_t recent = 0;  // the way found or filled last
  };
  std::mutex mu_;  // leaf lock, held to look up or fill one set
  std::array<Set, kSets> sets_;
};

PreparedKeys& prepared_keys() {
  static PreparedKeys keys;
  return keys;
}

bool verify_mldsa(mldsa::ParamSet p, ByteView public_key, ByteView message, ByteView signature) {
  const ByteView ctx = as_bytes(kSignatureContext);
  if (auto key = prepared_keys().get(p, public_key)) return mldsa::verify(*key, message, ctx, signature);
  return mldsa::verify(p, public_key, message, ctx, signature);
}

}  // namespace

bool verify(Alg alg, ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != alg.public_key_size()) return false;
  if (signature.size() != alg.signature_size()) return false;
  // Both schemes decode the public key as part of verification and answer
  // false for one they refuse.
  switch (alg) {
    case Alg::MlDsa44: return verify_mldsa(mldsa::ParamSet::MlDsa44, public_key, message, signature);
    case Alg::MlDsa65: return verify_mldsa(mldsa::ParamSet::MlDsa65, public_key, message, signature);
    case Alg::SlhDsaSha2_128s:
      return slhdsa::verify(public_key, message, as_bytes(kSignatureContext), signature);
  }
  return false;
}

}  // namespace qvl::crypto
