// Profile: the network profile, the one file that tells the app which
// network its node joins (network/network.json, copied from the profile
// source).
//
// A JSON object; members in this order:
//   profile_version   u32, default 0: a newer source replaces an older
//                     installed copy
//   name              text: the network's name as the user sees it
//   chain_id          text: the chain id the node must report
//   genesis_hash      text: the genesis hash the node must report
//   seed_peers        list of "host:port" texts
//   faucet_api        text, optional: the test-network faucet's API base
//   reference_api     text, optional: a node API whose height is the
//                     network's
//   default_p2p_port  u16, default 36666: where the peer-port search starts
//   default_rpc_port  u16, default 9555: where the API-port search starts
//   genesis           any JSON value but null: the genesis document
//   trusted_checkpoint  any JSON value, optional: copied into node.json
// Null in the three optional members means absent; in the others it is a
// value of the wrong type. Other members are ignored. A member given twice,
// a value of the wrong type, a missing required member or anything after the
// object makes the whole file unusable. An array of the values in this order
// is read too (required ones may not be left off); the app never writes a
// profile, it copies the source file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/node/ports.h"
#include "json/json.h"

namespace qvl::desktop {

struct Profile {
  uint32_t profile_version = 0;
  std::string name;
  std::string chain_id;
  std::string genesis_hash;
  std::vector<std::string> seed_peers;
  std::optional<std::string> faucet_api;
  std::optional<std::string> reference_api;
  uint16_t default_p2p_port = kDefaultP2pPort;
  uint16_t default_rpc_port = kDefaultRpcPort;
  json::Value genesis;
  std::optional<json::Value> trusted_checkpoint;

  bool operator==(const Profile&) const = default;
};

// Any JSON value except null (the genesis document).
struct PresentValueCodec {
  using value_type = json::Value;
  Status read(json::Reader& r, json::Value& out) const;
  void write(json::Writer& w, const json::Value& v) const { w.value(v); }
};

constexpr auto json_codec(Profile*) {
  using namespace json;
  using P = Profile;
  return record<P>("Profile", field("profile_version", &P::profile_version, or_value(uint32_t{0})),
                   field("name", &P::name), field("chain_id", &P::chain_id),
                   field("genesis_hash", &P::genesis_hash), field("seed_peers", &P::seed_peers),
                   field("faucet_api", &P::faucet_api), field("reference_api", &P::reference_api),
                   field("default_p2p_port", &P::default_p2p_port, or_value(kDefaultP2pPort)),
                   field("default_rpc_port", &P::default_rpc_port, or_value(kDefaultRpcPort)),
                   field("genesis", &P::genesis, PresentValueCodec{}),
                   field("trusted_checkpoint", &P::trusted_checkpoint));
}

// The profile in `text`, or the JSON reader's message ("missing field
// `seed_peers` at line 9 column 1").
Result<Profile> read_profile(std::string_view text);

}  // namespace qvl::desktop
