#include "crypto/mldsa.h"

#include <atomic>
#include <memory>

#include "crypto/keccak.h"
#include "crypto/mldsa/kernels.h"
#include "crypto/mldsa/pack.h"
#include "crypto/mldsa/params.h"
#include "crypto/mldsa/poly.h"
#include "crypto/mldsa/sample.h"
#include "util/cpu.h"

namespace qvl::crypto::mldsa {
namespace {

using namespace detail;

// FIPS 204 appendix C lets the rejection loop end after at least 814
// attempts: a valid key needs more with probability about 2^-256 or less,
// and the bound keeps the 16-bit nonce of ExpandMask from wrapping.
constexpr int kMaxAttempts = 814;

// detail::ntt_products_for_testing.
std::atomic<bool> ntt_products_forced{false};

// H of FIPS 204: SHAKE256 over the concatenation of the parts.
void shake256(std::span<uint8_t> out, std::initializer_list<ByteView> parts) {
  Shake256 h;
  for (ByteView p : parts) h.absorb(p);
  h.squeeze(out);
  wipe(&h, sizeof h);
}

// Scratch space of one operation, on the heap (the ML-DSA-65 signer needs
// about 95 KiB) and wiped when it goes.
template <class W>
struct Wiped {
  std::unique_ptr<W> w{new W};
  ~Wiped() { wipe(w.get(), sizeof(W)); }
  W* operator->() { return w.get(); }
  W& operator*() { return *w; }
};

template <class P>
struct Scheme {
  static constexpr int K = P::K, L = P::L;

  // --- encodings (FIPS 204 section 7.2) ---

  static void pack_eta(uint8_t* out, const Poly& s) { poly_pack(out, s, P::eta_bits, P::eta, true); }
  // Returns 1 if a coefficient falls outside [-eta, eta] (only values below
  // -eta can be encoded), else 0; branch-free, as the key is secret.
  static uint32_t unpack_eta(Poly& s, const uint8_t* in) {
    poly_unpack(s, in, P::eta_bits, P::eta, 0);
    uint32_t bad = 0;
    for (int32_t v : s.c) bad |= static_cast<uint32_t>(v + P::eta) >> 31;
    return bad;
  }
  static void pack_t0(uint8_t* out, const Poly& t0) { poly_pack(out, t0, 13, 1 << 12, true); }
  static void unpack_t0(Poly& t0, const uint8_t* in) { poly_unpack(t0, in, 13, 1 << 12, 0); }
  static void pack_z(uint8_t* out, const Poly& z) {
    pack_bits<P::z_bits>(out, z, [](int32_t v) { return P::gamma1 - v; });
  }
  static void unpack_z(Poly& z, const uint8_t* in) { poly_unpack(z, in, P::z_bits, P::gamma1, 0); }
  static void pack_w1(uint8_t* out, const Poly* w1) {
    for (int i = 0; i < K; ++i) poly_pack_w1(out + i * P::w1_poly_bytes, w1[i], P::w1_bits);
  }

  // --- key generation (algorithm 6) ---

  struct KeygenWork {
    Poly a[K * L], s[L + K], s1_hat[L], t[K], t1, t0;  // s = (s1, s2)
    uint8_t seed_in[kSeedInBytes], expanded[kExpandedBytes];
  };

