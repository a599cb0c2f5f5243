#include "crypto/slhdsa.h"

#include <memory>

#include "crypto/sha256.h"
#include "crypto/slhdsa/hash.h"
#include "crypto/slhdsa/lanes.h"

namespace qvl::crypto::slhdsa {
namespace {

static_assert(kSeedSize == kN && kPublicKeySize == 2 * kN && kSecretKeySize == 4 * kN);
static_assert(kSigSize == kSignatureSize);

// Offsets into the secret key SK.seed || SK.prf || PK.seed || PK.root; the
// last two are the public key.
constexpr size_t kSkSeed = 0, kSkPrf = 16, kSkPkSeed = 32;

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
    // Sha256::update copies from data() even for an empty span, whose data()
    // may be null: skip empty parts.
    if (!context.empty()) s.update(context);
    if (!message.empty()) s.update(message);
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
  secure_wipe(pad, sizeof pad);
  secure_wipe(&inner, sizeof inner);
  secure_wipe(&outer, sizeof outer);
  secure_wipe(ih.data(), ih.size());
  secure_wipe(out.data(), out.size());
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

// wots_pkGen (algorithm 6) for the eight key pairs first .. first + 7 of the
// tree that `base` names (its layer and tree address), one per lane: each
// lane runs the same chain at the same step, only the key pair differs.
// Writes eight consecutive n-byte public keys to `out`.
void wots_pk_gen_x8(const HashCtx& ctx, const Adrs& base, uint32_t first, uint8_t* out) {
  // Per lane, the whole T_len input ADRSc || 35 chain ends, padded: 582
  // bytes in ten blocks.
  constexpr size_t kPkMsg = Adrs::kSize + kLen * kN;
  constexpr size_t kPkBlocks = (kPkMsg + 9 + 63) / 64;
  uint8_t pkmsg[kLanes][kPkBlocks * 64];
  uint8_t blk[kLanes][64];
  const uint8_t* blocks[kLanes];
  uint8_t* ends[kLanes];
  LaneWords8 seeded, st, mid;
  LaneBlock w;
  broadcast_state(seeded, ctx.seeded());

  for (int l = 0; l < kLanes; ++l) {
    Adrs pk = base;
    pk.set_type_and_clear(AdrsType::kWotsPk);
    pk.set_key_pair(first + l);
    std::memcpy(pkmsg[l], pk.b, Adrs::kSize);
    pkmsg[l][kPkMsg] = 0x80;
    std::memset(pkmsg[l] + kPkMsg + 1, 0, sizeof pkmsg[l] - kPkMsg - 1);
    const uint64_t bits = (64 + kPkMsg) * 8;
    for (int i = 0; i < 8; ++i)
      pkmsg[l][sizeof pkmsg[l] - 8 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    blocks[l] = blk[l];
  }
  const uint8_t zero[kN] = {};
  for (unsigned i = 0; i < kLen; ++i) {
    // The secret starting values: PRF with the WOTS_PRF address.
    for (int l = 0; l < kLanes; ++l) {
      Adrs a = base;
      a.set_type_and_clear(AdrsType::kWotsPrf);
      a.set_key_pair(first + l);
      a.set_chain(i);
      fill_block(blk[l], a, ctx.sk_seed(), kN);
    }
    load_blocks(w, blocks);
    std::memcpy(st, seeded, sizeof st);
    compress_x8(st, w);
    // The chain: F at hash addresses 0 .. w-2. The block is the address
    // (hash address 0) and the previous output at byte 22, two bytes into
    // word 5: words 5 to 9 are rebuilt from the chaining words each step.
    for (int l = 0; l < kLanes; ++l) {
      Adrs a = base;
      a.set_key_pair(first + l);
      a.set_chain(i);
      a.set_hash(0);
      fill_block(blk[l], a, zero, kN);
    }
    load_blocks(w, blocks);
    // Words 0 to 4 stay fixed along the chain: the first rounds are shared.
    first_rounds_x8(mid, seeded, w);
    for (uint32_t j = 0; j < kW - 1; ++j) {
      for (int l = 0; l < kLanes; ++l) {
        w[5][l] = j << 16 | st[0][l] >> 16;
        w[6][l] = st[0][l] << 16 | st[1][l] >> 16;
        w[7][l] = st[1][l] << 16 | st[2][l] >> 16;
        w[8][l] = st[2][l] << 16 | st[3][l] >> 16;
        w[9][l] = st[3][l] << 16 | 0x8000;
      }
      std::memcpy(st, seeded, sizeof st);
      compress_x8_resumed(st, mid, w);
    }
    for (int l = 0; l < kLanes; ++l) ends[l] = pkmsg[l] + Adrs::kSize + i * kN;
    store_n(st, ends);
  }
  std::memcpy(st, seeded, sizeof st);
  for (size_t b = 0; b < kPkBlocks; ++b) {
    for (int l = 0; l < kLanes; ++l) blocks[l] = pkmsg[l] + 64 * b;
    load_blocks(w, blocks);
    compress_x8(st, w);
  }
  for (int l = 0; l < kLanes; ++l) ends[l] = out + l * kN;
  store_n(st, ends);
  secure_wipe(blk, sizeof blk);
  secure_wipe(st, sizeof st);
  secure_wipe(mid, sizeof mid);
  secure_wipe(w, sizeof w);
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

// Continues chain c (c < kLen) of the WOTS+ key pair that `adrs` names from
// position start[c] for steps[c] steps, in place in vals (kLen values of n
// bytes). Chains of similar length share a pass of eight lanes: they are
// taken longest first, so a pass runs as long as its longest chain and few
// lanes idle.
void wots_chains_x8(const HashCtx& ctx, Adrs adrs, uint8_t* vals, const uint8_t start[kLen],
                    const uint8_t steps[kLen]) {
  uint8_t order[kLen];
  unsigned n = 0;
  for (int len = kW - 1; len > 0; --len)
    for (unsigned c = 0; c < kLen; ++c)
      if (steps[c] == len) order[n++] = static_cast<uint8_t>(c);
  LaneWords8 seeded, st, mid;
  LaneBlock w;
  broadcast_state(seeded, ctx.seeded());
  uint8_t blk[kLanes][64];
  const uint8_t* blocks[kLanes];
  for (int l = 0; l < kLanes; ++l) blocks[l] = blk[l];
  for (unsigned first = 0; first < n; first += kLanes) {
    // Lanes past the last chain repeat it and are not stored.
    uint8_t chain[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      chain[l] = order[first + l < n ? first + l : n - 1];
      adrs.set_chain(chain[l]);
      adrs.set_hash(0);
      fill_block(blk[l], adrs, vals + chain[l] * kN, kN);
      for (int i = 0; i < 4; ++i) st[i][l] = load_be32(vals + chain[l] * kN + 4 * i);
    }
    load_blocks(w, blocks);
    first_rounds_x8(mid, seeded, w);
    const unsigned passes = steps[chain[0]];
    unsigned running = 0;  // lanes whose chain still has steps to go
    for (int l = 0; l < kLanes && first + l < n; ++l) running |= 1u << l;
    for (unsigned j = 0; j < passes; ++j) {
      // As in wots_pk_gen_x8: the hash address and the value sit in words 5 to 9.
      for (int l = 0; l < kLanes; ++l) {
        w[5][l] = static_cast<uint32_t>(start[chain[l]] + j) << 16 | st[0][l] >> 16;
        w[6][l] = st[0][l] << 16 | st[1][l] >> 16;
        w[7][l] = st[1][l] << 16 | st[2][l] >> 16;
        w[8][l] = st[2][l] << 16 | st[3][l] >> 16;
        w[9][l] = st[3][l] << 16 | 0x8000;
      }
      std::memcpy(st, seeded, sizeof st);
      compress_x8_resumed(st, mid, w, running);
      for (int l = 0; l < kLanes; ++l) {
        if ((running >> l & 1) && steps[chain[l]] == j + 1) {
          for (int i = 0; i < 4; ++i) store_be32(vals + chain[l] * kN + 4 * i, st[i][l]);
          running &= ~(1u << l);
        }
      }
    }
  }
}

// wots_pkFromSig (algorithm 8).
void wots_pk_from_sig(const HashCtx& ctx, const uint8_t* sig, const uint8_t* msg, Adrs adrs,
                      uint8_t out[kN]) {
  uint8_t digits[kLen], steps[kLen];
  wots_digits(msg, digits);
  for (unsigned i = 0; i < kLen; ++i) steps[i] = static_cast<uint8_t>(kW - 1 - digits[i]);
  uint8_t ends[kLen * kN];
  std::memcpy(ends, sig, sizeof ends);
  wots_chains_x8(ctx, adrs, ends, digits, steps);
  wots_compress(ctx, adrs, ends, out);
}

// H over eight node pairs: in holds 16 nodes, out receives 8 (may alias
// the start of in); adrs[l] addresses parent l.
void h_x8(const HashCtx& ctx, const Adrs adrs[kLanes], const uint8_t* in, uint8_t* out) {
  uint8_t blk[kLanes][64];
  const uint8_t* blocks[kLanes];
  uint8_t* outs[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    fill_block(blk[l], adrs[l], in + 2 * kN * l, 2 * kN);
    blocks[l] = blk[l];
    outs[l] = out + kN * l;
  }
  LaneWords8 st;
  LaneBlock w;
  broadcast_state(st, ctx.seeded());
  load_blocks(w, blocks);
  compress_x8(st, w);
  store_n(st, outs);
}

// Reduces the 2^levels leaves in `nodes` (n bytes each) to the root in
// place, with `node_adrs(z, i)` giving the address of the node at tree
// height z and in-tree index i. `auth`, if not null, receives the siblings
// on the path of leaf `leaf`, from the bottom.
template <typename AdrsFor>
void reduce_tree(const HashCtx& ctx, uint8_t* nodes, unsigned levels, uint32_t leaf, uint8_t* auth,
                 AdrsFor node_adrs) {
  for (unsigned z = 1; z <= levels; ++z) {
    if (auth) std::memcpy(auth + (z - 1) * kN, nodes + ((leaf >> (z - 1)) ^ 1) * kN, kN);
    const unsigned count = 1u << (levels - z);
    unsigned i = 0;
    // Parents i .. i+7 read children 2i .. 2i+15, which no earlier batch
    // has overwritten.
    for (; i + kLanes <= count; i += kLanes) {
      Adrs a[kLanes];
      for (int l = 0; l < kLanes; ++l) a[l] = node_adrs(z, i + l);
      h_x8(ctx, a, nodes + 2 * i * kN, nodes + i * kN);
    }
    for (; i < count; ++i) ctx.h(node_adrs(z, i), nodes + 2 * i * kN, nodes + i * kN);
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
    secure_wipe(fors, sizeof fors);
    secure_wipe(xmss, sizeof xmss);
  }
};

// Builds the XMSS tree (layer, tree): its root and, if `auth` is set, the
// authentication path of `leaf`.
void xmss_tree(const HashCtx& ctx, Scratch& s, uint32_t layer, uint64_t tree, uint32_t leaf, uint8_t* auth,
               uint8_t root[kN]) {
  Adrs adrs;
  adrs.set_layer(layer);
  adrs.set_tree(tree);
  adrs.set_type_and_clear(AdrsType::kWotsHash);
  for (uint32_t i = 0; i < kTreeLeaves; i += kLanes) wots_pk_gen_x8(ctx, adrs, i, s.xmss + i * kN);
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

// Eight FORS leaves F(PRF(index)) of the key pair that `adrs` (a FORS_TREE
// address) names, at global leaf indices first .. first + 7. If `target`
// is among them, its secret value goes to `secret`.
void fors_leaves_x8(const HashCtx& ctx, const Adrs& adrs, uint32_t first, uint8_t* out, uint32_t target,
                    uint8_t* secret) {
  uint8_t blk[kLanes][64];
  const uint8_t* blocks[kLanes];
  uint8_t* sks[kLanes];
  uint8_t* outs[kLanes];
  LaneWords8 st;
  LaneBlock w;
  for (int l = 0; l < kLanes; ++l) {
    Adrs a = adrs;
    a.set_type_and_clear(AdrsType::kForsPrf);
    a.set_key_pair(adrs.key_pair());
    a.set_tree_index(first + l);
    fill_block(blk[l], a, ctx.sk_seed(), kN);
    blocks[l] = blk[l];
    sks[l] = blk[l] + Adrs::kSize;
    outs[l] = out + l * kN;
  }
  broadcast_state(st, ctx.seeded());
  load_blocks(w, blocks);
  compress_x8(st, w);
  // The F blocks differ from the PRF blocks in the address type and key
  // pair words only; the secret values go where SK.seed was.
  for (int l = 0; l < kLanes; ++l) {
    Adrs a = adrs;
    a.set_tree_height(0);
    a.set_tree_index(first + l);
    std::memcpy(blk[l], a.b, Adrs::kSize);
  }
  store_n(st, sks);
  if (target - first < static_cast<uint32_t>(kLanes)) std::memcpy(secret, sks[target - first], kN);
  broadcast_state(st, ctx.seeded());
  load_blocks(w, blocks);
  compress_x8(st, w);
  store_n(st, outs);
  secure_wipe(blk, sizeof blk);
  secure_wipe(w, sizeof w);
}

// fors_sign (algorithm 16) together with the FORS public key that
// fors_pkFromSig would recompute from it.
void fors_sign(const HashCtx& ctx, Scratch& s, const Digest& d, uint8_t* sig, uint8_t pk[kN]) {
  Adrs adrs = fors_adrs(d.idx_tree, d.idx_leaf);
  uint8_t roots[kForsTrees * kN];
  for (uint32_t i = 0; i < kForsTrees; ++i) {
    uint8_t* out = sig + i * (kForsHeight + 1) * kN;
    const uint32_t base = i << kForsHeight;
    for (uint32_t j = 0; j < kForsLeaves; j += kLanes)
      fors_leaves_x8(ctx, adrs, base + j, s.fors + j * kN, base + d.fors_indices[i], out);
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

// fors_pkFromSig (algorithm 17), the k trees side by side in lanes: each
// tree's path is one F and a steps of H, the same count for every tree.
void fors_pk_from_sig(const HashCtx& ctx, const uint8_t* sig, const Digest& d, uint8_t pk[kN]) {
  Adrs adrs = fors_adrs(d.idx_tree, d.idx_leaf);
  uint8_t roots[kForsTrees * kN];
  uint8_t blk[kLanes][64];
  const uint8_t* blocks[kLanes];
  uint8_t* outs[kLanes];
  uint8_t pair[2 * kN];
  LaneWords8 st;
  LaneBlock w;
  for (uint32_t first = 0; first < kForsTrees; first += kLanes) {
    // Lanes past the last tree repeat it and are not stored.
    const unsigned running = kForsTrees - first >= kLanes ? 0xffu : (1u << (kForsTrees - first)) - 1;
    uint32_t tree[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      tree[l] = first + l < kForsTrees ? first + l : kForsTrees - 1;
      const uint32_t index = (tree[l] << kForsHeight) + d.fors_indices[tree[l]];
      Adrs a = adrs;
      a.set_tree_height(0);
      a.set_tree_index(index);
      fill_block(blk[l], a, sig + tree[l] * (kForsHeight + 1) * kN, kN);
      blocks[l] = blk[l];
      outs[l] = roots + tree[l] * kN;
    }
    for (unsigned k = 0; k <= kForsHeight; ++k) {
      if (k > 0) {
        for (int l = 0; l < kLanes; ++l) {
          const uint32_t idx = d.fors_indices[tree[l]];
          const uint8_t* auth = sig + tree[l] * (kForsHeight + 1) * kN + k * kN;
          const bool right = (idx >> (k - 1)) & 1;
          std::memcpy(pair + (right ? 0 : kN), auth, kN);
          std::memcpy(pair + (right ? kN : 0), outs[l], kN);
          Adrs a = adrs;
          a.set_tree_height(k);
          a.set_tree_index((tree[l] << (kForsHeight - k)) + (idx >> k));
          fill_block(blk[l], a, pair, 2 * kN);
        }
      }
      broadcast_state(st, ctx.seeded());
      load_blocks(w, blocks);
      compress_x8(st, w, running);
      for (int l = 0; l < kLanes; ++l)
        if (running >> l & 1)
          for (int i = 0; i < 4; ++i) store_be32(outs[l] + 4 * i, st[i][l]);
    }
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
  if (!random(seeds)) {
    secure_wipe(seeds, sizeof seeds);
    return Error("SLH-DSA.KeyGen: random number generator failed");
  }
  auto keys = keygen(ByteView(seeds, kSeedSize), ByteView(seeds + kSeedSize, kSeedSize),
                     ByteView(seeds + 2 * kSeedSize, kSeedSize));
  secure_wipe(seeds, sizeof seeds);
  return keys;
}

Result<Bytes> sign(ByteView secret_key, ByteView message, ByteView context, ByteView opt_rand) {
  if (secret_key.size() != kSecretKeySize) return Error("bad sk len");
  if (context.size() > kMaxContextSize) return Error("SLH-DSA.Sign: context string is longer than 255 bytes");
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
  if (!random(opt_rand)) {
    secure_wipe(opt_rand, sizeof opt_rand);
    return Error("SLH-DSA.Sign: random number generator failed");
  }
  auto sig = sign(secret_key, message, context, opt_rand);
  secure_wipe(opt_rand, sizeof opt_rand);
  return sig;
}

bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize ||
      context.size() > kMaxContextSize)
    return false;
  return verify_internal(public_key.data(), PureMessage(context, message), signature.data());
}

}  // namespace qvl::crypto::slhdsa
