// The load generator's readers of a node's answers: a block answer (GET
// /block/{height}) and a refusal's text, from arbitrary bytes. Either may
// fail; neither may crash, and a read block's figures must add up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "loadgen/plan.h"
#include "util/fault.h"

QVL_FUZZ_TARGET(loadgen_answer) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qvl::Hash genesis{1};
  auto r = qvl::loadgen::read_block_answer(text, 3, genesis);
  if (r.ok() && r->ids.size() != r->seen.txs) qvl::fault("the ids and the count of a block disagree");
  const std::string key = qvl::loadgen::reason_key(400, text);
  if (key.size() > 160) qvl::fault("a reason longer than 160 bytes");
  return 0;
}
