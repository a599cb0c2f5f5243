// Genesis::load: the one part of the genesis module that touches a file.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "genesis/genesis.h"

namespace qvl {

Result<Genesis> Genesis::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read {}: {}", path, std::strerror(errno));
  QVL_ASSIGN(Genesis g, parse(text.str()));
  QVL_TRY(g.validate());
  return g;
}

}  // namespace qvl