  static void keygen(const Seed& xi, uint8_t* pk, uint8_t* sk) {
    Wiped<KeygenWork> w;
    std::memcpy(w->seed_in, xi.data(), kSeedBytes);
    w->seed_in[kSeedBytes] = K;
    w->seed_in[kSeedBytes + 1] = L;
    shake256(w->expanded, {w->seed_in});
    const uint8_t* rho = w->expanded;
    const uint8_t* rhoprime = w->expanded + kExpandedRhoPrime;
    const uint8_t* key = w->expanded + kExpandedKey;

    expand_a_and_s(w->a, rho, K, L, w->s, rhoprime, L + K, P::eta);
    const Poly* s1 = w->s;
    const Poly* s2 = w->s + L;
    for (int j = 0; j < L; ++j) {
      w->s1_hat[j] = s1[j];
      ntt(w->s1_hat[j]);
    }

    uint8_t* pk_t1 = pk + kPkT1;
    uint8_t* sk_s1 = sk + kSkS1;
    uint8_t* sk_s2 = sk_s1 + L * P::eta_poly_bytes;
    uint8_t* sk_t0 = sk_s2 + K * P::eta_poly_bytes;
    std::memcpy(pk, rho, kSeedBytes);
    for (int i = 0; i < K; ++i) {
      Poly& t = w->t[i];
      dot(t, &w->a[i * L], w->s1_hat, L);
      invntt_tomont(t);
      poly_add(t, s2[i]);
      poly_reduce(t);
      poly_caddq(t);
      for (int n = 0; n < kN; ++n) power2round(t.c[n], w->t1.c[n], w->t0.c[n]);
      poly_pack(pk_t1 + i * P::t1_poly_bytes, w->t1, 10, 0, false);
      pack_t0(sk_t0 + i * P::t0_poly_bytes, w->t0);
    }

    std::memcpy(sk, rho, kSeedBytes);
    std::memcpy(sk + kSkKey, key, kSeedBytes);
    shake256(std::span(sk + kSkTr, kTrBytes), {ByteView(pk, P::public_key_bytes)});  // tr = H(pk)
    for (int j = 0; j < L + K; ++j) pack_eta(sk_s1 + j * P::eta_poly_bytes, w->s[j]);
  }

  // --- signing (algorithm 7) ---

  // The forms of the products with c, all exact: in the NTT domain (one
  // pointwise product and one inverse transform, centred back to the
  // integer, as |c s1|, |c s2| <= tau eta and |c t0| <= tau 2^12 lie far
  // inside (-q/2, q/2)), the AVX-512 code's choice; as tau shifted sums
  // (mldsa/poly.h), which the portable code runs faster than its
  // transforms; and mixed, the AVX2 code's choice (decision 436): s1 and s2
  // as 16-bit shifted sums, which AVX2 adds sixteen at a time in about half
  // the time of a product through the transforms, t0 in the NTT domain,
  // where 32-bit sums would take as long as the transforms. NTT(c) is then
  // computed only by an attempt that reaches c t0.
  struct NttProducts {
    using Small = Poly;  // NTT(s1), NTT(s2)
    using Wide = Poly;   // NTT(t0)
    using C = Poly;      // NTT(c)
    static void prepare(Poly& f, const Poly& s) {
      f = s;
      ntt(f);
    }
    static void challenge(C& out, const Poly& c) {
      out = c;
      ntt(out);
    }
    static void multiply(Poly& r, const C& c_hat, const Poly& s_hat) {
      pointwise(r, c_hat, s_hat);  // |c_hat|, |s_hat| < 9q: the product is below 2^31 q
      invntt_tomont(r);
      poly_center(r);
    }
  };
  struct SparseProducts {
    using Small = Shifted16;
    using Wide = Shifted32;
    using C = Challenge;
    template <class F>
    static void prepare(F& f, const Poly& s) {
      shift_prepare(f, s);
    }
    static void challenge(C& out, const Poly& c) { out = challenge_of(c); }
    template <class F>
    static void multiply(Poly& r, C& c, const F& f) {
      challenge_mul(r, c, f);
    }
  };
  struct MixedProducts {
    using Small = Shifted16;
    using Wide = Poly;  // NTT(t0)
    struct C {
      Challenge sparse;
      const Poly* c;  // the challenge itself, for its transform
      Poly c_hat;
      bool transformed;
    };
    static void prepare(Shifted16& f, const Poly& s) { shift_prepare(f, s); }
    static void prepare(Poly& f, const Poly& s) { NttProducts::prepare(f, s); }
    static void challenge(C& out, const Poly& c) {
      out.sparse = challenge_of(c);
      out.c = &c;
      out.transformed = false;
    }
    static void multiply(Poly& r, C& c, const Shifted16& f) { challenge_mul(r, c.sparse, f); }
    static void multiply(Poly& r, C& c, const Poly& t0_hat) {
      if (!c.transformed) {
        NttProducts::challenge(c.c_hat, *c.c);
        c.transformed = true;
      }
      NttProducts::multiply(r, c.c_hat, t0_hat);
    }
  };

  template <class X>
  struct SignWork {
    Poly a[K * L];  // A, in the NTT domain
    typename X::Small s1[L], s2[K];
    typename X::Wide t0[K];
    typename X::C c_prepared;
    // y[0, L) is the mask of the current attempt; past it wait the next
    // attempts' polynomials already drawn (decision 431).
    Poly y[L + kMaxMaskGroup - 1], z[L], w0[K], w1[K], h[K], c;
    int y_first = 0, y_count = 0;  // y[i] has nonce y_first + i, i < y_count
    uint8_t key[kSeedBytes], mu[kTrBytes], rhopp[kCrhBytes], ctilde[P::ctilde_bytes];
    uint8_t w1_packed[K * P::w1_poly_bytes];
  };

