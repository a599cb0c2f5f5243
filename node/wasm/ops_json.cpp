// Vector operations of the JSON facility. Inputs are JSON texts; outputs are
// single-line texts (a pretty form, which spans lines, is given as the JSON
// string literal of that text). Failures are the reader's messages, with
// their position, so both builds must agree on every word.
//
//   json.roundtrip      parse, write compact in member order
//   json.pretty         parse, write pretty; output quoted as a JSON string
//   json.sorted         parse, write compact with members sorted by name
//   json.kind           parse; "syntax" / "ok", or the failure's kind for a record read
//   json.tx             read the sample transaction from text, write compact
//   json.tx_tracked     the same with the path-tracking reader
//   json.tx_buffered    parse, then read the sample transaction from the
//                       buffered value (numeric kind tags allowed)
//   json.tx_value       parse, read from the generic value, write the
//                       record's value form sorted
//   json.holdings       read the sample container record from text, write
//                       compact (maps, sets, tuples, u128, i64, presences)
#include "../tests/json/sample.h"
#include "json/json.h"
#include "ops.h"

namespace qvl::ops {
namespace {

Register roundtrip_op("json.roundtrip", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(json::Value v, json::parse(in));
  return json::write(v);
});

Register pretty_op("json.pretty", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(json::Value v, json::parse(in));
  std::string out;
  json::append_string(out, json::write(v, json::Layout::pretty));
  return out;
});

Register sorted_op("json.sorted", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(json::Value v, json::parse(in));
  return json::write_sorted(v);
});

Register kind_op("json.kind", [](std::string_view in) -> Result<std::string> {
  auto r = json::from_text<sample::Tx>(in);
  if (r.ok()) return std::string("ok");
  return std::string(r.error().kind == json::ErrorKind::syntax ? "syntax" : "data");
});

Register tx_op("json.tx", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(sample::Tx tx, json::from_text<sample::Tx>(in));
  return json::to_text(tx);
});

Register tx_tracked_op("json.tx_tracked", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(sample::Tx tx, json::from_text_tracked<sample::Tx>(in));
  return json::to_text(tx);
});

Register tx_buffered_op("json.tx_buffered", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(json::Value v, json::parse(in));
  QVL_ASSIGN(sample::Tx tx, json::from_buffered<sample::Tx>(v));
  return json::to_text(tx);
});

Register tx_value_op("json.tx_value", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(json::Value v, json::parse(in));
  QVL_ASSIGN(sample::Tx tx, json::from_value<sample::Tx>(v));
  return json::write_sorted(json::to_value(tx));
});

Register holdings_op("json.holdings", [](std::string_view in) -> Result<std::string> {
  QVL_ASSIGN(sample::Holdings h, json::from_text<sample::Holdings>(in));
  return json::to_text(h);
});

}  // namespace
}  // namespace qvl::ops
