/*
 * Fetches /supply, prints its parts and totals, then walks the list from /assets and fetches each
 * asset in turn to print one line for it. audit reads the JSON through member, which turns an
 * absent member into null, and text_or, which replaces a non-string by a fallback, so gaps in an
 * answer print as blanks, question marks or null. Output is written as it is produced: a failing
 * verdict returns its error after the figures it belongs to, and no later asset is asked for.
 */
#include "tools/audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "json/json.h"
#include "tools/http.h"

namespace qvl::tools {
namespace {

const json::Value kNull;

// A member of an object answer; null when missing or not an object.
const json::Value& member(const json::Value& v, std::string_view name) {
  // The result refers into v or to kNull, so v must outlive it. Null is not an object, so calls
  // can be nested without a check between them.
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m ? *m : kNull;
}

std::string text_or(const json::Value& v, std::string_view otherwise) {
  return v.is_string() ? std::string(v.as_string()) : std::string(otherwise);
}

void part_line(std::ostream& out, std::string_view label, const json::Value& value) {
  out << fmt::format("  {:<30} {:>24}\n", label, text_or(value, ""));
}

}  // namespace

Status audit(std::string_view rpc, std::ostream& out) {
  QVL_ASSIGN(const json::Value supply, get(rpc, "/supply"));
  out << fmt::format("Supply audit at height {}\n", json::write(member(supply, "height")));
  const json::Value& parts = member(supply, "parts");
  if (!parts.is_object()) return fail("the node's /supply answer has no parts object");
  // Pointers into supply, which lives until audit returns, so no member is copied.
  std::vector<const json::Value::Member*> sorted;
  for (const json::Value::Member& m : parts.as_object()) sorted.push_back(&m);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const json::Value::Member* a, const json::Value::Member* b) { return a->name < b->name; });
  // The order was settled on the raw names; underscores become spaces only in the printed label.
  for (const json::Value::Member* m : sorted) {
    std::string label = m->name.str();
    std::replace(label.begin(), label.end(), '_', ' ');
    part_line(out, label, m->value);
  }
  part_line(out, "SUM OF ALL PARTS", member(supply, "sum_of_all_parts"));
  part_line(out, "CAP", member(supply, "cap"));
  const json::Value& flows = member(supply, "flows_since_genesis");
  out << fmt::format("  issued to validators so far: {}\n",
                     text_or(member(flows, "issued_to_validators"), ""));
  out << fmt::format("  fees returned to the reserve: {}\n",
                     text_or(member(flows, "fees_returned_to_reserve"), ""));
  const json::Value& holds = member(supply, "invariant_holds");
  // Only a JSON true passes: a missing or non-boolean verdict counts as broken.
  if (!(holds.is_bool() && holds.as_bool())) return fail("SUPPLY INVARIANT BROKEN");
  out << "OK: every coin is accounted for, and the total is exactly the 100,000,000 cap.\n";

  QVL_ASSIGN(const json::Value assets, get(rpc, "/assets"));
  const json::Value& list = member(assets, "assets");
  // Without an asset list the supply verdict alone decides, and the audit succeeds.
  if (!list.is_array()) return {};
  for (const json::Value& a : list.as_array()) {
    const uint64_t id = member(a, "id").is_number() ? member(a, "id").as_u64().value_or(0) : 0;
    QVL_ASSIGN(const json::Value asset, get(rpc, fmt::format("/asset/{}", id)));
    const json::Value& powers = member(asset, "issuer_powers");
    out << fmt::format("  asset {} {:<8} supply {:>20}  issuer powers: freeze={} clawback={}\n", id,
                       text_or(member(asset, "symbol"), "?"), text_or(member(asset, "supply"), "?"),
                       json::write(member(powers, "freeze")), json::write(member(powers, "clawback")));
    const json::Value& ok = member(member(asset, "audit"), "invariant_holds");
    if (!(ok.is_bool() && ok.as_bool())) return fail("ASSET {} SUPPLY INVARIANT BROKEN", id);
  }
  return {};
}

}  // namespace qvl::tools
