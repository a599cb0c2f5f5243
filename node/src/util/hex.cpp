#include "util/hex.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "util/fault.h"

#if defined(__x86_64__) && !defined(__EMSCRIPTEN__)
#define QVL_HEX_AVX2 1
#include <immintrin.h>
#endif

namespace qvl::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The two digits of every byte value, high digit first.
constexpr auto kPairs = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kDigits[b >> 4];
    t[2 * b + 1] = kDigits[b & 15];
  }
  return t;
}();

// A digit's value as the high (kHigh) and the low (kLow) half of a byte;
// bit 8 is set for a byte that is not a hex digit, so that the OR of a
// pair is the decoded byte, or above 0xff when either is bad.
constexpr uint16_t kBad = 0x100;
constexpr auto digit_table(int shift) {
  std::array<uint16_t, 256> t{};
  t.fill(kBad);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint16_t>((c - '0') << shift);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint16_t>((c - 'a' + 10) << shift);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint16_t>((c - 'A' + 10) << shift);
  return t;
}
constexpr auto kHigh = digit_table(4);
constexpr auto kLow = digit_table(0);

void encode_portable(const uint8_t* p, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, &kPairs[2 * size_t{p[i]}], 2);
}

// Whether every digit was good; `out` holds the bytes only then.
bool decode_portable(const uint8_t* p, size_t n, uint8_t* out) {
  // Branch-free: a bad digit sets bit 8 of `bad`, looked at once at the end.
  uint16_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t v = kHigh[p[2 * i]] | kLow[p[2 * i + 1]];
    bad |= v;
    out[i] = static_cast<uint8_t>(v);
  }
  return (bad & kBad) == 0;
}

#if QVL_HEX_AVX2

// 16 bytes into 32 digits, and 32 into 64, with the digit table looked up
// by byte shuffles. unpack interleaves within each 128-bit half, so the
// wide step swaps the halves back into order.
__attribute__((target("avx2"))) void encode_avx2(const uint8_t* p, size_t n, char* out) {
  const __m256i table =
      _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', '0',
                       '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(b, 4), low4));
    const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(b, low4));
    const __m256i a = _mm256_unpacklo_epi8(hi, lo);  // bytes 0-7 | 16-23
    const __m256i c = _mm256_unpackhi_epi8(hi, lo);  // bytes 8-15 | 24-31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute2x128_si256(a, c, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), _mm256_permute2x128_si256(a, c, 0x31));
  }
  if (i + 16 <= n) {
    const __m128i t = _mm256_castsi256_si128(table);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_shuffle_epi8(t, _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(0x0f)));
    const __m128i lo = _mm_shuffle_epi8(t, _mm_and_si128(b, _mm_set1_epi8(0x0f)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
    i += 16;
  }
  encode_portable(p + i, n - i, out + 2 * i);
}

// The digit values of 32 characters, and in `ok` 0xff for each that is a
// digit. A character c is a decimal digit iff c - '0' is at most 9 and a
// letter digit iff (c | 0x20) - 'a' is at most 5 (unsigned, wrapping): the
// OR folds 'A'-'F' onto 'a'-'f' and nothing else into that range.
struct Nibbles256 {
  __m256i value, ok;
};
__attribute__((target("avx2"), always_inline)) inline Nibbles256 nibbles(__m256i c) {
  const __m256i d = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
  const __m256i l = _mm256_sub_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i is_d = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
  const __m256i is_l = _mm256_cmpeq_epi8(_mm256_min_epu8(l, _mm256_set1_epi8(5)), l);
  const __m256i v = _mm256_blendv_epi8(_mm256_add_epi8(l, _mm256_set1_epi8(10)), d, is_d);
  return {v, _mm256_or_si256(is_d, is_l)};
}
struct Nibbles128 {
  __m128i value, ok;
};
__attribute__((target("avx2"), always_inline)) inline Nibbles128 nibbles(__m128i c) {
  const __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i is_d = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i is_l = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
  const __m128i v = _mm_blendv_epi8(_mm_add_epi8(l, _mm_set1_epi8(10)), d, is_d);
  return {v, _mm_or_si128(is_d, is_l)};
}

