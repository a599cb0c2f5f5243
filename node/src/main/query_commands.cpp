// The chain queries: one request to the node named by --rpc, the answer
// printed as pretty JSON with every object's members sorted by key; and
// the faucet, which prints only the hash of the node's transaction.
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
  QVL_ASSIGN(const json::Value answer, get(rpc, route));
  print_answer(answer);
  return {};
}

}  // namespace qvl::cli
