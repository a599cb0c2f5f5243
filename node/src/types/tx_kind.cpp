#include "types/tx_kind.h"

namespace qvl::types {

Status TxKindCodec::read(json::Reader& r, TxKind& out) const { return tx_kind_union().read(r, out); }

void TxKindCodec::write(json::Writer& w, const TxKind& k) const { tx_kind_union().write(w, k); }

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
