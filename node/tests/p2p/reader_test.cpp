// The frame readers over a real socket pair, and the read buckets on an
// injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <new>

#include "harness.h"
#include "p2p/bucket.h"
#include "p2p/frame_reader.h"

// The largest single allocation since the last reset: shows that a frame
// declaring 4 GiB is refused before anything is allocated for it.
// (GCC pairs the inlined malloc with the free of the matching delete and
// warns; they do match.)
// ThreadSanitizer's run time defines the global operators itself, so under
// it the count is not kept and the test checks only the refusal.
#if defined(__SANITIZE_THREAD__)
#define QVL_NO_ALLOC_COUNT 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVL_NO_ALLOC_COUNT 1
#endif
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<size_t> g_largest_alloc{0};
#ifndef QVL_NO_ALLOC_COUNT
void* operator new(size_t n) {
  size_t cur = g_largest_alloc.load(std::memory_order_relaxed);
  while (n > cur && !g_largest_alloc.compare_exchange_weak(cur, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer takes it and gives it back
// through the plain delete above), so that every delete here frees memory
// that came from malloc.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace qvl::p2p::test {
namespace {

// A connected pair: `peer` writes what `reader` reads.
struct SocketPair {
  SocketPair() : server(io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(peer.connect(acc.local_endpoint().port()));
    acc.accept(server);
  }
  Result<std::string, PeerError> read(bool typed, uint64_t limit) {
    FrameReader r(server);
    return read_with(r, typed, limit);
  }
  Result<std::string, PeerError> read_with(FrameReader& r, bool typed, uint64_t limit) {
    std::optional<Result<std::string, PeerError>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (typed) {
            out.emplace(co_await r.read_typed(limit));
          } else {
            out.emplace(co_await r.read(limit));
          }
        },
        asio::detached);
    io.restart();
    io.run_for(5s);
    if (!out) return PeerError(Error("the read did not finish"));
    return std::move(*out);
  }
  asio::io_context io;
  ScriptedPeer peer;
  tcp::socket server;
};

TEST(Readers, LimitTable) {
  struct Case {
    const char* name;
    bool typed;
    uint64_t limit;     // max for the plain reader, cap for the typed one
    uint32_t declared;  // the length written in the frame
    std::string head;   // the first payload bytes (padded with spaces to `declared`)
    std::string error;  // "" when the frame is read whole
    uint32_t points;
  };
  const std::string v = R"({"msg":"vote")";
  const std::string tag24 = R"({"msg":")" + std::string(24, 'x') + "\"";
  const Case cases[] = {
      {"plain at the limit", false, 4096, 4096, "", "", 0},
      {"plain one over", false, 4096, 4097, "", "message too large (4097 bytes, limit 4096)", 0},
      {"empty frame, plain", false, 4096, 0, "", "", 0},
      {"empty frame, typed", true, kMinReadCap, 0, "", "", 0},
      {"vote at its limit", true, kMinReadCap, 65536, v, "", 0},
      {"vote of 70,000", true, kMinReadCap, 70000, v, "vote message too large (70000 bytes, limit 65536)",
       60},
      {"untagged at its limit", true, kMinReadCap, 131072, "[1]", "", 0},
      {"leading blank loses the tag", true, kMinReadCap, 131073, " " + v,
       "untyped message too large (131073 bytes, limit 131072)", 60},
      {"a frame of just the prefix", true, kMinReadCap, 8, R"({"msg":")", "", 0},
      {"24-byte tag is no tag", true, kMinReadCap, 131073, tag24,
       "untyped message too large (131073 bytes, limit 131072)", 60},
      {"snapshot over the small cap", true, kMinReadCap, kMinReadCap + 1, R"({"msg":"snapshot")",
       "message too large (8388609 bytes)", 60},
      {"snapshot under the large cap", true, kSnapshotReadCap, kMinReadCap + 1, R"({"msg":"snapshot")", "",
       0},
      {"snapshot over the large cap", true, kSnapshotReadCap, kSnapshotReadCap + 1, R"({"msg":"snapshot")",
       "message too large (268435457 bytes)", 60},
      {"proposal at 8 MiB", true, kMinReadCap, kLargeLimit, R"({"msg":"proposal")", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    // A refused frame is never read further, so only its head is sent.
    std::string payload = c.head;
    if (c.error.empty()) payload.resize(c.declared, ' ');
    std::thread w([&] { p.peer.send_raw(be32(c.declared) + payload); });
    auto r = p.read(c.typed, c.limit);
    w.join();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->size(), c.declared);
    } else {
      ASSERT_FALSE(r.ok());
      const Violation* vio = r.error().violation();
      EXPECT_EQ(vio ? vio->points : 0u, c.points);
      EXPECT_EQ(vio ? vio->what : r.error().text(), c.error);
    }
  }
}

TEST(Readers, FourGibDeclaredIsRefusedBeforeAnyAllocation) {
  for (bool typed : {false, true}) {
    SocketPair p;
    p.peer.send_raw(be32(0xFFFFFFFFu) + R"({"msg":"snapshot")");
    g_largest_alloc = 0;
    auto r = p.read(typed, typed ? kSnapshotReadCap : 4096);
#ifndef QVL_NO_ALLOC_COUNT
    EXPECT_LT(g_largest_alloc.load(), size_t{1} << 20);
#endif
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("4294967295"), std::string::npos) << r.error().text();
  }
}

