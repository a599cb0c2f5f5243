// The peer network between two real TcpNets on loopback: votes and 1 MB
// blocks sent with Net::send and read from the receiver's Inbox, with the
// per-connection read buckets lifted (the protocol caps one connection at
// 500 messages and 16 MiB a second once its bursts are spent, which would
// be all these figures showed); the cost of one idle connection; 1,000 idle
// inbound connections held. Figures go to docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "p2p/tcp_net.h"

namespace {

using namespace qvl;
using namespace qvl::p2p;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// The network's INFO lines (listening, connected) would interleave with
// the table.
const bool quiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

Msg::Hello hello() { return Msg::Hello{"bench-chain", std::string(64, 'a'), 1}; }

size_t rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

struct Io {
  explicit Io(int threads) : guard(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) ts.emplace_back([this] { io.run(); });
  }
  ~Io() {
    guard.reset();
    for (auto& t : ts) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> ts;
};

// Two connected Nets, each with two threads; `to` is b's id at a.
struct Pair {
  Pair() : io(2) {
    NetConfig cfg;
    cfg.message_rate = cfg.message_burst = 1e12;
    cfg.byte_rate = cfg.byte_burst = cfg.shared_byte_rate = cfg.shared_byte_burst = 1e15;
    a_in = std::make_shared<Inbox>();
    b_in = std::make_shared<Inbox>();
    a = TcpNet::create(io.io.get_executor(), a_in, hello(), cfg);
    b = TcpNet::create(io.io.get_executor(), b_in, hello(), cfg);
    if (!b->listen("127.0.0.1:0").ok()) std::abort();
    a->dial_forever("127.0.0.1:" + std::to_string(b->listen_port()));
    auto h = a_in->pop_for(5000ms);
    if (!h || !b_in->pop_for(5000ms)) std::abort();
    to = h->from;
  }
  ~Pair() {
    a->stop();
    b->stop();
    a_in->close();
    b_in->close();
  }
  Io io;
  std::shared_ptr<Inbox> a_in, b_in;
  std::shared_ptr<TcpNet> a, b;
  PeerId to = 0;
};

types::Vote a_vote(uint64_t h) {
  types::Vote v;
  v.vtype = types::VoteType::Precommit;
  v.height = h;
  v.block_hash = Hash{};
  v.validator.bytes.fill(0x11);
  v.validator.bytes[0] = 0x01;
  v.sig = Bytes(2420, 0x5A);  // an ML-DSA-44 signature's size
  return v;
}

// Sends `batch` copies of one frame from a to b and waits until b's Inbox
// has them all; the sender keeps at most `window` frames in flight, as a
// node whose peer keeps up would (a sender that outruns its peer's 4096
// frames or 32 MiB of queue loses frames by design).
void run_transfer(benchmark::State& state, const Frame& f, size_t batch, size_t window) {
  Pair p;
  for (auto _ : state) {
    std::atomic<size_t> got{0};
    std::thread sender([&] {
      for (size_t i = 0; i < batch; ++i) {
        while (i >= got.load() + window) std::this_thread::yield();
        p.a->send_frame(p.to, f);
      }
    });
    while (got.load() < batch) {
      if (!p.b_in->pop_for(10000ms)) break;
      ++got;
    }
    sender.join();
    if (got.load() < batch) state.SkipWithError("messages were lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * f.size()));
  state.counters["frame_bytes"] = static_cast<double>(f.size());
}

void BM_Votes(benchmark::State& state) { run_transfer(state, encode(Msg::Vote{a_vote(7)}), 5000, 1024); }
BENCHMARK(BM_Votes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Blocks message of one stored block of about 1 MB: 200 transactions
// with ML-DSA-44-sized signatures.
Msg megabyte_blocks() {
  store::StoredBlock b;
  b.block.header.proposer.bytes.fill(0x22);
  b.block.header.proposer.bytes[0] = 0x01;
  Address from;
  from.bytes.fill(0x33);
  from.bytes[0] = 0x01;
  for (int i = 0; i < 200; ++i) {
    auto tx = types::Tx::make("bench-chain", from, static_cast<uint64_t>(i), types::Transfer{from, 5}, 1,
                              Alg(Alg::MlDsa44));
    tx.sig = Bytes(2420, 0x5A);
    b.block.txs.push_back(tx);
  }
  return Msg::Blocks{{b}};
}

void BM_MegabyteBlocks(benchmark::State& state) { run_transfer(state, encode(megabyte_blocks()), 100, 8); }
BENCHMARK(BM_MegabyteBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading one frame's message, the reader of the network (`decode`: the
// tag-first text read straight) against the reference reader that buffers
// the whole message first (`decode_buffered`), on a vote, a gossiped
// transaction (ML-DSA-44-sized signature and key) and a 1 MB block.
Frame decode_sample(int64_t which) {
  if (which == 0) return encode(Msg::Vote{a_vote(7)});
  if (which == 1) {
    Address from;
    from.bytes.fill(0x33);
    from.bytes[0] = 0x01;
    auto tx = types::Tx::make("bench-chain", from, 9, types::Transfer{from, 5}, 1, Alg(Alg::MlDsa44));
    tx.sig = Bytes(2420, 0x5A);
    tx.pubkey = Bytes(1312, 0x6B);
    return encode(Msg::Tx{tx});
  }
  return encode(megabyte_blocks());
}

template <bool kBuffered>
void BM_Decode(benchmark::State& state) {
  const Frame f = decode_sample(state.range(0));
  for (auto _ : state) {
    Result<Msg> m = kBuffered ? decode_buffered(f.json()) : decode(f.json());
    if (!m.ok()) state.SkipWithError("the sample does not decode");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.SetLabel(state.range(0) == 0 ? "vote" : state.range(0) == 1 ? "tx" : "1 MB blocks");
}
BENCHMARK(BM_Decode<false>)->Name("BM_Decode")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode<true>)->Name("BM_DecodeBuffered")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Encoding a full block's proposal for the peers (384 transfers with
// ML-DSA-44-sized signatures, about 2 MB of JSON): `warm` on a thread that
// has encoded one before (its text buffer kept), `cold` on a fresh thread
// each time, where the text grows from nothing as every frame's did before
// the buffer was kept.
Msg full_proposal() {
  types::Proposal p;
  p.height = 9;
  p.block.header.height = 9;
  p.block.header.proposer.bytes.fill(0x22);
  p.block.header.proposer.bytes[0] = 0x01;
  Address from;
  from.bytes.fill(0x33);
  from.bytes[0] = 0x01;
  for (int i = 0; i < 384; ++i) {
    auto tx = types::Tx::make("bench-chain", from, static_cast<uint64_t>(i), types::Transfer{from, 5}, 1,
                              Alg(Alg::MlDsa44));
    tx.sig = Bytes(2420, static_cast<uint8_t>(i));
    p.block.txs.push_back(tx);
  }
  p.sig = Bytes(2420, 0x44);
  return Msg::Proposal{p};
}

void BM_EncodeProposal(benchmark::State& state) {
  const Msg m = full_proposal();
  const bool cold = state.range(0) == 1;
  size_t bytes = encode(m).size();
  for (auto _ : state) {
    if (cold) {
      std::thread t([&] { benchmark::DoNotOptimize(encode(m)); });
      t.join();
    } else {
      benchmark::DoNotOptimize(encode(m));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(cold ? "cold" : "warm");
}
BENCHMARK(BM_EncodeProposal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1,000 inbound connections that have sent their hello and then nothing,
// held for 5 s (within the 60 s idle limit): none may be closed. Reports the
// memory of one connection, both sides included (the clients are plain
// sockets in this process).
void BM_ThousandIdleInbound(benchmark::State& state) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  for (auto _ : state) {
    Io io(2);
    auto inbox = std::make_shared<Inbox>();
    auto net = TcpNet::create(io.io.get_executor(), inbox, hello());
    // 63 trusted loopback addresses with 16 connections each: the protocol's
    // own limits, no setting raised.
    std::vector<std::string> from;
    for (int i = 1; i <= 63; ++i) from.push_back("127.0.3." + std::to_string(i));
    for (const auto& a : from) net->admission().trust(asio::ip::make_address(a));
    if (!net->listen("127.0.0.1:0").ok()) std::abort();
    asio::io_context cio;
    std::vector<tcp::socket> clients;
    clients.reserve(1000);
    const size_t rss0 = rss_kib();
    Frame h = encode(hello());
    for (int i = 0; i < 1000; ++i) {
      tcp::socket s(cio);
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::make_address(from[i / 16]), 0));
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), net->listen_port()));
      asio::write(s, asio::buffer(h.data(), h.size()));
      clients.push_back(std::move(s));
    }
    size_t hellos = 0;
    while (hellos < 1000 && inbox->pop_for(5000ms)) ++hellos;
    std::this_thread::sleep_for(5s);
    const size_t rss1 = rss_kib();
    const size_t held = net->peer_count();
    state.counters["held"] = static_cast<double>(held);
    state.counters["hellos"] = static_cast<double>(hellos);
    state.counters["KiB_per_conn"] = static_cast<double>(rss1 - rss0) / 1000.0;
    if (held != 1000) state.SkipWithError("connections were lost");
    net->stop();
    inbox->close();
    clients.clear();
  }
}
BENCHMARK(BM_ThousandIdleInbound)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
