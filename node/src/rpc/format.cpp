/*
 * Renders amounts, percentages and heights as text for the HTTP answers, and keeps amounts in
 * 128-bit integers throughout so that no digit is lost.
 */
#include "rpc/format.h"

#include <fmt/format.h>

#include "util/fault.h"
#include "util/text.h"

namespace qvl::rpc {

std::string units(u128 amount, uint8_t decimals) {
  // 10^38 is the largest power of ten that fits in 128 bits; one more step would overflow `div`.
  if (decimals > 38) fault("units: more than 38 decimals");
  if (decimals == 0) return to_string_u128(amount);
  u128 div = 1;
  for (uint8_t i = 0; i < decimals; ++i) div *= 10;
  std::string frac = to_string_u128(amount % div);
  // Restores the leading zeros that the remainder loses: 1234567 with 8 decimals leaves "1234567",
  // padded to "01234567", and the result is "0.01234567".
  if (frac.size() < decimals) frac.insert(0, decimals - frac.size(), '0');
  return to_string_u128(amount / div) + "." + frac;
}

std::string coins(u128 amount) { return units(amount, 8); }

json::Value u64_strings(json::Value value, std::span<const std::string_view> names) {
  if (!value.is_object()) return value;
  for (json::Value::Member& m : value.as_object()) {
    bool named = false;
    for (std::string_view n : names) named = named || m.name == n;
    if (!named || !m.value.is_number()) continue;
    if (auto n = m.value.as_u128()) m.value = json::Value(to_string_u128(*n));
  }
  return value;
}

std::string percent(u128 num, u128 den) {
  // Floating point is enough for two decimals.
  const double q = static_cast<double>(num) * 100.0 / static_cast<double>(den);
  return fmt::format("{:.2f}", q);
}

std::string_view address_hrp(std::string_view chain_id) {
  return chain_id == "quorveler-1" ? "qvlr" : "tqvlr";
}

std::optional<uint64_t> read_height(std::string_view s) { return text::plus_decimal(s); }

}  // namespace qvl::rpc
