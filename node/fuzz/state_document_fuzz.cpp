// The state document readers on outside bytes: from text (snapshot files)
// and from buffered content (the snapshot inside a peer message). A read
// either fails or gives a whole state; a state that reads back is written,
// read and written again to the same bytes with the same root, its root and
// supply invariant are computed without an internal fault, and both reading
// paths agree on whether a text is a state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "json/json.h"
#include "state/state.h"

QVL_FUZZ_TARGET(state_document) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = json::from_text<State>(text);
  if (auto v = json::parse(text); v.ok()) {
    auto from_buffered = json::from_buffered<State>(*v);
    // Buffered content also takes numeric delayed-action tags, so it may
    // accept more; it never accepts less.
    if (from_text.ok() && !from_buffered.ok()) std::abort();
    if (from_buffered.ok()) (void)from_buffered->root();
  }
  if (!from_text.ok()) return 0;
  // No document that reads may fault when written, read again, hashed or
  // checked: an InternalFault here ends the run as a finding.
  const std::string doc = json::to_text(*from_text);
  auto again = json::from_text<State>(doc);
  if (!again.ok()) std::abort();
  if (json::to_text(*again) != doc) std::abort();
  if (again->root() != from_text->root()) std::abort();
  (void)from_text->check_invariant();
  return 0;
}
