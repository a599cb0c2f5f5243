#include "crypto/slhdsa.h"

#include <memory>

#include "crypto/sha256.h"
#include "crypto/slhdsa_hash.h"

namespace qvl::crypto::slhdsa {
namespace {

static_assert(kSigSize == kSignatureSize);

// Offsets into the secret key SK.seed || SK.prf || PK.seed || PK.root.
constexpr size_t kSkSeed = 0, kSkPrf = 16, kSkPkSeed = 32, kSkPkRoot = 48;

// M' = 0x00 || len(ctx) || ctx || M of the pure mode, fed to a hash in pieces
// so that the message is never copied.
struct PureMessage {
  uint8_t head[2];
  ByteView context;
  ByteView message;

  PureMessage(ByteView ctx, ByteView msg)
      : head{0x00, static_cast<uint8_t>(ctx.size())}, context(ctx), message(msg) {}
  void feed(Sha256& s) const {
    s.update(head);
    s.update(context);
    s.update(message);
  }
};

// PRF_msg(SK.prf, opt_rand, M) = Trunc_n(HMAC-SHA-256(SK.prf, opt_rand || M)).
void prf_msg(const uint8_t* sk_prf, const uint8_t* opt_rand, const PureMessage& m, uint8_t r[kN]) {
  uint8_t pad[64];
  for (size_t i = 0; i < 64; ++i) pad[i] = (i < kN ? sk_prf[i] : 0) ^ 0x36;
  Sha256 inner;
  inner.update(pad);
  inner.update(ByteView(opt_rand, kN));
  m.feed(inner);
  Hash ih = inner.finish();
  for (size_t i = 0; i < 64; ++i) pad[i] = (i < kN ? sk_prf[i] : 0) ^ 0x5c;
  Sha256 outer;
  outer.update(pad);
  outer.update(ih);
  Hash out = outer.finish();
  std::memcpy(r, out.data(), kN);
  wipe(pad, sizeof pad);
  wipe(&inner, sizeof inner);
  wipe(&outer, sizeof outer);
  wipe(ih.data(), ih.size());
  wipe(out.data(), out.size());
}

// The message digest split into its three parts (FIPS 205 algorithm 19).
struct Digest {
  uint32_t fors_indices[kForsTrees];
  uint64_t idx_tree;
  uint32_t idx_leaf;
};

// base_2b: `count` integers of `bits` bits each, read big-endian from `in`.
template <typename T>
void base_2b(const uint8_t* in, unsigned bits, unsigned count, T* out) {
  uint32_t total = 0;
  unsigned have = 0;
  for (unsigned i = 0; i < count; ++i) {
    while (have < bits) {
      total = (total << 8) | *in++;
      have += 8;
    }
    have -= bits;
    out[i] = static_cast<T>((total >> have) & ((1u << bits) - 1));
  }
}

// H_msg(R, PK.seed, PK.root, M) = MGF1-SHA-256(R || PK.seed ||
// SHA-256(R || PK.seed || PK.root || M), m), then split into the FORS
// indices, the tree index and the leaf index.
Digest hash_message(const uint8_t* r, const uint8_t* pk, const PureMessage& m) {
  Sha256 s;
  s.update(ByteView(r, kN));
  s.update(ByteView(pk, kPublicKeySize));
  m.feed(s);
  Hash inner = s.finish();
  uint8_t seed[2 * kN + 32];
  std::memcpy(seed, r, kN);
  std::memcpy(seed + kN, pk, kN);
  std::memcpy(seed + 2 * kN, inner.data(), inner.size());
  uint8_t digest[kDigestSize];
  mgf1_sha256(seed, digest);

  Digest d;
  base_2b(digest, kForsHeight, kForsTrees, d.fors_indices);
  // md is the first ceil(k*a/8) = 21 bytes; then 7 bytes of tree index and
  // 2 of leaf index.
  const uint8_t* p = digest + (kForsTrees * kForsHeight + 7) / 8;
  uint64_t tree = 0;
  for (int i = 0; i < 7; ++i) tree = tree << 8 | p[i];
  d.idx_tree = tree & ((uint64_t{1} << (kFullHeight - kTreeHeight)) - 1);
  d.idx_leaf = (uint32_t{p[7]} << 8 | p[8]) & (kTreeLeaves - 1);
  return d;
}

// The base-w digits of an n-byte message followed by its checksum digits.
void wots_digits(const uint8_t* msg, uint8_t digits[kLen]) {
  base_2b(msg, kLogW, kLen1, digits);
  uint32_t csum = 0;
  for (unsigned i = 0; i < kLen1; ++i) csum += kW - 1 - digits[i];
  csum <<= (8 - (kLen2 * kLogW) % 8) % 8;
  uint8_t cb[2] = {static_cast<uint8_t>(csum >> 8), static_cast<uint8_t>(csum)};
  base_2b(cb, kLogW, kLen2, digits + kLen1);
}

// chain: `steps` applications of F starting at position `start`.
void chain(const HashCtx& ctx, uint8_t* x, unsigned start, unsigned steps, Adrs& adrs) {
  for (unsigned j = start; j < start + steps; ++j) {
    adrs.set_hash(j);
    ctx.f(adrs, x, x);
  }
}

// The address of WOTS+ secret values for the key pair that `adrs` names.
Adrs wots_prf_adrs(const Adrs& adrs) {
  Adrs sk = adrs;
  sk.set_type_and_clear(AdrsType::kWotsPrf);
  sk.set_key_pair(adrs.key_pair());
  return sk;
}

// T_len over the chain ends: the WOTS+ public key.
void wots_compress(const HashCtx& ctx, const Adrs& adrs, const uint8_t* ends, uint8_t* out) {
  Adrs pk = adrs;
  pk.set_type_and_clear(AdrsType::kWotsPk);
  pk.set_key_pair(adrs.key_pair());
  ctx.t(pk, ends, kLen, out);
}

// wots_pkGen (algorithm 6). `adrs` is a WOTS_HASH address with its key pair.
void wots_pk_gen(const HashCtx& ctx, Adrs adrs, uint8_t out[kN]) {
  uint8_t ends[kLen * kN];
  Adrs sk = wots_prf_adrs(adrs);
  for (unsigned i = 0; i < kLen; ++i) {
    sk.set_chain(i);
    ctx.prf(sk, ends + i * kN);
    adrs.set_chain(i);
    chain(ctx, ends + i * kN, 0, kW - 1, adrs);
  }
  wots_compress(ctx, adrs, ends, out);
}

// wots_sign (algorithm 7).
void wots_sign(const HashCtx& ctx, const uint8_t* msg, Adrs adrs, uint8_t* sig) {
  uint8_t digits[kLen];
  wots_digits(msg, digits);
  Adrs sk = wots_prf_adrs(adrs);
  for (unsigned i = 0; i < kLen; ++i) {
    sk.set_chain(i);
    ctx.prf(sk, sig + i * kN);
    adrs.set_chain(i);
    chain(ctx, sig + i * kN, 0, digits[i], adrs);
  }
}

// wots_pkFromSig (algorithm 8).
void wots_pk_from_sig(const HashCtx& ctx, const uint8_t* sig, const uint8_t* msg, Adrs adrs,
                      uint8_t out[kN]) {
  uint8_t digits[kLen];
  wots_digits(msg, digits);
  uint8_t ends[kLen * kN];
  std::memcpy(ends, sig, sizeof ends);
  for (unsigned i = 0; i < kLen; ++i) {
    adrs.set_chain(i);
    chain(ctx, ends + i * kN, digits[i], kW - 1 - digits[i], adrs);
  }
  wots_compress(ctx, adrs, ends, out);
}

// Reduces `count` nodes at height `height` (contiguous, n bytes each) to the
// root in place, with `node_adrs` giving the address of the parent at tree
// height z and in-tree index i. `auth`, if not null, receives the siblings on
// the path of leaf `leaf` (one per level, from the bottom).
template <typename AdrsFor>
void reduce_tree(const HashCtx& ctx, uint8_t* nodes, unsigned levels, uint32_t leaf, uint8_t* auth,
                 AdrsFor node_adrs) {
  for (unsigned z = 1; z <= levels; ++z) {
    if (auth) std::memcpy(auth + (z - 1) * kN, nodes + ((leaf >> (z - 1)) ^ 1) * kN, kN);
    unsigned count = 1u << (levels - z);
    for (unsigned i = 0; i < count; ++i) {
      Adrs a = node_adrs(z, i);
      ctx.h(a, nodes + 2 * i * kN, nodes + i * kN);
    }
  }
}

// Climbs from `node` at in-tree index `index` through the authentication
// path `auth` (levels entries) to the root; `adrs` is the address of the
// tree's nodes and `base` the tree index of this tree's first leaf.
void climb(const HashCtx& ctx, uint8_t node[kN], uint32_t index, const uint8_t* auth, unsigned levels,
           Adrs adrs, uint32_t base) {
  uint8_t pair[2 * kN];
  for (unsigned k = 0; k < levels; ++k) {
    adrs.set_tree_height(k + 1);
    adrs.set_tree_index((base >> (k + 1)) + (index >> (k + 1)));
    if ((index >> k) & 1) {
      std::memcpy(pair, auth + k * kN, kN);
      std::memcpy(pair + kN, node, kN);
    } else {
      std::memcpy(pair, node, kN);
      std::memcpy(pair + kN, auth + k * kN, kN);
    }
    ctx.h(adrs, pair, node);
  }
}

// Working memory of one key generation or signature, on the heap: the leaves
// of one FORS tree and of one XMSS tree.
struct Scratch {
  uint8_t fors[kForsLeaves * kN];
  uint8_t xmss[kTreeLeaves * kN];
  ~Scratch() {
    wipe(fors, sizeof fors);
    wipe(xmss, sizeof xmss);
  }
};

// Builds the XMSS tree (layer, tree): its root and, if `auth` is set, the
// authentication path of `leaf`.
void xmss_tree(const HashCtx& ctx, Scratch& s, uint32_t layer, uint64_t tree, uint32_t leaf,
               uint8_t* auth, uint8_t root[kN]) {
  Adrs adrs;
  adrs.set_layer(layer);
  adrs.set_tree(tree);
  adrs.set_type_and_clear(AdrsType::kWotsHash);
  for (uint32_t i = 0; i < kTreeLeaves; ++i) {
    adrs.set_key_pair(i);
    wots_pk_gen(ctx, adrs, s.xmss + i * kN);
  }
  Adrs node = adrs;
  node.set_type_and_clear(AdrsType::kTree);
  reduce_tree(ctx, s.xmss, kTreeHeight, leaf, auth, [&](unsigned z, unsigned i) {
    Adrs a = node;
    a.set_tree_height(z);
    a.set_tree_index(i);
    return a;
  });
  std::memcpy(root, s.xmss, kN);
}

// xmss_sign (algorithm 11) of `msg` by leaf `leaf`, also returning the root
// of the tree, which the next layer signs.
void xmss_sign(const HashCtx& ctx, Scratch& s, const uint8_t* msg, uint32_t layer, uint64_t tree,
               uint32_t leaf, uint8_t* sig, uint8_t root[kN]) {
  uint8_t top[kN];  // `root` may alias `msg`
  xmss_tree(ctx, s, layer, tree, leaf, sig + kLen * kN, top);
  Adrs adrs;
  adrs.set_layer(layer);
  adrs.set_tree(tree);
  adrs.set_type_and_clear(AdrsType::kWotsHash);
  adrs.set_key_pair(leaf);
  wots_sign(ctx, msg, adrs, sig);
  std::memcpy(root, top, kN);
}

// xmss_pkFromSig (algorithm 10).
void xmss_pk_from_sig(const HashCtx& ctx, uint32_t leaf, const uint8_t* sig, const uint8_t* msg,
                      uint32_t layer, uint64_t tree, uint8_t root[kN]) {
  Adrs adrs;
  adrs.set_layer(layer);
  adrs.set_tree(tree);
  adrs.set_type_and_clear(AdrsType::kWotsHash);
  adrs.set_key_pair(leaf);
  wots_pk_from_sig(ctx, sig, msg, adrs, root);
  adrs.set_type_and_clear(AdrsType::kTree);
  climb(ctx, root, leaf, sig + kLen * kN, kTreeHeight, adrs, 0);
}

// ht_sign (algorithm 12) of the FORS public key.
void ht_sign(const HashCtx& ctx, Scratch& s, const uint8_t* msg, uint64_t idx_tree, uint32_t idx_leaf,
             uint8_t* sig) {
  uint8_t node[kN];
  std::memcpy(node, msg, kN);
  for (uint32_t j = 0; j < kLayers; ++j) {
    xmss_sign(ctx, s, node, j, idx_tree, idx_leaf, sig + j * kXmssSigSize, node);
    idx_leaf = static_cast<uint32_t>(idx_tree & (kTreeLeaves - 1));
    idx_tree >>= kTreeHeight;
  }
}

// ht_verify (algorithm 13).
bool ht_verify(const HashCtx& ctx, const uint8_t* msg, const uint8_t* sig, uint64_t idx_tree,
               uint32_t idx_leaf, const uint8_t* pk_root) {
  uint8_t node[kN];
  std::memcpy(node, msg, kN);
  for (uint32_t j = 0; j < kLayers; ++j) {
    xmss_pk_from_sig(ctx, idx_leaf, sig + j * kXmssSigSize, node, j, idx_tree, node);
    idx_leaf = static_cast<uint32_t>(idx_tree & (kTreeLeaves - 1));
    idx_tree >>= kTreeHeight;
  }
  // The root is public; a constant-time comparison is not needed.
  return std::memcmp(node, pk_root, kN) == 0;
}

// The FORS addresses for the key pair (idx_tree, idx_leaf) of layer 0.
Adrs fors_adrs(uint64_t idx_tree, uint32_t idx_leaf) {
  Adrs adrs;
  adrs.set_tree(idx_tree);
  adrs.set_type_and_clear(AdrsType::kForsTree);
  adrs.set_key_pair(idx_leaf);
  return adrs;
}

// T_k over the FORS roots: the FORS public key.
void fors_compress(const HashCtx& ctx, const Adrs& adrs, const uint8_t* roots, uint8_t out[kN]) {
  Adrs pk = adrs;
  pk.set_type_and_clear(AdrsType::kForsRoots);
  pk.set_key_pair(adrs.key_pair());
  ctx.t(pk, roots, kForsTrees, out);
}

// fors_sign (algorithm 16) together with the FORS public key that
// fors_pkFromSig would recompute from it.
void fors_sign(const HashCtx& ctx, Scratch& s, const Digest& d, uint8_t* sig, uint8_t pk[kN]) {
  Adrs adrs = fors_adrs(d.idx_tree, d.idx_leaf);
  Adrs sk_adrs = adrs;
  sk_adrs.set_type_and_clear(AdrsType::kForsPrf);
  sk_adrs.set_key_pair(adrs.key_pair());
  uint8_t roots[kForsTrees * kN];
  for (uint32_t i = 0; i < kForsTrees; ++i) {
    uint8_t* out = sig + i * (kForsHeight + 1) * kN;
    const uint32_t base = i << kForsHeight;
    Adrs leaf = adrs;
    leaf.set_tree_height(0);
    for (uint32_t j = 0; j < kForsLeaves; ++j) {
      sk_adrs.set_tree_index(base + j);
      uint8_t* node = s.fors + j * kN;
      ctx.prf(sk_adrs, node);
      if (j == d.fors_indices[i]) std::memcpy(out, node, kN);
      leaf.set_tree_index(base + j);
      ctx.f(leaf, node, node);
    }
    reduce_tree(ctx, s.fors, kForsHeight, d.fors_indices[i], out + kN, [&](unsigned z, unsigned k) {
      Adrs a = adrs;
      a.set_tree_height(z);
      a.set_tree_index((i << (kForsHeight - z)) + k);
      return a;
    });
    std::memcpy(roots + i * kN, s.fors, kN);
  }
  fors_compress(ctx, adrs, roots, pk);
}

// fors_pkFromSig (algorithm 17).
void fors_pk_from_sig(const HashCtx& ctx, const uint8_t* sig, const Digest& d, uint8_t pk[kN]) {
  Adrs adrs = fors_adrs(d.idx_tree, d.idx_leaf);
  uint8_t roots[kForsTrees * kN];
  for (uint32_t i = 0; i < kForsTrees; ++i) {
    const uint8_t* part = sig + i * (kForsHeight + 1) * kN;
    const uint32_t base = i << kForsHeight;
    uint8_t* node = roots + i * kN;
    adrs.set_tree_height(0);
    adrs.set_tree_index(base + d.fors_indices[i]);
    ctx.f(adrs, part, node);
    climb(ctx, node, d.fors_indices[i], part + kN, kForsHeight, adrs, base);
  }
  fors_compress(ctx, adrs, roots, pk);
}

// slh_sign_internal (algorithm 19) over M' in pieces.
void sign_internal(const uint8_t* sk, const PureMessage& m, const uint8_t* opt_rand, uint8_t* sig) {
  const uint8_t* pk = sk + kSkPkSeed;
  HashCtx ctx(sk + kSkPkSeed, sk + kSkSeed);
  auto scratch = std::make_unique<Scratch>();
  uint8_t* r = sig;
  prf_msg(sk + kSkPrf, opt_rand, m, r);
  Digest d = hash_message(r, pk, m);
  uint8_t fors_pk[kN];
  fors_sign(ctx, *scratch, d, sig + kN, fors_pk);
  ht_sign(ctx, *scratch, fors_pk, d.idx_tree, d.idx_leaf, sig + kN + kForsSigSize);
}

// slh_verify_internal (algorithm 20); lengths already checked.
bool verify_internal(const uint8_t* pk, const PureMessage& m, const uint8_t* sig) {
  HashCtx ctx(pk, nullptr);
  Digest d = hash_message(sig, pk, m);
  uint8_t fors_pk[kN];
  fors_pk_from_sig(ctx, sig + kN, d, fors_pk);
  return ht_verify(ctx, fors_pk, sig + kN + kForsSigSize, d.idx_tree, d.idx_leaf, pk + kN);
}

}  // namespace

Keys::~Keys() { wipe(secret_key.data(), secret_key.size()); }

Result<Keys> keygen(ByteView sk_seed, ByteView sk_prf, ByteView pk_seed) {
  if (sk_seed.size() != kSeedSize || sk_prf.size() != kSeedSize || pk_seed.size() != kSeedSize)
    return Error("SLH-DSA.KeyGen: each seed must be 16 bytes");
  HashCtx ctx(pk_seed.data(), sk_seed.data());
  auto scratch = std::make_unique<Scratch>();
  uint8_t root[kN];
  xmss_tree(ctx, *scratch, kLayers - 1, 0, 0, nullptr, root);
  Keys keys;
  keys.public_key.reserve(kPublicKeySize);
  keys.public_key.insert(keys.public_key.end(), pk_seed.begin(), pk_seed.end());
  keys.public_key.insert(keys.public_key.end(), root, root + kN);
  keys.secret_key.reserve(kSecretKeySize);
  keys.secret_key.insert(keys.secret_key.end(), sk_seed.begin(), sk_seed.end());
  keys.secret_key.insert(keys.secret_key.end(), sk_prf.begin(), sk_prf.end());
  keys.secret_key.insert(keys.secret_key.end(), keys.public_key.begin(), keys.public_key.end());
  return keys;
}

Result<Keys> generate(const RandomSource& random) {
  uint8_t seeds[3 * kSeedSize];
  Status got = random(seeds);
  if (!got.ok()) {
    wipe(seeds, sizeof seeds);
    return Error("SLH-DSA.KeyGen: random number generator failed");
  }
  auto keys = keygen(ByteView(seeds, kSeedSize), ByteView(seeds + kSeedSize, kSeedSize),
                     ByteView(seeds + 2 * kSeedSize, kSeedSize));
  wipe(seeds, sizeof seeds);
  return keys;
}

Result<Bytes> sign(ByteView secret_key, ByteView message, ByteView context, ByteView opt_rand) {
  if (secret_key.size() != kSecretKeySize) return Error("bad sk len");
  if (context.size() > kMaxContextSize)
    return Error("SLH-DSA.Sign: context string is longer than 255 bytes");
  if (opt_rand.size() != kSeedSize) return Error("SLH-DSA.Sign: opt_rand must be 16 bytes");
  Bytes sig(kSignatureSize);
  sign_internal(secret_key.data(), PureMessage(context, message), opt_rand.data(), sig.data());
  return sig;
}

Result<Bytes> sign_deterministic(ByteView secret_key, ByteView message, ByteView context) {
  if (secret_key.size() != kSecretKeySize) return Error("bad sk len");
  return sign(secret_key, message, context, secret_key.subspan(kSkPkSeed, kSeedSize));
}

Result<Bytes> sign_randomized(ByteView secret_key, ByteView message, ByteView context,
                              const RandomSource& random) {
  if (secret_key.size() != kSecretKeySize) return Error("bad sk len");
  uint8_t opt_rand[kSeedSize];
  if (!random(opt_rand).ok()) {
    wipe(opt_rand, sizeof opt_rand);
    return Error("SLH-DSA.Sign: random number generator failed");
  }
  auto sig = sign(secret_key, message, context, opt_rand);
  wipe(opt_rand, sizeof opt_rand);
  return sig;
}

bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize ||
      context.size() > kMaxContextSize)
    return false;
  return verify_internal(public_key.data(), PureMessage(context, message), signature.data());
}

}  // namespace qvl::crypto::slhdsa
