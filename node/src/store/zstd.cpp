/*
 * Turns text into one zstd frame and turns one or more frames back into text under a limit on the
 * output size. Compression runs in a single call on a buffer of worst-case size. Decompression
 * streams into a growing buffer, first until the input is used up and then until the decoder has
 * handed over everything it holds, checking the limit after each step.
 */
#include "store/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace qvl::store {

Status zstd_compress(std::string_view text, std::string& out) {
  // The bound is the largest size zstd can need for this input, so the call cannot run out of
  // room; the buffer is cut to the real size afterwards.
  out.resize(ZSTD_compressBound(text.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), kZstdLevel);
  if (ZSTD_isError(n)) return Error(ZSTD_getErrorName(n));
  out.resize(n);
  return {};
}

Result<std::string> zstd_decompress(std::string_view data, size_t max_bytes) {
  struct Free {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
  if (!ctx) return Error("out of memory");
  std::string out;
  // The first frame's recorded size, when it is there and plausible, sizes
  // the buffer once; otherwise it grows.
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  // Input too short to hold a frame header, empty input included, also ends here.
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Error("Unknown frame descriptor", ErrorCode::corrupt);
  size_t cap = declared == ZSTD_CONTENTSIZE_UNKNOWN
                   ? std::max<size_t>(data.size() * 4, 4096)
                   : static_cast<size_t>(std::min<unsigned long long>(declared, max_bytes)) + 1;
  // One byte past the limit is enough to notice an overrun: with a limit of 1000 the buffer stops
  // growing at 1001, and a 1001st byte fails the call while exactly 1000 pass.
  out.resize(std::min(cap, max_bytes + 1));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t have = 0;
  size_t last = 1;
  while (in.pos < in.size) {
    if (have == out.size()) {
      if (out.size() > max_bytes)
        return fail(ErrorCode::corrupt, "decompressed size exceeds {} bytes", max_bytes);
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ZSTD_outBuffer ob{out.data() + have, out.size() - have, 0};
    // A return of 0 means a frame has just ended; if input remains, the next call starts the
    // following frame and its output is appended.
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return Error(ZSTD_getErrorName(last), ErrorCode::corrupt);
    have += ob.pos;
    if (have > max_bytes) return fail(ErrorCode::corrupt, "decompressed size exceeds {} bytes", max_bytes);
    if (ob.pos == 0 && in.pos == in.size) break;
  }
  // Flush what the decoder still holds for the last frame.
  while (last != 0) {
    if (have == out.size()) {
      if (out.size() > max_bytes)
        return fail(ErrorCode::corrupt, "decompressed size exceeds {} bytes", max_bytes);
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ZSTD_outBuffer ob{out.data() + have, out.size() - have, 0};
    last = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(last)) return Error(ZSTD_getErrorName(last), ErrorCode::corrupt);
    have += ob.pos;
    if (have > max_bytes) return fail(ErrorCode::corrupt, "decompressed size exceeds {} bytes", max_bytes);
    // With the input used up, a decoder that gives no output yet still expects more has met a
    // frame that was cut short. Without this test the loop would never end.
    if (ob.pos == 0 && last != 0) return Error("Truncated frame", ErrorCode::corrupt);
  }
  out.resize(have);
  return out;
}

}  // namespace qvl::store
