#include "main/commands.h"

namespace qvl::cli {

Outcome run_node(const Cmd&) { return Failure("not built yet"); }

}  // namespace qvl::cli
