/*
 * Calls the wallet functions by name with loosely typed arguments, deriving each table entry from
 * the function's own C++ signature. unpack_args turns a packed buffer into a list of Arg,
 * find_export picks the entry, and call checks count and kinds before Entry::call opens the
 * variants and outcome_of turns the return value into text. The table is constant and no state is
 * kept between calls, but text arguments borrow the caller's buffer, which must outlive the call.
 */
#include "exports.h"

#include <array>
#include <cstring>
#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "util/fault.h"
#include "wallet.h"

namespace qvl::wallet {

namespace {

// The kind letter and the C++ type of an argument.
template <typename T>
constexpr char letter_of() {
  // Another parameter type matches no branch and returns nothing, so the constexpr kLetters cannot
  // be evaluated and the build stops. A wallet function can therefore take only these three types,
  // by value.
  if constexpr (std::is_same_v<T, std::string_view>) return 't';
  if constexpr (std::is_same_v<T, bool>) return 'b';
  if constexpr (std::is_same_v<T, double>) return 'n';
}

template <typename R>
constexpr Kind kind_of() {
  // Result<uint32_t> counts as a number and a Result<std::string> as text, so integers that a
  // function returns as decimal strings stay text.
  if constexpr (std::is_same_v<R, bool>) return Kind::boolean;
  if constexpr (std::is_same_v<R, uint32_t> || std::is_same_v<R, Result<uint32_t>>) return Kind::number;
  return Kind::text;
}

template <typename R>
Outcome outcome_of(R&& r) {
  using T = std::decay_t<R>;
  constexpr Kind k = kind_of<T>();
  if constexpr (std::is_same_v<T, bool>) {
    return Outcome{true, k, r ? "true" : "false"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Outcome{true, k, std::move(r)};
  } else {
    if (!r.ok()) return Outcome{false, k, r.error().message()};
    if constexpr (std::is_same_v<T, Result<uint32_t>>) {
      return Outcome{true, k, std::to_string(*r)};
    } else {
      return Outcome{true, k, std::move(r).value()};
    }
  }
}

template <auto F>
struct Entry;

template <typename R, typename... A, R (*F)(A...)>
struct Entry<F> {
  // The letters need static storage because Export::args is a view that points at them. For
  // tx_size they are "t", for light_verify "tttttnn".
  static constexpr std::array<char, sizeof...(A)> kLetters{letter_of<A>()...};
  static constexpr std::string_view letters() { return {kLetters.data(), kLetters.size()}; }
  static Outcome call(std::span<const Arg> args) {
    return [&]<size_t... I>(std::index_sequence<I...>) { return outcome_of(F(std::get<A>(args[I])...)); }
    (std::index_sequence_for<A...>{});
  }
  static constexpr Export make(std::string_view name) { return Export{name, letters(), kind_of<R>(), &call}; }
};

#define QVL_WALLET_EXPORT(f) Entry<&f>::make(#f)

// An entry's name is the function's C++ name through #f, so renaming a function renames its
// export.
const std::array kExports = {
    QVL_WALLET_EXPORT(account_key_hash),
    QVL_WALLET_EXPORT(account_key_of),
    QVL_WALLET_EXPORT(address),
    QVL_WALLET_EXPORT(address_hrp),
    QVL_WALLET_EXPORT(check_key),
    QVL_WALLET_EXPORT(display_address),
    QVL_WALLET_EXPORT(header_hash),
    QVL_WALLET_EXPORT(is_valid_address),
    QVL_WALLET_EXPORT(keccak256_hex),
    QVL_WALLET_EXPORT(keygen),
    QVL_WALLET_EXPORT(light_init),
    QVL_WALLET_EXPORT(light_verify),
    QVL_WALLET_EXPORT(name_fee),
    QVL_WALLET_EXPORT(parse_address),
    QVL_WALLET_EXPORT(sign_action),
    QVL_WALLET_EXPORT(sign_action_tip),
    QVL_WALLET_EXPORT(sign_offer),
    QVL_WALLET_EXPORT(sign_transfer),
    QVL_WALLET_EXPORT(tx_id),
    QVL_WALLET_EXPORT(tx_size),
    QVL_WALLET_EXPORT(verify_account_proof),
    QVL_WALLET_EXPORT(verify_asset_balance_proof),
    QVL_WALLET_EXPORT(verify_name_proof),
    QVL_WALLET_EXPORT(verify_offer),
    QVL_WALLET_EXPORT(verify_validator_proof),
    QVL_WALLET_EXPORT(verify_htlc_proof),
};
static_assert(kExports.size() == 26);

#undef QVL_WALLET_EXPORT

std::string_view kind_name(char letter) {
  return letter == 't' ? "text" : letter == 'b' ? "a boolean" : "a number";
}

// Relies on the order of the alternatives in Arg: text 0, boolean 1, number 2.
char letter_of_arg(const Arg& a) { return a.index() == 0 ? 't' : a.index() == 1 ? 'b' : 'n'; }

// A page receives one line.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

std::span<const Export> exports() { return kExports; }

const Export* find_export(std::string_view name) {
  for (const Export& e : kExports)
    if (e.name == name) return &e;
  return nullptr;
}

Outcome call(const Export& e, std::span<const Arg> args) {
  if (args.size() != e.args.size())
    return Outcome{false, e.result, fmt::format("{} takes {} arguments", e.name, e.args.size())};
  // Text as the sixth argument of light_verify gives "argument 6 of light_verify must be a
  // number".
  for (size_t i = 0; i < args.size(); ++i)
    if (letter_of_arg(args[i]) != e.args[i])
      return Outcome{false, e.result,
                     fmt::format("argument {} of {} must be {}", i + 1, e.name, kind_name(e.args[i]))};
  Outcome out;
  try {
    out = e.call(args);
  } catch (const InternalFault& f) {
    out = Outcome{false, e.result, fmt::format("internal fault: {}", f.what())};
  } catch (const std::exception& x) {
    out = Outcome{false, e.result, fmt::format("internal fault: {}", x.what())};
  }
  if (!out.ok) out.text = one_line(std::move(out.text));
  return out;
}

std::string signature_text() {
  std::string out;
  for (const Export& e : kExports) {
    if (!out.empty()) out += ';';
    // The literal is indexed by the value of Kind, so its letters must follow the enum's order;
    // tx_size gives "tx_size:t>n".
    out += fmt::format("{}:{}>{}", e.name, e.args, "tbn"[static_cast<int>(e.result)]);
  }
  return out;
}

// On failure `out` keeps the arguments decoded before the bad one, so use it only when the result
// is true. An empty buffer is a valid list of no arguments.
bool unpack_args(ByteView packed, std::vector<Arg>& out) {
  size_t at = 0;
  const auto take = [&](size_t n) -> const uint8_t* {
    // Compares with the bytes left instead of computing at + n, which could wrap for a length near
    // 2^32 where size_t has 32 bits, as in wasm32.
    if (packed.size() - at < n) return nullptr;
    const uint8_t* p = packed.data() + at;
    at += n;
    return p;
  };
  while (at < packed.size()) {
    const uint8_t kind = packed[at++];
    if (kind == 0) {
      const uint8_t* n = take(4);
      if (!n) return false;
      // The bytes 5, 1, 0, 0 give 5 + 256 = 261.
      const uint32_t len = uint32_t{n[0]} | uint32_t{n[1]} << 8 | uint32_t{n[2]} << 16 | uint32_t{n[3]} << 24;
      const uint8_t* text = take(len);
      if (!text) return false;
      out.emplace_back(std::string_view(reinterpret_cast<const char*>(text), len));
    } else if (kind == 1) {
      const uint8_t* b = take(1);
      if (!b || *b > 1) return false;
      out.emplace_back(*b == 1);
    } else if (kind == 2) {
      const uint8_t* d = take(8);
      if (!d) return false;
      double v;
      std::memcpy(&v, d, 8);  // both builds are little-endian
      out.emplace_back(v);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace qvl::wallet