  // `prefix` and `message` together are M'.
  static Status sign(ByteView sk, ByteView prefix, ByteView message, const Rnd& rnd, uint8_t* sig) {
    if (sk.size() != P::secret_key_bytes) return Error("bad sk len");
    if (!vector_code_selected()) return sign_with<SparseProducts>(sk, prefix, message, rnd, sig);
    if (cpu::kernel() == cpu::Kernel::kAvx512 || ntt_products_forced.load(std::memory_order_relaxed))
      return sign_with<NttProducts>(sk, prefix, message, rnd, sig);
    return sign_with<MixedProducts>(sk, prefix, message, rnd, sig);
  }

  template <class X>
  static Status sign_with(ByteView sk, ByteView prefix, ByteView message, const Rnd& rnd, uint8_t* sig) {
    Wiped<SignWork<X>> w;
    const uint8_t* rho = sk.data();
    const uint8_t* tr = sk.data() + kSkTr;
    const uint8_t* sk_s1 = sk.data() + kSkS1;
    const uint8_t* sk_s2 = sk_s1 + L * P::eta_poly_bytes;
    const uint8_t* sk_t0 = sk_s2 + K * P::eta_poly_bytes;
    std::memcpy(w->key, sk.data() + kSkKey, kSeedBytes);
    Poly& tmp = w->c;
    uint32_t bad = 0;
    for (int j = 0; j < L; ++j) {
      bad |= unpack_eta(tmp, sk_s1 + j * P::eta_poly_bytes);
      X::prepare(w->s1[j], tmp);
    }
    for (int i = 0; i < K; ++i) {
      bad |= unpack_eta(tmp, sk_s2 + i * P::eta_poly_bytes);
      X::prepare(w->s2[i], tmp);
    }
    if (bad) return Error("ML-DSA.Sign: malformed secret key");
    for (int i = 0; i < K; ++i) {
      unpack_t0(tmp, sk_t0 + i * P::t0_poly_bytes);
      X::prepare(w->t0[i], tmp);
    }

    shake256(w->mu, {ByteView(tr, kTrBytes), prefix, message});
    shake256(w->rhopp, {w->key, rnd, w->mu});
    expand_a(w->a, rho, K, L);

    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      if (try_sign(*w, attempt * L, sig)) return {};
    }
    return Error("ML-DSA.Sign: no signature within the attempt limit");
  }

  // y[0, L) = ExpandMask(rho'', kappa), with the polynomials that an earlier
  // draw left for this attempt. Draws take whole groups of mask_group():
  // the several-way sponges draw that many for the price of one, and the
  // attempts use consecutive nonces, so the rest serve the next attempts.
  // Each y[i] is the polynomial of its nonce whoever drew it.
  template <class X>
  static void next_mask(SignWork<X>& w, int kappa) {
    const int kept = w.y_first + w.y_count - kappa;  // kappa >= y_first, as attempts go up
    if (kept > 0) {
      std::memmove(w.y, w.y + (kappa - w.y_first), sizeof(Poly) * static_cast<size_t>(kept));
    }
    const int have = kept > 0 ? kept : 0;
    const int group = mask_group();
    const int draw = L > have ? (L - have + group - 1) / group * group : 0;
    if (draw > 0) expand_mask(w.y + have, w.rhopp, kappa + have, draw, P::z_bits - 1);
    w.y_first = kappa;
    w.y_count = have + draw;
  }

