// The HTTP API under load: a node stand-in for wrk (scripts in rpc_wrk/).
//
//   rpc_serve [--accounts N] [--senders K] [--port P] [--bodies FILE] [--addresses FILE] [--budget off|both]
//             [--blocks N]
//
// Builds the synthetic state of N accounts (default 10^6) with K funded
// senders (default 5,000) added, publishes it as the node's view, starts a
// stand-in consensus loop that admits every submitted transaction into a
// real pool (emptied whenever it nears its limit, as blocks would), and
// serves the HTTP API on 127.0.0.1:P (default 18545) with the node's own
// run-time sizes. 127.0.0.1 is a trusted proxy, so a load tool there can
// spread its requests over many client addresses with x-forwarded-for. With --bodies,
// writes one valid signed transfer of every sender (nonce 0, so that each
// is admissible on its own and again after the pool is emptied), one JSON
// text a line,
// for POST /tx; with --addresses, every tenth account address, one a line,
// for GET /account. `--budget off` lifts the API's work budget (the run to
// compare against); `--budget both` serves the same state a second time on
// P + 1 with the budget lifted, so that runs against the two can alternate.
// With --blocks, stores blocks 1 to N, each of the signed transfers up to
// 1,000,000 bytes with a commit of 4 ML-DSA-65-sized signatures, for GET
// /block/{h}. Every second prints the budget's processor time paid so far.
// Prints "ready" once serving; runs until killed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "../tests/exec/tx_gen.h"
#include "../tests/state/state_gen.h"
#include "admission/limiter.h"
#include "json/json.h"
#include "mempool/mempool.h"
#include "node/handle.h"
#include "rpc/server.h"
#include "util/hex.h"

using namespace qvl;

