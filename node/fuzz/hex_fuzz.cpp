// The hex decoder on arbitrary text: never crashes; what it accepts
// re-encodes to the same text in lower case; the portable kernel and the
// processor's own give the same bytes, verdict and failure text.
#include <cctype>
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "util/hex.h"

QVL_FUZZ_TARGET(hex) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qvl::hex::decode(text);
  if (r.ok()) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (qvl::hex::encode(*r) != lower) std::abort();
    std::string portable(2 * r->size(), '\0');
    qvl::hex::kernels::encode_into(*r, portable.data(), qvl::cpu::Kernel::kPortable);
    if (portable != lower) std::abort();
  }
  if (size % 2 == 0) {
    qvl::Bytes a(size / 2), b(size / 2);
    auto ra = qvl::hex::kernels::decode_into(text, a, qvl::cpu::Kernel::kPortable);
    auto rb = qvl::hex::kernels::decode_into(text, b, qvl::cpu::kernel());
    if (ra.ok() != rb.ok()) std::abort();
    if (ra.ok() ? a != b : ra.error().message() != rb.error().message()) std::abort();
  }
  return 0;
}