TEST(Readers, ADeclaredPayloadIsHeldOnlyAsItArrives) {
  SocketPair p;
  const std::string head = R"({"msg":"blocks","blocks":[],"pad":")";
  const uint32_t n = 8u << 20;
  std::string body = head + std::string(n - head.size() - 2, 'b') + "\"}";
  p.peer.send_raw(be32(n) + body.substr(0, 100));
  FrameReader r(p.server);
  std::optional<Result<std::string, PeerError>> out;
  g_largest_alloc = 0;
  asio::co_spawn(
      p.io, [&]() -> asio::awaitable<void> { out.emplace(co_await r.read_typed(kMinReadCap)); },
      asio::detached);
  p.io.run_for(300ms);
  ASSERT_FALSE(out);  // still waiting for the rest
#ifndef QVL_NO_ALLOC_COUNT
  EXPECT_LT(g_largest_alloc.load(), 2 * kFirstPayloadStep);  // not the 8 MiB declared
#endif
  std::thread rest([&] { p.peer.send_raw(body.substr(100)); });
  p.io.restart();
  p.io.run_for(5s);
  rest.join();
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ(**out, body);
}

TEST(Readers, PayloadsOfEverySizeAroundTheSteps) {
  SocketPair p;
  FrameReader r(p.server);
  // Around the socket buffer (4096), the first step (1 MiB) and its doublings.
  const size_t step = kFirstPayloadStep;
  for (size_t n : {size_t{40}, size_t{4095}, size_t{4096}, size_t{4097}, step - 1, step, step + 1,
                   2 * step + 1, 3 * step, size_t{8} << 20}) {
    SCOPED_TRACE(n);
    std::string body = R"({"msg":"blocks","blocks":[],"pad":")";
    body += std::string(n - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), n);
    std::thread w([&] { p.peer.send_raw(frame_bytes(body)); });
    auto f = p.read_with(r, true, kMinReadCap);
    w.join();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(*f, body);
  }
}

TEST(Readers, ManyFramesInOneReadComeOutOneByOne) {
  SocketPair p;
  std::string stream;
  for (int i = 0; i < 50; ++i)
    stream += frame_bytes(R"({"msg":"get_blocks","from":)" + std::to_string(i) + "}");
  p.peer.send_raw(stream);
  FrameReader r(p.server);
  for (int i = 0; i < 50; ++i) {
    auto f = p.read_with(r, true, kMinReadCap);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, R"({"msg":"get_blocks","from":)" + std::to_string(i) + "}");
  }
}

TEST(Readers, EndOfStreamMidFrameIsAnErrorWithoutPoints) {
  SocketPair p;
  p.peer.send_raw(be32(10) + "{\"ms");
  p.peer.close();
  auto r = p.read(true, kMinReadCap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().violation(), nullptr);
  EXPECT_EQ(r.error().text(), "unexpected end of stream");
}

TEST(Buckets, ChargeAndSleepOffDebts) {
  ManualMonotonicClock clock;
  {
    Bucket b(500, 2000, clock);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(b.take(1), Duration::zero());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(b.take(1)).count(), 2000);
    // A take of nothing while in debt still sleeps the remaining debt off.
    clock.advance(1ms);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(b.take(0)).count(), 1000);
    clock.advance(1ms);
    EXPECT_EQ(b.take(0), Duration::zero());
  }
  {
    Bucket b(16777216, 67108864, clock);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(b.take(268435456)).count(), 12000);
  }
  {
    // A long quiet period refills only up to the capacity.
    Bucket b(500, 2000, clock);
    b.take(2000);
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(b.take(2000), Duration::zero());
    EXPECT_GT(b.take(1), Duration::zero());
  }
}

// Turns of the shared bucket: large frames one after another in arrival
// order, and after each the small frames that waited meanwhile, so that a
// connection that sends little never waits behind more than one large
// frame; every turn still pays the one bucket.
TEST(Buckets, SharedTurnsPutSmallFramesBetweenLargeOnes) {
  ManualMonotonicClock clock;
  SharedBucket shared(1000, 1000, 100, clock);
  std::vector<std::string> order;
  const auto enter = [&](uint64_t n, std::string name) {
    if (shared.enter(n, [&order, name] { order.push_back(name); })) order.push_back(name);
  };
  enter(1000, "a1");
  enter(1000, "a2");
  enter(1000, "b1");
  enter(10, "s1");
  enter(100, "s2");
  EXPECT_EQ(order, std::vector<std::string>{"a1"});
  EXPECT_EQ(shared.waiting(), 4u);
  EXPECT_EQ(shared.take(1000), Duration::zero());  // the burst pays a1
  shared.leave();                                  // s1
  shared.leave();                                  // s2
  shared.leave();                                  // a2
  enter(10, "s3");                                 // while a2 has its turn
  shared.leave();                                  // s3 before b1
  shared.leave();                                  // b1
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "s1", "s2", "a2", "s3", "b1"}));
  // Small frames alone take turns in arrival order.
  enter(10, "s4");
  enter(10, "s5");
  shared.leave();
  shared.leave();
  EXPECT_EQ(order.back(), "s5");
  // In debt now: a turn's holder sleeps its own frame off at the rate.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(shared.take(500)).count(), 500);
  shared.leave();
  EXPECT_EQ(shared.waiting(), 0u);
  // Free again: the next frame has its turn at once.
  EXPECT_TRUE(shared.enter(10, [] {}));
  shared.leave();
}

TEST(SplitFrames, MatchesTheSocketReader) {
  std::vector<std::string> seen;
  std::string stream = frame_bytes(R"({"msg":"get_blocks","from":1})") + frame_bytes("") +
                       frame_bytes(R"({"msg":"vote")" + std::string(70000, ' '));
  auto r = split_frames(stream, kMinReadCap, [&](std::string_view f) { seen.emplace_back(f); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().violation()->what, "vote message too large (70013 bytes, limit 65536)");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "");
}

}  // namespace
}  // namespace qvl::p2p::test
