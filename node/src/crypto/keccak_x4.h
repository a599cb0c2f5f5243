// Several Keccak-f[1600] states permuted at once, and SHAKE128/SHAKE256 over
// as many equal-length inputs: the shape of ML-DSA's matrix and vector
// expansion, where independent streams are squeezed side by side.
//
// The states are lane-interleaved: lanes[i][j] is lane i of state j, so one
// vector holds lane i of all of them. Four states run on AVX-512VL or AVX2
// where the processor has them (util/cpu.h), eight on AVX-512 in one pass
// (elsewhere as two groups of four). Without processor-specific code every
// two states share a 128-bit vector of the compiler's generic vector type
// where the target has such registers, and take the scalar permutation
// where it has none (WebAssembly built without SIMD); the portable code
// draws two streams at a time. All give the same bytes as keccak_f1600
// applied to each state. Nothing here allocates; one object must not be
// used from two threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.h"
#include "util/cpu.h"

namespace qvl::crypto {

template <size_t kWays>
struct KeccakLanes {
  static constexpr size_t ways = kWays;
  alignas(8 * kWays) uint64_t lanes[25][kWays] = {};
};
using KeccakX2 = KeccakLanes<2>;
using KeccakX4 = KeccakLanes<4>;
using KeccakX8 = KeccakLanes<8>;

// With the process's kernel (util/cpu.h), as the sponges below use it; two
// states always take the code without processor-specific instructions.
void keccak_f1600_x2(KeccakX2& s);
void keccak_f1600_x4(KeccakX4& s);
void keccak_f1600_x8(KeccakX8& s);
// With a named kernel, for tests and benchmarks that compare them.
// Precondition: cpu::can_run(k) (InternalFault otherwise).
void keccak_f1600_x4(cpu::Kernel k, KeccakX4& s);
void keccak_f1600_x8(cpu::Kernel k, KeccakX8& s);

// The first `words` lanes (8 * words bytes) of each of the four states,
// state j's to out[j], as the sponges below squeeze them: the form for a
// caller that runs its own sponges on the lanes.
void copy_lanes(const KeccakX4& s, const std::array<uint8_t*, 4>& out, size_t words);

// Whether the process's eight-state permutation takes one pass (AVX-512):
// then eight streams cost about what four do, and a caller with five or
// more streams draws them eight at a time.
bool keccak_x8_native();

// Tests: makes keccak_x8_native() true wherever vector code runs, so that
// the callers' eight-stream code (taken on AVX-512 only) also runs, over
// two four-state passes, on processors without AVX-512. Returns the
// previous setting. Not for use while other threads sign or verify.
bool draw_eight_for_testing(bool on);

// A sponge of rate kRate bytes and SHAKE padding over kWays streams that
// advance together. Every absorb() takes one piece of one length per
// stream, every squeeze() one output of one length per stream; unequal
// lengths, and absorbing after squeezing, are a caller's fault
// (InternalFault). Stream j gives exactly the bytes that Shake128/Shake256
// would give for the concatenation of its pieces.
template <size_t kRate, size_t kWays>
class ShakeLanes {
 public:
  static constexpr size_t rate = kRate;
  static constexpr size_t ways = kWays;

  void absorb(const std::array<ByteView, kWays>& in);
  void squeeze(const std::array<std::span<uint8_t>, kWays>& out);

  // The next `blocks` * rate bytes of every stream, written to out[j]
  // (rate * blocks bytes each) a whole block at a time: the form that
  // samplers drawing from several streams take, without squeeze()'s byte
  // bookkeeping. Precondition: the output taken so far, through either
  // call, is a whole number of blocks (InternalFault otherwise).
  void squeeze_blocks(const std::array<uint8_t*, kWays>& out, size_t blocks);

 private:
  void pad();

  KeccakLanes<kWays> s_;
  size_t pos_ = 0;
  bool squeezing_ = false;
};

using Shake128x2 = ShakeLanes<168, 2>;
using Shake256x2 = ShakeLanes<136, 2>;
using Shake128x4 = ShakeLanes<168, 4>;
using Shake256x4 = ShakeLanes<136, 4>;
using Shake128x8 = ShakeLanes<168, 8>;
using Shake256x8 = ShakeLanes<136, 8>;

// SHA3-256 of four independent messages of any lengths: out[j] is
// sha3_256(in[j]). The blocks that all four have (the padded last one
// included) are absorbed side by side, the rest of each message on its
// own, so four messages of one length cost a four-way permutation a block.
void sha3_256_x4(const std::array<ByteView, 4>& in, const std::array<Hash*, 4>& out);
// SHA3-256 of every message, four at a time: out[i] is sha3_256(in[i]).
// Precondition: one output per input (InternalFault otherwise).
void sha3_256_all(std::span<const ByteView> in, std::span<Hash> out);

extern template class ShakeLanes<168, 2>;
extern template class ShakeLanes<136, 2>;
extern template class ShakeLanes<168, 4>;
extern template class ShakeLanes<136, 4>;
extern template class ShakeLanes<168, 8>;
extern template class ShakeLanes<136, 8>;

}  // namespace qvl::crypto
