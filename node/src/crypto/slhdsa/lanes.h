// Eight independent SHA-256 compressions at once, for the parts of SLH-DSA
// that hash many unrelated inputs: the WOTS+ chains of eight XMSS leaves,
// eight FORS leaves, eight tree nodes of one level.
//
// Data is kept lane-sliced: word i of lane l is at [i][l], so each row of
// eight words is one vector register. Three interchangeable kernels compute
// the same function: AVX-512VL or AVX2 (where the process's kernel allows
// them), portable vector code (GCC/Clang vector extensions,
// lowered to whatever the target has) and one scalar compression per lane.
// Tests run every kernel the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::crypto::slhdsa {

inline constexpr int kLanes = 8;

using LaneWords8 = uint32_t[8][kLanes];  // chaining words of eight states
using LaneBlock = uint32_t[16][kLanes];  // one message block per lane

enum class LaneKernel { kScalar, kVector, kAvx2, kAvx512 };

// The kernel the calls below use: the fastest that the process's kernel
// (util/cpu.h) allows, fixed at first use.
LaneKernel lane_kernel();
// Whether this process may run `k` (the scalar and vector kernels always).
bool can_run(LaneKernel k);

// state[.][l] = compress(state[.][l], block[.][l]) for every lane l whose
// bit is set in `lanes`; the other lanes' state is unspecified afterwards
// (the scalar kernel skips them, vector kernels compute them anyway).
void compress_x8(LaneWords8 state, const LaneBlock block, unsigned lanes = 0xff);

// Resumed compression, for runs of blocks that share their first words and
// chaining input (the steps of a WOTS+ chain): the first kResumeRound
// rounds read only state and words 0 .. kResumeRound-1, so they are run
// once into `mid` and skipped by every compression of the run.
inline constexpr int kResumeRound = 5;

// mid[.][l] = the working variables a..h of lane l after the first
// kResumeRound rounds of compressing block[.][l] into state[.][l].
void first_rounds_x8(LaneWords8 mid, const LaneWords8 state, const LaneBlock block);

// As compress_x8, given `mid` from first_rounds_x8 of the same state and of
// a block whose first kResumeRound words equal this block's.
void compress_x8_resumed(LaneWords8 state, const LaneWords8 mid, const LaneBlock block,
                         unsigned lanes = 0xff);

// Sets every lane's chaining words to `words` (a broadcast).
void broadcast_state(LaneWords8 state, const uint32_t words[8]);

// Loads lane l's block from 64 bytes at blocks[l] (big-endian words).
void load_blocks(LaneBlock block, const uint8_t* const blocks[kLanes]);

// compress_x8, first_rounds_x8 and compress_x8_resumed with a named kernel,
// for tests and benchmarks that compare them. Precondition: can_run(k)
// (InternalFault otherwise).
void compress_x8(LaneKernel k, LaneWords8 state, const LaneBlock block, unsigned lanes = 0xff);
void first_rounds_x8(LaneKernel k, LaneWords8 mid, const LaneWords8 state, const LaneBlock block);
void compress_x8_resumed(LaneKernel k, LaneWords8 state, const LaneWords8 mid, const LaneBlock block,
                         unsigned lanes = 0xff);

// Writes the first 16 bytes (n) of lane l's chaining words to out[l].
void store_n(const LaneWords8 state, uint8_t* const out[kLanes]);

}  // namespace qvl::crypto::slhdsa
