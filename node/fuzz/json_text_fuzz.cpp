// The JSON parser and the record layer on arbitrary text: never crashes,
// never accepts what it cannot write back, and its readers agree.
//   - a parsed value, written compact or pretty, parses back equal;
//   - a sample transaction read from text writes text that reads back equal;
//   - the path-tracking reader fails exactly when the plain one does, with
//     the same message;
//   - on well-formed JSON, reading the record from the parsed value gives
//     the same record or the same message as reading it from the text.
#include <cstdlib>
#include <string>

#include "../tests/json/sample.h"
#include "fuzz_target.h"
#include "json/json.h"

QVL_FUZZ_TARGET(json_text) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value.ok()) {
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
      auto again = json::parse(json::write(*value, layout));
      if (!again.ok() || !(*again == *value)) std::abort();
    }
    if (!json::parse(json::write_sorted(*value)).ok()) std::abort();
  } else if (value.error().kind != json::ErrorKind::syntax || value.error().line == 0) {
    std::abort();
  }

  auto tx = json::from_text<sample::Tx>(text);
  auto tracked = json::from_text_tracked<sample::Tx>(text);
  if (tx.ok() != tracked.ok()) std::abort();
  if (tx.ok()) {
    if (!(*tx == *tracked)) std::abort();
    auto back = json::from_text<sample::Tx>(json::to_text(*tx));
    if (!back.ok() || !(*back == *tx)) std::abort();
    auto pretty = json::from_text<sample::Tx>(json::to_pretty(*tx));
    if (!pretty.ok() || !(*pretty == *tx)) std::abort();
  } else {
    if (tx.error().message != tracked.error().message) std::abort();
    if (tx.error().kind != tracked.error().kind) std::abort();
  }

  if (value.ok()) {
    auto from_value = json::from_value<sample::Tx>(*value);
    if (from_value.ok() != tx.ok()) std::abort();
    if (tx.ok() && !(*from_value == *tx)) std::abort();
    if (!tx.ok() && from_value.error().message != tx.error().message) std::abort();
  }
  return 0;
}