int main(int argc, char** argv) {
  size_t accounts = 1'000'000, senders = 5'000;
  uint16_t port = 18545;
  std::string bodies, addresses;
  std::string budget = "on";
  uint64_t blocks = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--accounts")
      accounts = std::stoul(v);
    else if (k == "--senders")
      senders = std::stoul(v);
    else if (k == "--port")
      port = static_cast<uint16_t>(std::stoul(v));
    else if (k == "--bodies")
      bodies = v;
    else if (k == "--addresses")
      addresses = v;
    else if (k == "--budget")
      budget = v;
    else if (k == "--blocks")
      blocks = std::stoull(v);
  }
  const auto t0 = std::chrono::steady_clock::now();
  State base = testgen::make_state(accounts, true);
  txgen::World w =
      txgen::make_world({.actors = std::max<size_t>(senders, 24), .seed = 3, .setup = false, .base = &base});
  w.state.last_timestamp_ms = std::max(w.state.last_timestamp_ms, txgen::kGenesisTime);
  auto state = std::make_shared<const State>(w.state.clone());
  std::fprintf(stderr, "state of %zu accounts built in %.1f s; root %s\n", state->content.accounts.size(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
               hex::encode(state->root()).c_str());

  if (!bodies.empty()) {
    std::ofstream out(bodies);
    for (uint64_t nonce = 0; nonce < 1; ++nonce)
      for (size_t k = 0; k < senders; ++k) {
        types::Tx tx = types::Tx::make(state->chain_id, w.actors[k], nonce,
                                       types::Transfer{w.actors[(k + 1) % senders], 1000 + nonce},
                                       state->content.base_fee, Alg::MlDsa44);
        tx = txgen::sign_as(w, *state, std::move(tx), k);
        out << json::to_text(tx) << "\n";
      }
    std::fprintf(stderr, "wrote %zu signed transfers to %s\n", senders, bodies.c_str());
  }

  if (!addresses.empty()) {
    std::ofstream out(addresses);
    size_t n = 0;
    for (auto [a, acct] : state->content.accounts) {
      if (n++ % 10 == 0) out << a.to_hex() << "\n";
    }
  }

  node::Handle h;
  auto st = store::Store::open("/tmp/qvl-rpc-serve-data", 1000);
  if (!st.ok()) {
    std::fprintf(stderr, "store: %s\n", st.error().message().c_str());
    return 1;
  }
  h.store = *st;
  if (blocks > 0) {
    types::Block b;
    b.header.chain_id = state->chain_id;
    b.header.genesis_hash = state->genesis_hash;
    b.header.proposer = w.actors[0];
    uint64_t bytes = 0;
    for (size_t k = 0; k < senders && bytes < 1'000'000; ++k) {
      types::Tx tx = types::Tx::make(state->chain_id, w.actors[k], 0, types::Transfer{w.actors[(k + 1) % senders], 1000},
                                     state->content.base_fee, Alg::MlDsa44);
      tx = txgen::sign_as(w, *state, std::move(tx), k);
      bytes += tx.size();
      b.txs.push_back(std::move(tx));
    }
    for (uint64_t height = 1; height <= blocks; ++height) {
      b.header.height = height;
      types::Commit c;
      c.height = height;
      c.block_hash = b.header.hash();
      for (size_t i = 0; i < 4; ++i) c.sigs.push_back({w.actors[i], Bytes(3309, static_cast<uint8_t>(i))});
      if (Status saved = h.store.save(b, c); !saved.ok()) {
        std::fprintf(stderr, "store: %s\n", saved.error().message().c_str());
        return 1;
      }
    }
    std::fprintf(stderr, "stored %llu blocks of %zu transfers (%llu bytes)\n",
                 static_cast<unsigned long long>(blocks), b.txs.size(), static_cast<unsigned long long>(bytes));
  }
  h.events = std::make_shared<node::EventQueue>(node::kEventQueueCapacity);
  h.view = std::make_shared<node::SharedView>();
  h.view->write([&](node::View& v) {
    v.chain_id = state->chain_id;
    v.genesis_hash = hex::encode(state->genesis_hash);
    v.state = state;
    v.height = state->height + 1;
  });
  std::atomic<uint64_t> accepted{0};
  std::thread loop([&] {
    mempool::Mempool pool;
    while (auto e = h.events->recv()) {
      if (auto* s = std::get_if<node::SubmitEvent>(&*e)) {
        if (pool.size() >= 2'000) pool = mempool::Mempool();
        auto r = pool.admit(*state, s->ref(state->genesis_hash), state->last_timestamp_ms);
        if (r.ok()) {
          ++accepted;
          s->reply.answer(node::Answer(hex::encode(*r)));
        } else {
          s->reply.answer(node::Answer(r.error()));
        }
      } else if (auto* f = std::get_if<node::FaucetEvent>(&*e)) {
        f->reply.answer(node::Answer(Error("this node has no faucet")));
      }
    }
  });
  // wrk connects from 127.0.0.1, a listed proxy: its x-forwarded-for lines
  // name the clients, and its connections are not held to one address's.
  admission::set_trust_proxy(true);
  admission::set_trusted_proxies({boost::asio::ip::make_address("127.0.0.1")});
  rpc::Options lifted;
  lifted.work_rate = lifted.work_burst = 1e15;
  auto server = rpc::Server::start("127.0.0.1:" + std::to_string(port), h, std::nullopt,
                                   budget == "off" ? lifted : rpc::Options{});
  if (!server.ok()) {
    std::fprintf(stderr, "serve: %s\n", server.error().message().c_str());
    return 1;
  }
  std::unique_ptr<rpc::Server> beside;
  if (budget == "both") {
    auto b = rpc::Server::start("127.0.0.1:" + std::to_string(port + 1), h, std::nullopt, lifted);
    if (!b.ok()) {
      std::fprintf(stderr, "serve: %s\n", b.error().message().c_str());
      return 1;
    }
    beside = std::move(*b);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "accepted so far: %llu; budget paid %.0f µs (lifted: %.0f µs)\n",
                 static_cast<unsigned long long>(accepted.load()), (*server)->context().work->spent(),
                 beside ? beside->context().work->spent() : 0.0);
  }
}