  // One pass of the rejection loop; true if it wrote the signature.
  template <class X>
  static bool try_sign(SignWork<X>& w, int kappa, uint8_t* sig) {
    next_mask(w, kappa);
    for (int j = 0; j < L; ++j) {
      w.z[j] = w.y[j];
      ntt(w.z[j]);
    }
    // w = A y; w1 = HighBits(w), kept with the low bits w0.
    for (int i = 0; i < K; ++i) {
      Poly& t = w.h[i];
      dot(t, &w.a[i * L], w.z, L);
      invntt_tomont(t);
      poly_decompose(w.w1[i], w.w0[i], t, P::gamma2);
    }
    pack_w1(w.w1_packed, w.w1);
    shake256(w.ctilde, {w.mu, w.w1_packed});
    sample_in_ball(w.c, w.ctilde, P::tau);
    X::challenge(w.c_prepared, w.c);

    // The three norm checks, cheapest expected work first: r0 fails most
    // often. Leaving at the first polynomial that fails is fine: a rejected
    // attempt is discarded, and which check or polynomial failed tells
    // nothing about the key (FIPS 204 section 3.6.3, the round 3 Dilithium
    // submission section 5.5). The products with c are exact integers,
    // so no reduction mod q is needed on the way.
    //
    // r0 = LowBits(w - c s2), taken as w0 - c s2: equal whenever it passes.
    for (int i = 0; i < K; ++i) {
      X::multiply(w.h[i], w.c_prepared, w.s2[i]);
      poly_sub(w.w0[i], w.h[i]);
      if (exceeds(w.w0[i], P::gamma2 - P::beta)) return false;
    }
    // z = y + c s1
    for (int j = 0; j < L; ++j) {
      X::multiply(w.z[j], w.c_prepared, w.s1[j]);
      poly_add(w.z[j], w.y[j]);
      if (exceeds(w.z[j], P::gamma1 - P::beta)) return false;
    }
    // c t0, then the hints h = MakeHint(-c t0, w - c s2 + c t0).
    for (int i = 0; i < K; ++i) {
      X::multiply(w.h[i], w.c_prepared, w.t0[i]);
      if (exceeds(w.h[i], P::gamma2)) return false;
    }
    int ones = 0;
    for (int i = 0; i < K; ++i) {
      poly_add(w.w0[i], w.h[i]);
      ones += poly_make_hint(w.h[i], w.w0[i], w.w1[i], P::gamma2);
    }
    if (ones > P::omega) return false;

    // The attempt succeeded: from here everything is the public signature.
    std::memcpy(sig, w.ctilde, P::ctilde_bytes);
    uint8_t* z_out = sig + P::ctilde_bytes;
    for (int j = 0; j < L; ++j) pack_z(z_out + j * P::z_poly_bytes, w.z[j]);
    uint8_t* hints = z_out + L * P::z_poly_bytes;
    std::memset(hints, 0, P::omega + K);
    int at = 0;
    for (int i = 0; i < K; ++i) {
      for (int n = 0; n < kN; ++n)
        if (w.h[i].c[n]) hints[at++] = static_cast<uint8_t>(n);
      hints[P::omega + i] = static_cast<uint8_t>(at);
    }
    return true;
  }

  // --- verification (algorithm 8) ---

  // What verification takes from the public key. Row i of `rows` is A's
  // row i followed by NTT(-t1_i 2^d); with NTT(z) followed by NTT(c) their
  // dot product is row i of NTT(A z - c t1 2^d).
  struct KeyRows {
    Poly rows[K * (L + 1)];
    uint8_t tr[kTrBytes];
  };

  struct VerifyWork {
    Poly zc[L + 1], w[K], h[K];  // zc = NTT(z), then NTT(c)
    // mu and the first block of SampleInBall's stream, once hashed.
    uint8_t mu[kTrBytes], ball[136], ctilde[P::ctilde_bytes];
    bool hashed = false;
    uint8_t w1_packed[K * P::w1_poly_bytes];
  };

  // Precondition: pk has the length of a public key. With `w` given, also
  // the hashes of verifying sig (read by read_signature into w): mu = H(tr
  // || prefix || message) and the first block of H(ctilde), computed beside
  // the matrix as tr is (decision 430).
  static void prepare_key(KeyRows& k, ByteView pk, VerifyWork* w = nullptr, ByteView prefix = {},
                          ByteView message = {}, ByteView sig = {}) {
    if (w == nullptr) {
      const HashJob job{{pk}, k.tr};
      expand_a_hashing(k.rows, pk.data(), K, L, L + 1, std::span(&job, 1));
    } else {
      const HashJob jobs[3] = {{{pk}, k.tr},
                               {{ByteView(k.tr, kTrBytes), prefix, message}, w->mu},
                               {{sig.first(P::ctilde_bytes)}, w->ball}};
      expand_a_hashing(k.rows, pk.data(), K, L, L + 1, jobs);
      w->hashed = true;
    }
    for (int i = 0; i < K; ++i) {
      Poly& t = k.rows[i * (L + 1) + L];
      poly_unpack(t, pk.data() + kPkT1 + i * P::t1_poly_bytes, 10, 0, kD);
      ntt(t);
    }
  }

