/*
 * Supplies the lookups over the rules and approved operators that scoring relies on, writes a
 * starting rules file, and hashes file contents as text.
 */
#include "tools/airdrop_files.h"

#include <algorithm>
#include <ostream>

#include "crypto/hash.h"
#include "tools/files.h"
#include "util/hex.h"

namespace qvl::tools {

bool AirdropRules::excludes(const Address& a) const {
  return std::find(exclude.begin(), exclude.end(), a) != exclude.end();
}

Result<std::map<Address, std::string>> ApprovedOperators::by_address(const ApprovedOperators& operators) {
  std::map<Address, std::string> out;
  for (const auto& [name, addresses] : operators.operators) {
    for (const Address& a : addresses) {
      // emplace leaves an existing entry alone and reports it, so a repeated address fails the
      // call instead of silently keeping one of the two names.
      if (!out.emplace(a, name).second) return fail("address {} is listed under two operators", a.to_hex());
    }
  }
  return out;
}

AirdropRules template_rules() {
  AirdropRules r;
  r.pool_coins = 15'000'000;
  // With this cap, sharing out the full 15,000,000 takes at least 150 recipients; the equal
  // operator cap likewise asks for 150 operators if every recipient has one.
  r.cap_coins = 100'000;
  r.min_signed_blocks = 1000;
  r.points_per_coin_block = 1;
  r.operator_cap_coins = 100'000;
  return r;
}

Status airdrop_template(const std::string& out, std::ostream& print) {
  QVL_TRY(write_json(out, template_rules()));
  print << "rules template written to " << out << ". Publish it BEFORE the measurement period starts.\n";
  return {};
}

std::string sha3_hex(std::string_view bytes) { return hex::encode(crypto::sha3(as_bytes(bytes))); }

}  // namespace qvl::tools
