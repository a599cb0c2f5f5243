#include "crypto/random.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace qvl::crypto {

#ifdef __EMSCRIPTEN__

// The host's generator, in chunks of at most 65536 bytes (the limit of
// getRandomValues). Returns 1 on success, 0 if no generator is reachable.
// The body is JavaScript, kept out of the C++ formatter (it would split
// `===` and `=>`, which the JavaScript parser then rejects).
// clang-format off
EM_JS(int, qvl_host_random, (uint8_t * buf, size_t len), {
  try {
    let fill;
    if (typeof globalThis.crypto !== 'undefined' && typeof globalThis.crypto.getRandomValues === 'function') {
      fill = (view) => globalThis.crypto.getRandomValues(view);
    } else if (typeof require === 'function') {
      const nodeCrypto = require('crypto');
      fill = (view) => nodeCrypto.randomFillSync(view);
    } else {
      return 0;
    }
    for (let off = 0; off < len; off += 65536) {
      const n = Math.min(65536, len - off);
      fill(HEAPU8.subarray(buf + off, buf + off + n));
    }
    return 1;
  } catch (e) {
    return 0;
  }
});
// clang-format on

bool os_random(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return qvl_host_random(out.data(), out.size()) == 1;
}

#else

bool os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

#endif

}  // namespace qvl::crypto
