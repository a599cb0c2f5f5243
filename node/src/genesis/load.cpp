// Genesis::load: the one part of the genesis module that touches a file.
#include <string>

#include "genesis/genesis.h"
#include "util/file.h"

namespace qvl {

Result<Genesis> Genesis::load(const std::string& path) {
  auto text = files::read_file<std::string>(path, kMaxGenesisFileBytes);
  if (!text.ok()) return fail(text.error().code(), "cannot read {}: {}", path, text.error().message());
  QVL_ASSIGN(Genesis g, parse(*text));
  QVL_TRY(g.validate());
  return g;
}

}  // namespace qvl
