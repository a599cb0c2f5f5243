// A byzantine validator for the end-to-end tests: a second machine holding
// a validator's key while that validator's own node keeps running.
//
//   e2e_equivocate --key node1/validator.key.json --genesis genesis.json
//                  --peer 127.0.0.1:26656 [--both] [--timeout 60]
//
// It connects to the peer as an ordinary node (our hello carries the chain id
// and genesis hash of the genesis file), reads what the network gossips, and
// waits for a height to be finalised (the first precommit of a height it
// sees). Shortly after, while the next height waits for its proposal, it
// signs once a prevote of round 0 of that next height for a block that does
// not exist, and sends it. The key's honest node prevotes the same height,
// round and step for the real block (or for none), so the two votes
// contradict each other. With --both it sends two contradicting prevotes of
// its own instead, which does not depend on the honest vote's timing.
//
// It then waits for the network to gossip the evidence against its key and
// prints one JSON line {"height","round","validator","evidence_seen"}; exit
// 0 once the evidence was seen, 1 on a timeout or any failure, 2 on a usage
// error. Test-only: it bypasses the double-sign guard on purpose.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "crypto/random.h"
#include "genesis/genesis.h"
#include "p2p/msg.h"
#include "types/key_file.h"
#include "types/vote.h"
#include "util/hex.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace qvl;

struct Options {
  std::string key, genesis, peer;
  bool both = false;
  int timeout_s = 60;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--both") {
      o.both = true;
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (a == "--key")
      o.key = *v;
    else if (a == "--genesis")
      o.genesis = *v;
    else if (a == "--peer")
      o.peer = *v;
    else if (a == "--timeout")
      o.timeout_s = std::stoi(*v);
    else
      return std::nullopt;
  }
  if (o.key.empty() || o.genesis.empty() || o.peer.empty()) return std::nullopt;
  return o;
}

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "e2e_equivocate: " << why << "\n";
  std::exit(1);
}

void send(tcp::socket& s, const p2p::Msg& m) {
  p2p::Frame f = p2p::encode(m);
  asio::write(s, asio::buffer(f.data(), f.size()));
}

// One frame's message; std::nullopt for a frame that does not decode (the
// peer may speak a message we do not need; only a closed stream is fatal).
std::optional<p2p::Msg> receive(tcp::socket& s) {
  uint8_t len[4];
  asio::read(s, asio::buffer(len, 4));
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  if (n > 300u * 1024 * 1024) fail("the peer sent a frame of " + std::to_string(n) + " bytes");
  std::string body(n, '\0');
  asio::read(s, asio::buffer(body.data(), n));
  auto m = p2p::decode(body);
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
}

Hash random_hash() {
  Hash h{};
  if (!crypto::os_random(h)) fail("no random bytes");
  return h;
}

types::Vote signed_prevote(const KeyPair& key, const Genesis& g, const Hash& gh, uint64_t height,
                           uint32_t round, const Hash& block) {
  types::Vote v{types::VoteType::Prevote, height, round, block, key.address(), {}};
  auto sig = key.sign(v.sign_bytes(g.chain_id, gh));
  if (!sig.ok()) fail("signing failed: " + sig.error().message());
  v.sig = std::move(*sig);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    std::cerr << "usage: e2e_equivocate --key FILE --genesis FILE --peer HOST:PORT [--both] [--timeout S]\n";
    return 2;
  }
  auto key = load_key_file(opts->key);
  if (!key.ok()) fail(key.error().message());
  auto g = Genesis::load(opts->genesis);
  if (!g.ok()) fail(g.error().message());
  const Hash gh = g->hash();
  const Address me = key->address();

  const size_t colon = opts->peer.rfind(':');
  if (colon == std::string::npos) fail("peer address has no port: " + opts->peer);
  asio::io_context io;
  tcp::socket sock(io);
  tcp::resolver resolver(io);
  asio::connect(sock, resolver.resolve(opts->peer.substr(0, colon), opts->peer.substr(colon + 1)));
  sock.set_option(tcp::no_delay(true));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts->timeout_s);
  // The watchdog: a network that never finalises or never gossips the
  // evidence must not hang the test.
  std::thread([deadline] {
    std::this_thread::sleep_until(deadline);
    std::cout << "{\"evidence_seen\":false}" << std::endl;
    std::cerr << "e2e_equivocate: timed out\n";
    std::_Exit(1);
  }).detach();

  // The node greets first; answer with the same chain and its height, as an
  // up-to-date peer would.
  auto first = receive(sock);
  const auto* theirs = first ? first->get_if<p2p::Msg::Hello>() : nullptr;
  if (!theirs) fail("the peer's first message is not a hello");
  if (theirs->chain_id != g->chain_id || theirs->genesis_hash != hex::encode(gh))
    fail("the peer is on another chain: " + theirs->chain_id);
  send(sock, p2p::Msg::Hello{g->chain_id, hex::encode(gh), theirs->height});

  std::optional<uint64_t> target;  // the height our prevote is for
  while (true) {
    auto m = receive(sock);
    if (!m) continue;
    if (const auto* vm = m->get_if<p2p::Msg::Vote>(); vm && !target) {
      if (vm->vote.vtype != types::VoteType::Precommit) continue;
      // A precommit of height h: h is being finalised now and h + 1 comes
      // next. The next proposal waits for the block time, so a vote sent a
      // moment later reaches every node before the honest one is cast.
      target = vm->vote.height + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      send(sock, p2p::Msg::Vote{signed_prevote(*key, *g, gh, *target, 0, random_hash())});
      if (opts->both) send(sock, p2p::Msg::Vote{signed_prevote(*key, *g, gh, *target, 0, random_hash())});
      std::cerr << "e2e_equivocate: sent a conflicting prevote for height " << *target << " round 0\n";
      continue;
    }
    if (const auto* em = m->get_if<p2p::Msg::Evidence>(); em && target) {
      const types::Vote& a = em->evidence.vote_a;
      if (a.validator != me || a.height != *target) continue;
      std::cout << "{\"height\":" << a.height << ",\"round\":" << a.round << ",\"validator\":\""
                << me.to_hex() << "\",\"evidence_seen\":true}" << std::endl;
      std::_Exit(0);
    }
  }
}
