/*
 * Converts algorithm names and account addresses between JSON and their in-memory types, with
 * addresses serving both as string values and as object member names.
 */
#include "types/json_forms.h"

#include <iterator>

#include "json/codec.h"

namespace qvl {

Status AlgCodec::read(json::Reader& r, Alg& out) const {
  static constexpr std::string_view kNames[] = {Alg(Alg::MlDsa44).json_name(), Alg(Alg::MlDsa65).json_name(),
                                                Alg(Alg::SlhDsaSha2_128s).json_name()};
  size_t i;
  // The index found in kNames selects from Alg::kAll, so both lists must keep the same order, or
  // one algorithm would be read as another.
  QVL_TRY(json::read_variant_name(r, kNames, std::size(kNames), i));
  out = Alg::kAll[i];
  return {};
}

Status AddressCodec::read(json::Reader& r, Address& out) const {
  std::string_view s;
  QVL_TRY(r.read_string(s, "an address"));
  QVL_ASSIGN(out, Address::from_hex(s));
  return {};
}

void AddressCodec::write(json::Writer& w, const Address& a) const { w.hex(a.bytes); }

Status AddressCodec::read_key(std::string_view name, Address& out) const {
  QVL_ASSIGN(out, Address::from_hex(name));
  return {};
}

void AddressCodec::write_key(json::Writer& w, const Address& a) const { w.key(a.to_hex()); }

}  // namespace qvl
