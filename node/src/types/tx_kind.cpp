#include "types/tx_kind.h"

#include <fmt/format.h>

#include "util/text.h"

namespace qvl::types {
namespace {

constexpr auto kUnion = tx_kind_union();

const std::string& tag_list() {
  static const std::string list = [] {
    std::string out = "one of ";
    for (size_t i = 0; i < kTxKindCount; ++i) out += fmt::format("{}`{}`", i ? ", " : "", kTxKindTags[i]);
    return out;
  }();
  return list;
}

// The tag of a buffered kind: its "type" member or first element; nullptr
// when missing or given twice (the union reports those).
const json::Value* find_tag(const json::Value& v) {
  if (v.is_array()) return v.as_array().empty() ? nullptr : &v.as_array()[0];
  const json::Value* tag = nullptr;
  for (const auto& m : v.as_object()) {
    if (m.name != kUnion.tag) continue;
    if (tag) return nullptr;
    tag = &m.value;
  }
  return tag;
}

}  // namespace

Status TxKindCodec::read(json::Reader& r, TxKind& out) const {
  const auto k = r.peek();
  if (k != json::Kind::object && k != json::Kind::array) return kUnion.read(r, out);
  // The union buffers the kind whole anyway; buffering it here first lets
  // the tag be judged before the union echoes it.
  const json::Value* v = nullptr;
  json::Value storage;
  QVL_TRY(r.take_value(v, storage));
  if (const json::Value* tag = find_tag(*v)) {
    size_t index;
    Status s = json::detail::union_index(*tag, r.buffered(), kTxKindTags, kTxKindCount, index);
    if (!s.ok()) {
      // Tag failures are located at the tag (path-tracking reader).
      if (v->is_object()) {
        r.push_name(kUnion.tag);
      } else {
        r.push_index(0);
      }
      if (tag->is_string()) {
        return fail("unknown variant `{}`, expected {}", text::printable(tag->as_string()), tag_list());
      }
      return s;
    }
  }
  json::Reader sub(*v, r.buffered());
  return kUnion.read(sub, out);
}

void TxKindCodec::write(json::Writer& w, const TxKind& k) const { kUnion.write(w, k); }

Enc& enc_kind(Enc& e, const TxKind& k) {
  e.u8(kind_index(k));
  return std::visit([&](const auto& kind) -> Enc& { return kind.enc(e); }, k);
}

Bytes kind_body(const TxKind& k) {
  Enc e;
  e.reserve(64);
  return enc_kind(e, k).finish();
}

}  // namespace qvl::types
