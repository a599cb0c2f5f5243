// The chain queries: one request to the node named by --rpc, the answer
// printed as pretty JSON with every object's members sorted by key (the
// status with its faucet's and validator's checksummed addresses added);
// and the faucet, which prints only the hash of the node's transaction.
#include <cstdio>

#include "json/json.h"
#include "main/args.h"
#include "main/commands.h"
#include "main/node_client.h"

namespace qvl::cli {

namespace {

void print_answer(const json::Value& v) {
  const std::string text = json::write_sorted(v, json::Layout::pretty);
  std::printf("%s\n", text.c_str());
}

// The status with the checksummed form of its two addresses beside their
// hex ("faucet_display", "this_validator_display", as the node's other
// answers name them): the form a person types and compares.
void add_displays(json::Value& status) {
  const json::Value* chain = status.find("chain_id");
  const std::string_view prefix =
      Address::prefix_for(chain && chain->is_string() ? chain->as_string() : std::string_view{});
  for (const std::string_view member : {"faucet", "this_validator"}) {
    const json::Value* hex = status.find(member);
    if (!hex || !hex->is_string()) continue;
    const auto a = Address::from_hex(hex->as_string());
    if (a.ok()) status.add(std::string(member) + "_display", json::Value(a->to_bech32(prefix)));
  }
}

}  // namespace

Outcome query(const Cmd& c) {
  const std::string& rpc = c.text("rpc");
  std::string route;
  switch (c.id) {
    case CmdId::Status: route = "/status"; break;
    case CmdId::Validators: route = "/validators"; break;
    case CmdId::Assets: route = "/assets"; break;
    case CmdId::Htlc: route = fmt::format("/htlc/{}", c.num("id")); break;
    case CmdId::Name: {
      std::string_view name = c.text("name");
      while (name.starts_with('@')) name.remove_prefix(1);
      route = "/name/" + std::string(name);
      break;
    }
    case CmdId::Balance: {
      QVL_ASSIGN(const Address a, user_addr(c.text("address")));
      route = "/account/" + a.to_hex();
      break;
    }
    case CmdId::Faucet: {
      QVL_ASSIGN(const Address a, user_addr(c.text("address")));
      QVL_ASSIGN(const json::Value answer, post(rpc, "/faucet/" + a.to_hex(), json::Value::object()));
      const json::Value* h = answer.find("tx_hash");
      const std::string hash = h && h->is_string() ? shown_text(h->as_string()) : "?";
      std::printf("faucet sent coins, tx %s\n", hash.c_str());
      return {};
    }
    default: faultf("{} is not a query", c.decl().name);
  }
  QVL_ASSIGN(json::Value answer, get(rpc, route));
  if (c.id == CmdId::Status && answer.is_object()) add_displays(answer);
  print_answer(answer);
  return {};
}

}  // namespace qvl::cli