  // HintBitUnpack (algorithm 21): false for an encoding that is not the
  // unique one of some hint vector with at most omega ones.
  static bool unpack_hints(Poly* h, const uint8_t* in) {
    int at = 0;
    for (int i = 0; i < K; ++i) {
      for (int32_t& x : h[i].c) x = 0;
      const int end = in[P::omega + i];
      if (end < at || end > P::omega) return false;
      for (int first = at; at < end; ++at) {
        if (at > first && in[at - 1] >= in[at]) return false;
        h[i].c[in[at]] = 1;
      }
    }
    for (; at < P::omega; ++at)
      if (in[at] != 0) return false;
    return true;
  }

  // The checks that need no key, cheapest first: the length, the hints'
  // encoding and the bound on z. Fills w.h and z.
  static bool read_signature(VerifyWork& w, ByteView sig) {
    if (sig.size() != P::signature_bytes) return false;
    const uint8_t* z_in = sig.data() + P::ctilde_bytes;
    if (!unpack_hints(w.h, z_in + L * P::z_poly_bytes)) return false;
    for (int j = 0; j < L; ++j) {
      unpack_z(w.zc[j], z_in + j * P::z_poly_bytes);
      if (exceeds(w.zc[j], P::gamma1 - P::beta)) return false;
    }
    return true;
  }

  // The rest, after read_signature accepted sig.
  static bool finish_verify(VerifyWork& w, const KeyRows& k, ByteView prefix, ByteView message,
                            ByteView sig) {
    if (!w.hashed) {
      shake256(w.mu, {k.tr, prefix, message});
      shake256(w.ball, {sig.first(P::ctilde_bytes)});
    }
    sample_in_ball(w.zc[L], sig.first(P::ctilde_bytes), P::tau, w.ball);
    for (Poly& x : w.zc) ntt(x);
    // w' = A z - c t1 2^d, one inverse transform per row, then
    // w1' = UseHint(h, w'). The dot product's terms stay below 2^31 q:
    // L of them under 9 q^2 (A in [0, q)), the last under 81 q^2.
    for (int i = 0; i < K; ++i) {
      dot(w.w[i], &k.rows[i * (L + 1)], w.zc, L + 1);
      invntt_tomont(w.w[i]);
      poly_use_hint(w.w[i], w.h[i], P::gamma2);
    }
    pack_w1(w.w1_packed, w.w);
    shake256(w.ctilde, {w.mu, w.w1_packed});
    return std::memcmp(w.ctilde, sig.data(), P::ctilde_bytes) == 0;
  }

  static bool verify(ByteView pk, ByteView prefix, ByteView message, ByteView sig) {
    if (pk.size() != P::public_key_bytes) return false;
    std::unique_ptr<VerifyWork> w(new VerifyWork);
    if (!read_signature(*w, sig)) return false;
    std::unique_ptr<KeyRows> k(new KeyRows);
    prepare_key(*k, pk, w.get(), prefix, message, sig);
    return finish_verify(*w, *k, prefix, message, sig);
  }

  static bool verify(const KeyRows& k, ByteView prefix, ByteView message, ByteView sig) {
    std::unique_ptr<VerifyWork> w(new VerifyWork);
    return read_signature(*w, sig) && finish_verify(*w, k, prefix, message, sig);
  }
};

// The message prefix of the pure mode, 0x00 || len(ctx) || ctx; false for a
// context over 255 bytes.
bool pure_prefix(ByteView ctx, uint8_t (&buf)[2 + kMaxContextBytes], ByteView& prefix) {
  if (ctx.size() > kMaxContextBytes) return false;
  buf[0] = 0;
  buf[1] = static_cast<uint8_t>(ctx.size());
  if (!ctx.empty()) std::memcpy(buf + 2, ctx.data(), ctx.size());
  prefix = ByteView(buf, 2 + ctx.size());
  return true;
}

template <class F>
auto dispatch(ParamSet p, F f) {
  return p == ParamSet::MlDsa44 ? f(Scheme<P44>{}) : f(Scheme<P65>{});
}

Result<Bytes> sign_prefixed(ParamSet p, ByteView sk, ByteView prefix, ByteView message, const Rnd& rnd) {
  Bytes sig(sizes(p).signature);
  Status st = dispatch(p, [&](auto s) { return s.sign(sk, prefix, message, rnd, sig.data()); });
  if (!st) return st.error();
  return sig;
}

}  // namespace

