// Hex codec of every JSON form: lowercase output, either case read.
//
// Failure texts reach users and are fixed: "Odd number of digits" and
// "Invalid character 'c' at position i" (the first byte that is not a hex
// digit, at its 0-based byte position in the text given).
//
// Signatures and keys reach the node as hex in every peer message and API
// request, so the codec runs on vector code where the processor has it (32
// bytes a step with AVX2, chosen once by util/cpu.h) and on a table loop
// everywhere else (the WebAssembly build, QVL_CPU=portable). Every kernel
// gives the same bytes, the same verdict and the same failure text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/cpu.h"
#include "util/result.h"

namespace qvl::hex {

std::string encode(ByteView bytes);
void encode_to(ByteView bytes, std::string& out);  // appends
// Writes exactly 2 * bytes.size() lowercase digits at `out`.
void encode_into(ByteView bytes, char* out);

Result<Bytes> decode(std::string_view text);
// Decodes into exactly out.size() bytes; the caller chooses the failure text
// for a length mismatch, so this only checks digits. Precondition:
// text.size() == 2 * out.size(). On failure the contents of `out` are
// unspecified.
Status decode_into(std::string_view text, std::span<uint8_t> out);

// The text of a non-hex byte as the failure message shows it: the byte as a
// character in single quotes, control and non-ASCII bytes escaped.
std::string quote_char(uint8_t c);

// One kernel by name, for the tests and benchmarks that hold the kernels
// against each other. Precondition: cpu::can_run(k).
namespace kernels {
void encode_into(ByteView bytes, char* out, cpu::Kernel k);
Status decode_into(std::string_view text, std::span<uint8_t> out, cpu::Kernel k);
}  // namespace kernels

}  // namespace qvl::hex