// 64 characters into 32 bytes a step, then 32 into 16, then the table
// loop. Each pair of digit values becomes 16 * high + low in a 16-bit lane
// (maddubs with weights 16 and 1), and the lanes are packed back to bytes.
__attribute__((target("avx2"))) bool decode_avx2(const uint8_t* p, size_t n, uint8_t* out) {
  const __m256i weights = _mm256_set1_epi16(0x0110);
  __m256i ok = _mm256_set1_epi8(-1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const Nibbles256 a = nibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i)));
    const Nibbles256 b = nibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i + 32)));
    ok = _mm256_and_si256(ok, _mm256_and_si256(a.ok, b.ok));
    const __m256i packed =
        _mm256_packus_epi16(_mm256_maddubs_epi16(a.value, weights), _mm256_maddubs_epi16(b.value, weights));
    // packus works within 128-bit halves: quads a0 b0 a1 b1 into a0 a1 b0 b1.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  bool good = _mm256_movemask_epi8(ok) == -1;
  if (i + 16 <= n) {
    const __m128i w = _mm256_castsi256_si128(weights);
    const Nibbles128 a = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i)));
    const Nibbles128 b = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i + 16)));
    good &= _mm_movemask_epi8(_mm_and_si128(a.ok, b.ok)) == 0xffff;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(_mm_maddubs_epi16(a.value, w), _mm_maddubs_epi16(b.value, w)));
    i += 16;
  }
  return decode_portable(p + 2 * i, n - i, out + i) && good;
}

// Every kernel above the portable one runs the AVX2 code.
bool vector_kernel(cpu::Kernel k) { return k != cpu::Kernel::kPortable; }

#endif

// The failure of a text that holds a bad digit somewhere: names the first.
Error first_bad(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (kLow[c] == kBad) return Error(fmt::format("Invalid character {} at position {}", quote_char(c), i));
  }
  fault("hex: a text refused by the decoder has no bad digit");
}

}  // namespace

namespace kernels {

void encode_into(ByteView bytes, char* out, cpu::Kernel k) {
  QVL_INVARIANT(cpu::can_run(k), "hex kernel not available on this processor");
#if QVL_HEX_AVX2
  if (vector_kernel(k)) return encode_avx2(bytes.data(), bytes.size(), out);
#endif
  encode_portable(bytes.data(), bytes.size(), out);
}

Status decode_into(std::string_view text, std::span<uint8_t> out, cpu::Kernel k) {
  QVL_INVARIANT(cpu::can_run(k), "hex kernel not available on this processor");
  QVL_INVARIANT(text.size() == 2 * out.size(), "hex::decode_into: text of the wrong length");
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bool good;
#if QVL_HEX_AVX2
  if (vector_kernel(k))
    good = decode_avx2(p, out.size(), out.data());
  else
#endif
    good = decode_portable(p, out.size(), out.data());
  if (!good) return first_bad(text);
  return {};
}

}  // namespace kernels

void encode_into(ByteView bytes, char* out) { kernels::encode_into(bytes, out, cpu::kernel()); }

void encode_to(ByteView bytes, std::string& out) {
  const size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  encode_into(bytes, out.data() + at);
}

std::string encode(ByteView bytes) {
  std::string out;
  encode_to(bytes, out);
  return out;
}

std::string quote_char(uint8_t c) {
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", static_cast<char>(c));
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

Status decode_into(std::string_view text, std::span<uint8_t> out) {
  return kernels::decode_into(text, out, cpu::kernel());
}

Result<Bytes> decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  Bytes out(text.size() / 2);
  QVL_TRY(decode_into(text, out));
  return out;
}

}  // namespace qvl::hex
