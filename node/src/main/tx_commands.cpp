// The 26 transaction subcommands: each works out the fields of its one kind
// from its own options, in a fixed order (the first conversion that fails
// ends it, so nothing is signed or sent), then hands the kind to send_tx.
// They judge no ledger rule: the node does.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "main/args.h"
#include "main/commands.h"
#include "main/submit.h"
#include "types/name.h"
#include "util/checked.h"

namespace qvl::cli {

namespace {

using namespace types;

constexpr uint64_t kHourMs = 3'600'000;
constexpr uint64_t kDayMs = 86'400'000;

// `value` × `factor` milliseconds, refused when it does not fit in 64 bits.
Result<uint64_t, Failure> millis(uint64_t value, uint64_t factor, std::string_view option,
                                 std::string_view unit) {
  // Dividing the limit avoids the overflow that multiplying first would cause. For hours the
  // largest value is 5,124,095,576,030; one more is refused.
  if (factor != 0 && value > UINT64_MAX / factor) {
    return fails("{} {} {} do not fit in milliseconds (at most {})", option, value, unit,
                 UINT64_MAX / factor);
  }
  return value * factor;
}

// A decimal floating-point literal: optional sign, digits with an optional
// point (at least one digit), optional exponent; or inf, infinity, nan in
// any case. Nothing else, not even white space.
bool float_literal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string low;
  for (size_t k = i; k < s.size(); ++k)
    low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[k]))));
  // The whole rest after the sign must be one of these words, so "+inf" passes and "infx" does
  // not.
  if (low == "inf" || low == "infinity" || low == "nan") return true;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  // Digits on both sides of the point share one count, so "5." and ".5" pass while a lone "."
  // fails below.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    // An exponent mark needs at least one digit after it: "1e3" passes, "1e" and "1e+" do not.
    if (exp == 0) return false;
  }
  // Anything left over makes the text invalid: "12%" stops at index 2 of 3 and is refused.
  return i == s.size();
}