Keys keygen_internal(ParamSet p, const Seed& xi) {
  Keys k{Bytes(sizes(p).public_key), SecretBytes(sizes(p).secret_key)};
  dispatch(p, [&](auto s) {
    s.keygen(xi, k.public_key.data(), k.secret_key.data());
    return 0;
  });
  return k;
}

Result<Keys> keygen(ParamSet p, RandomSource random) {
  Seed xi;
  if (!random(xi)) {
    wipe(xi.data(), xi.size());
    return Error("ML-DSA.KeyGen: random number generator failed");
  }
  Keys k = keygen_internal(p, xi);
  wipe(xi.data(), xi.size());
  return k;
}

Result<Bytes> sign_with_rnd(ParamSet p, ByteView secret_key, ByteView message, ByteView ctx, const Rnd& rnd) {
  uint8_t buf[2 + kMaxContextBytes];
  ByteView prefix;
  if (!pure_prefix(ctx, buf, prefix)) return Error("ML-DSA.Sign: context longer than 255 bytes");
  return sign_prefixed(p, secret_key, prefix, message, rnd);
}

Result<Bytes> sign_deterministic(ParamSet p, ByteView secret_key, ByteView message, ByteView ctx) {
  return sign_with_rnd(p, secret_key, message, ctx, Rnd{});
}

Result<Bytes> sign(ParamSet p, ByteView secret_key, ByteView message, ByteView ctx, RandomSource random) {
  Rnd rnd;
  if (!random(rnd)) {
    wipe(rnd.data(), rnd.size());
    return Error("ML-DSA.Sign: random number generator failed");
  }
  Result<Bytes> sig = sign_with_rnd(p, secret_key, message, ctx, rnd);
  wipe(rnd.data(), rnd.size());
  return sig;
}

// The key rows of the key's parameter set (the other pointer is empty).
struct PreparedKey::Data {
  std::unique_ptr<Scheme<P44>::KeyRows> k44;
  std::unique_ptr<Scheme<P65>::KeyRows> k65;
};

Result<PreparedKey> prepare(ParamSet p, ByteView public_key) {
  if (public_key.size() != sizes(p).public_key) return Error("ML-DSA: bad public key length");
  auto data = std::make_shared<PreparedKey::Data>();
  if (p == ParamSet::MlDsa44) {
    data->k44.reset(new Scheme<P44>::KeyRows);
    Scheme<P44>::prepare_key(*data->k44, public_key);
  } else {
    data->k65.reset(new Scheme<P65>::KeyRows);
    Scheme<P65>::prepare_key(*data->k65, public_key);
  }
  return PreparedKey(p, public_key, std::move(data));
}

bool verify(const PreparedKey& key, ByteView message, ByteView ctx, ByteView signature) {
  uint8_t buf[2 + kMaxContextBytes];
  ByteView prefix;
  if (!pure_prefix(ctx, buf, prefix)) return false;
  if (key.set_ == ParamSet::MlDsa44) return Scheme<P44>::verify(*key.data_->k44, prefix, message, signature);
  return Scheme<P65>::verify(*key.data_->k65, prefix, message, signature);
}

bool verify(ParamSet p, ByteView public_key, ByteView message, ByteView ctx, ByteView signature) {
  uint8_t buf[2 + kMaxContextBytes];
  ByteView prefix;
  if (!pure_prefix(ctx, buf, prefix)) return false;
  return dispatch(p, [&](auto s) { return s.verify(public_key, prefix, message, signature); });
}

Result<Bytes> sign_internal(ParamSet p, ByteView secret_key, ByteView formatted_message, const Rnd& rnd) {
  return sign_prefixed(p, secret_key, {}, formatted_message, rnd);
}

bool verify_internal(ParamSet p, ByteView public_key, ByteView formatted_message, ByteView signature) {
  return dispatch(p, [&](auto s) { return s.verify(public_key, {}, formatted_message, signature); });
}

namespace detail {
bool ntt_products_for_testing(bool on) { return ntt_products_forced.exchange(on); }
}  // namespace detail

}  // namespace qvl::crypto::mldsa
