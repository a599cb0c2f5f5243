#include "util/secret.h"

#include <cstring>
#include <ostream>

namespace qvl {

void secure_wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The empty asm claims to read the memory at p, so the stores above are
  // not dead to the optimiser.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

std::ostream& operator<<(std::ostream& os, const SecretBytes& s) {
  return os << "<secret, " << s.size() << " bytes>";
}

void PrintTo(const SecretBytes& s, std::ostream* os) { *os << s; }

}  // namespace qvl