// An heir's percent to hundredths of a percent: rounded half away from
// zero, saturating (negative or not-a-number gives 0).
uint64_t share_bps(double percent) {
  // 12.5 percent becomes 1250, and 0.004 percent rounds to 0.
  const double x = std::round(percent * 100.0);
  // Not-a-number is tested by name because it compares false with everything and would slip past
  // both range checks.
  if (std::isnan(x) || x <= 0) return 0;
  // The constant is 2^64, the first double too large for the result type. Converting it or
  // infinity would be undefined behaviour, so the cast below is reached only for smaller values.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// Builds the whole safety setting from the options, leaving a field at its default where its
// option does not apply. The first value that does not convert ends it.
Result<Safety, Failure> safety_of(const Cmd& c) {
  Safety s;
  for (const std::string& g : c.list("guardians")) {
    // Empty list items are skipped and do not count towards the threshold.
    if (g.empty()) continue;
    QVL_ASSIGN(const Address a, user_addr(g));
    s.guardians.push_back(a);
  }
  for (const std::string& h : c.list("heirs")) {
    if (h.empty()) continue;
    // The last colon divides the item, so the percent can never contain one and all text before it
    // is taken as the address.
    const size_t colon = h.rfind(':');
    if (colon == std::string::npos) return Failure("heirs must be ADDRESS:PERCENT");
    const std::string pct = h.substr(colon + 1);
    if (pct.empty()) return Failure("bad heir percent", {"cannot parse float from empty string"});
    // The check comes before strtod because strtod stops quietly at the first character it cannot
    // use and also takes leading spaces and hexadecimal.
    if (!float_literal(pct)) return Failure("bad heir percent", {"invalid float literal"});
    const double percent = std::strtod(pct.c_str(), nullptr);
    QVL_ASSIGN(const Address a, user_addr(h.substr(0, colon)));
    s.heirs.push_back(Heir{a, share_bps(percent)});
  }
  const uint64_t n = s.guardians.size();
  const uint64_t typed = c.num("threshold");
  // A typed 0 stands for a simple majority of the guardians: 2 of 3, 3 of 4, 3 of 5. Without
  // guardians the threshold is 0 whatever was typed.
  s.threshold = n == 0 ? 0 : static_cast<uint32_t>(typed != 0 ? typed : n / 2 + 1);
  QVL_ASSIGN(s.recovery_delay_ms,
             millis(c.num("recovery_delay_hours"), kHourMs, "--recovery-delay-hours", "hours"));
  // Eight decimals are the coin's own, so "1.5" is 150,000,000 units.
  QVL_ASSIGN(s.vault_limit, parse_units(c.text("vault_limit"), 8));
  QVL_ASSIGN(s.vault_delay_ms, millis(c.num("vault_delay_hours"), kHourMs, "--vault-delay-hours", "hours"));
  if (const auto canceller = c.opt_text("canceller")) {
    QVL_ASSIGN(s.canceller, user_addr(*canceller));
  }
  // The inactivity period matters only to heirs; without them the option is not even converted, so
  // a value too large for milliseconds is not reported.
  if (!s.heirs.empty()) {
    QVL_ASSIGN(s.inactivity_ms, millis(c.num("inactivity_days"), kDayMs, "--inactivity-days", "days"));
  }
  return s;
}

// The kind a transaction subcommand builds from its own options.
Result<TxKind, Failure> kind_of(const Cmd& c) {
  const std::string& rpc = c.signer.rpc;
  switch (c.id) {
    case CmdId::Send: {
      // recipient is given the node's address, unlike user_addr, which works from the typed text
      // alone.
      QVL_ASSIGN(const Address to, recipient(rpc, c.text("to")));
      QVL_ASSIGN(const uint64_t amount, parse_units(c.text("amount"), 8));
      return TxKind(Transfer{to, amount});
    }
    case CmdId::Bond: {
      QVL_ASSIGN(const uint64_t amount, parse_units(c.text("amount"), 8));
      return TxKind(Bond{amount});
    }
    case CmdId::Unbond: {
      QVL_ASSIGN(const uint64_t amount, parse_units(c.text("amount"), 8));
      return TxKind(Unbond{amount});
    }
    case CmdId::Protect: {
      QVL_ASSIGN(Safety s, safety_of(c));
      return TxKind(SetSafety{std::move(s)});
    }
    case CmdId::Cancel: {
      QVL_ASSIGN(const Address a, user_addr(c.text("account")));
      return TxKind(CancelPending{a, c.num("id")});
    }
    case CmdId::RecoverPropose: {
      QVL_ASSIGN(const Address a, user_addr(c.text("account")));
      QVL_ASSIGN(AccountKey k, account_key(c.text("new_key")));
      return TxKind(ProposeRecovery{a, std::move(k)});
    }
    case CmdId::RecoverApprove: {
      QVL_ASSIGN(const Address a, user_addr(c.text("account")));
      QVL_ASSIGN(const AccountKey k, account_key(c.text("new_key")));
      // An approval carries only the hash of the new key, while the proposal carries the key
      // itself. Both start from the same text, so guardians must type the same key for the hashes
      // to agree.
      return TxKind(ApproveRecovery{a, k.hash()});
    }
    case CmdId::RecoverCancel: {
      QVL_ASSIGN(const Address a, user_addr(c.text("account")));
      return TxKind(CancelRecovery{a});
    }
    case CmdId::Inherit: {
      QVL_ASSIGN(const Address a, user_addr(c.text("account")));
      return TxKind(ClaimInheritance{a});
    }
    case CmdId::Heartbeat: return TxKind(types::Heartbeat{});
    case CmdId::Delegate: {
      QVL_ASSIGN(const Address v, user_addr(c.text("validator")));
      QVL_ASSIGN(const uint64_t amount, parse_units(c.text("amount"), 8));
      return TxKind(types::Delegate{v, amount});
    }
    case CmdId::Undelegate: {
      QVL_ASSIGN(const Address v, user_addr(c.text("validator")));
      QVL_ASSIGN(const uint64_t amount, parse_units(c.text("amount"), 8));
      return TxKind(types::Undelegate{v, amount});
    }
    case CmdId::ClaimRewards: {
      QVL_ASSIGN(const Address v, user_addr(c.text("validator")));
      return TxKind(types::ClaimRewards{v});
    }
    case CmdId::SetCommission: {
      // Two decimals turn a percent into hundredths of a percent: "5.25" becomes 525.
      QVL_ASSIGN(const uint64_t bps, parse_units(c.text("percent"), 2));
      return TxKind(types::SetCommission{bps});
    }
    case CmdId::AssetIssue: {
      IssueAsset k;
      k.meta =
          AssetMeta{c.text("name"), c.text("symbol"), static_cast<uint8_t>(c.num("decimals")), c.text("url")};
      k.powers = AssetPowers{c.flag("freeze"), c.flag("clawback")};
      k.mint_allowance = c.num("mint_allowance");
      return TxKind(std::move(k));
    }
    case CmdId::AssetMint: {
      // The amount is converted with the node and the asset's id at hand, not with the coin's
      // fixed eight decimals.
      QVL_ASSIGN(const uint64_t amount, asset_amount(rpc, c.num("asset"), c.text("amount")));
      QVL_ASSIGN(const Address to, user_addr(c.text("to")));
      return TxKind(Mint{c.num("asset"), to, amount});
    }
    case CmdId::AssetSend: {
      QVL_ASSIGN(const uint64_t amount, asset_amount(rpc, c.num("asset"), c.text("amount")));
      QVL_ASSIGN(const Address to, recipient(rpc, c.text("to")));
      return TxKind(AssetTransfer{c.num("asset"), to, amount});
    }
    case CmdId::AssetBurn: {
      QVL_ASSIGN(const uint64_t amount, asset_amount(rpc, c.num("asset"), c.text("amount")));
      return TxKind(Burn{c.num("asset"), amount});
    }
    case CmdId::AssetFreeze: {
      QVL_ASSIGN(const Address a, user_addr(c.text("account")));
      // Freezing is the default, so the flag is inverted: without --unfreeze the account is set to
      // frozen.
      return TxKind(SetFrozen{c.num("asset"), a, !c.flag("unfreeze")});
    }
    case CmdId::AssetClawback: {
      QVL_ASSIGN(const uint64_t amount, asset_amount(rpc, c.num("asset"), c.text("amount")));
      QVL_ASSIGN(const Address a, user_addr(c.text("account")));
      return TxKind(Clawback{c.num("asset"), a, amount});
    }
    case CmdId::AssetUpdate: {
      UpdateAsset k;
      k.asset = c.num("asset");
      k.url = c.text("url");
      k.renounce_freeze = c.flag("renounce_freeze");
      k.renounce_clawback = c.flag("renounce_clawback");
      // Kept optional, so that an option left out stays distinct from a typed 0.
      k.mint_allowance = c.opt_num("mint_allowance");
      return TxKind(std::move(k));
    }
    case CmdId::HtlcLock: {
      QVL_ASSIGN(const Address r, user_addr(c.text("recipient")));
      QVL_ASSIGN(const uint64_t amount, parse_units(c.text("amount"), 8));
      QVL_ASSIGN(const Hash h, hex32_arg(c.text("hash")));
      // The timeout is an absolute time in Unix milliseconds and is passed on as typed, not added
      // to the current time.
      return TxKind(types::HtlcLock{r, amount, h, c.num("timeout_unix_ms")});
    }
    case CmdId::HtlcClaim: {
      QVL_ASSIGN(const Hash p, hex32_arg(c.text("preimage")));
      return TxKind(types::HtlcClaim{c.num("id"), p});
    }
    case CmdId::HtlcRefund: return TxKind(types::HtlcRefund{c.num("id")});
    case CmdId::NameRegister: {
      // Checked here so that a malformed name ends the command before the key is loaded or the
      // node is asked.
      QVL_TRY(validate_name(c.text("name")));
      return TxKind(RegisterName{c.text("name")});
    }
    case CmdId::NameRelease: return TxKind(ReleaseName{});
    // Reached only if the dispatcher sends a command of another group here, which is a programming
    // error and not a user's mistake.
    default: faultf("{} is not a transaction subcommand", c.decl().name);
  }
}

}  // namespace

// The kind is complete before send_tx loads the key, so a bad option is reported first. The kind
// is moved, as it may own strings and lists.
Outcome tx_command(const Cmd& cmd) {
  QVL_ASSIGN(TxKind kind, kind_of(cmd));
  return send_tx(cmd.signer, std::move(kind));
}

}  // namespace qvl::cli
