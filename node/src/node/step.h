// Step: where the node stands within a round, and its words in JSON.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvl::node {

enum class Step : uint8_t { Propose = 0, Prevote = 1, Precommit = 2 };

// "propose", "prevote" or "precommit".
constexpr std::string_view step_text(Step s) {
  switch (s) {
    case Step::Propose: return "propose";
    case Step::Prevote: return "prevote";
    case Step::Precommit: return "precommit";
  }
  return "propose";
}

}  // namespace qvl::node
