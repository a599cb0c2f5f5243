// The record layer on buffered content: arbitrary text parsed into a
// json::Value, then read as sample records from that value. Never crashes;
// buffered reading accepts everything the generic-value reader accepts (it
// only adds numeric union tags) with the same result; whatever is read
// converts to a value and reads back equal.
#include <cstdlib>
#include <string>

#include "../tests/json/sample.h"
#include "fuzz_target.h"
#include "json/json.h"

namespace qvl::fuzz::json_buffered_target {

namespace {

template <typename T>
void check(const json::Value& v) {
  auto buffered = json::from_buffered<T>(v);
  auto generic = json::from_value<T>(v);
  if (generic.ok() && (!buffered.ok() || !(*buffered == *generic))) std::abort();
  if (buffered.ok()) {
    json::Value written = json::to_value(*buffered);
    auto back = json::from_value<T>(written);
    if (!back.ok() || !(*back == *buffered)) std::abort();
    if (json::write(written) != json::to_text(*buffered)) std::abort();
  } else if (buffered.error().kind != json::ErrorKind::data || buffered.error().line != 0) {
    std::abort();
  }
}

}  // namespace
}  // namespace qvl::fuzz::json_buffered_target

QVL_FUZZ_TARGET(json_buffered) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value.ok()) return 0;
  check<sample::Tx>(*value);
  check<sample::Kind>(*value);
  check<sample::Holdings>(*value);
  // Each member of an object or element of an array as a record too.
  if (value->is_object()) {
    for (const auto& m : value->as_object()) check<sample::Kind>(m.value);
  } else if (value->is_array()) {
    for (const auto& e : value->as_array()) check<sample::Tx>(e);
  }
  return 0;
}
