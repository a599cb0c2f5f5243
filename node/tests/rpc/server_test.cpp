// The server as a whole: binding, the route table's refusals, the layers
// (CORS, rate limit, body limit) and the concurrency limits.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <mutex>
#include <set>

#include "rpc/format.h"
#include "state/active_set.h"
#include "support/eventually.h"
#include "rpc/router.h"
#include "rpc_fixture.h"

namespace qvl::rpctest {
namespace {

// Each test starts the node itself, so it can first add blocks or choose server options. The node
// is built from the chain, which must therefore be declared before it; members are destroyed in
// reverse, so the node goes first.
class RpcServer : public ::testing::Test {
 protected:
  blocktest::Chain chain;
  TestNode node{chain};
};

TEST_F(RpcServer, StatusAnswersTheViewAndHeadHasNoBody) {
  node.start();
  Client c = node.client();
  Reply r = c.get("/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  json::Value v = r.json();
  EXPECT_EQ(v.find("chain_id")->as_string(), chain.state.chain_id);
  EXPECT_EQ(v.find("height")->as_u64(), 0u);
  // The key has to be present and hold JSON null: the result of find is dereferenced without a
  // check, so a field left out of the answer is not an accepted outcome.
  EXPECT_TRUE(v.find("faucet")->is_null());
  EXPECT_TRUE(v.find("this_validator")->is_null());

  Reply h = c.send(Req{"HEAD", "/status", {}, std::nullopt});
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
}

// Every refusal of the server before a handler runs, with its body.
TEST_F(RpcServer, RefusalsOfPathsMethodsAndBodies) {
  node.start();
  Client c = node.client();
  // One byte over the limit, the smallest body that has to be refused for its length. Its content
  // does not matter, because the length decides before any JSON is parsed.
  const std::string big(rpc::kBodyLimit + 1, ' ');
  struct Case {
    Req req;
    long status;
    // An empty string skips the exact comparison; the checks by status further down then decide
    // what the body must look like.
    std::string body;
    std::string content_type;  // "" : none expected
    // Left empty, the allow header is not examined at all, unlike content_type, where empty means
    // the header must be absent.
    std::string allow;
  };
  const std::string text = "text/plain; charset=utf-8";
  // The number 18446744073709551616 is 2^64, one more than a u64 holds. A route with one parameter
  // reports just the value, while /proof/asset/x/y has two and so names the index as well. For /tx
  // the rows follow the order of the checks: content type (415), length (413), JSON syntax (400),
  // then shape (422). A `+json` type with a charset passes the first check, which is why the
  // string body sent with it gets as far as 422.
  const std::vector<Case> cases = {
      {{"GET", "/nothing"}, 404, "", "", ""},
      {{"GET", "/status/"}, 404, "", "", ""},
      {{"GET", "/"}, 404, "", "", ""},
      {{"POST", "/status"}, 405, "", "", "GET,HEAD"},
      {{"GET", "/tx"}, 405, "", "", "POST"},
      {{"DELETE", "/block/1"}, 405, "", "", "GET,HEAD"},
      {{"GET", "/block/abc"}, 400, "Invalid URL: Cannot parse `abc` to a `u64`", text, ""},
      {{"GET", "/block/18446744073709551616"},
       400,
       "Invalid URL: Cannot parse `18446744073709551616` to a `u64`",
       text,
       ""},
      {{"GET", "/validators/at/-1"}, 400, "Invalid URL: Cannot parse `-1` to a `u64`", text, ""},
      {{"GET", "/proof/asset/x/y"},
       400,
       "Invalid URL: Cannot parse value at index 0 with value `x` to a `u64`",
       text,
       ""},
      {{"GET", "/account/%FF%FE"}, 400, "Invalid URL: Invalid UTF-8 in `address`", text, ""},
      {{"GET", "/name/%C0%AF"}, 400, "Invalid URL: Invalid UTF-8 in `name`", text, ""},
      {{"POST", "/tx", {"Content-Type: text/plain"}, "{}"},
       415,
       "Expected request with `Content-Type: application/json`",
       text,
       ""},
      // The content type is examined first: an oversized body of the wrong type is 415.
      {{"POST", "/tx", {"Content-Type: text/plain"}, big},
       415,
       "Expected request with `Content-Type: application/json`",
       text,
       ""},
      {{"POST", "/tx", {"Content-Type: application/json"}, big},
       413,
       "Failed to buffer the request body: length limit exceeded",
       text,
       ""},
      {{"POST", "/tx", {"Content-Type: application/json"}, "{\"a\":"}, 400, "", text, ""},
      {{"POST", "/tx", {"Content-Type: application/json"}, "{} x"}, 400, "", text, ""},
      {{"POST", "/tx", {"Content-Type: application/vnd.x+json; charset=utf-8"}, "\"a string\""},
       422,
       "",
       text,
       ""},
      {{"POST", "/tx", {"Content-Type: application/json"}, "{}"}, 422, "", text, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.req.method + " " + k.req.path);
    Reply r = c.send(k.req);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body);
    }
    // The table leaves the body empty for these rows, which skips the comparison above, so the
    // absence of a body is demanded here.
    if (k.status == 404 || k.status == 405) {
      EXPECT_TRUE(r.body.empty());
    }
    if (k.content_type.empty()) {
      EXPECT_FALSE(r.has("content-type"));
    } else {
      EXPECT_EQ(r.header("content-type"), k.content_type);
    }
    if (!k.allow.empty()) {
      EXPECT_EQ(r.header("allow"), k.allow);
    }
    // The two malformed /tx bodies, one cut short and one with text after the value, are compared
    // by prefix, leaving the parser's own wording free. The path condition keeps out the 400s for
    // bad path parameters, whose whole text is in the table.
    if (k.status == 400 && k.req.path == "/tx") {
      EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;
    }
    if (k.status == 422) {
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
    }
  }
  // The server is still whole.
  EXPECT_EQ(c.get("/status").status, 200);
}

// Calls the route matcher directly, with no server. The result is a variant: a Match with route,
// parameters and query, or a finished Response when the request is refused, so the alternative is
// asserted before each std::get.
TEST(RpcRouter, ProofPathsReachTheirRoutesAndQueriesKeepTheLastValue) {
  auto m = rpc::match("GET", "/proof/asset/7/x");
  ASSERT_TRUE(std::holds_alternative<rpc::Match>(m));
  EXPECT_EQ(std::get<rpc::Match>(m).route, rpc::RouteId::proof_asset);
  m = rpc::match("GET", "/proof/account/x");
  ASSERT_TRUE(std::holds_alternative<rpc::Match>(m));
  EXPECT_EQ(std::get<rpc::Match>(m).route, rpc::RouteId::proof);
  // The general proof route captures the kind as its first parameter, whereas /proof/asset/7/x
  // above is taken by a route of its own.
  EXPECT_EQ(std::get<rpc::Match>(m).params, (std::vector<std::string>{"account", "x"}));
  // One query with several edge cases: n appears twice, %41, %20 and %2B decode to "A", a space
  // and "+", and %zz is no hex escape, so it is expected to stay as written.
  m = rpc::match("GET", "/blocks/recent?n=1&n=2&x=%41+b%20c%2B&a+b=+&bad=%zz");
  ASSERT_TRUE(std::holds_alternative<rpc::Match>(m));
  // This refers into m, so it must not be used once m is assigned the next result.
  const rpc::Query& q = std::get<rpc::Match>(m).query;
  EXPECT_EQ(q.at("n"), "2");
  // Percent-decoding alone: a "+" stays a plus, in names and values.
  EXPECT_EQ(q.at("x"), "A+b c+");
  EXPECT_EQ(q.at("a+b"), "+");
  EXPECT_EQ(q.at("bad"), "%zz");
  // A query that decodes to invalid UTF-8 is refused, on routes that read one.
  m = rpc::match("GET", "/blocks/recent?n=%FF");
  ASSERT_TRUE(std::holds_alternative<rpc::Response>(m));
  EXPECT_EQ(std::get<rpc::Response>(m).status, 400u);
  // An escaped slash stays inside its segment.
  m = rpc::match("GET", "/name/a%2Fb");
  ASSERT_TRUE(std::holds_alternative<rpc::Match>(m));
  // The path has to be split at its slashes before the segments are decoded. Decoding first would
  // turn a%2Fb into two segments, and the name route would not receive "a/b" as one parameter.
  EXPECT_EQ(std::get<rpc::Match>(m).params.at(0), "a/b");
}

// The CORS table: which Origin values each policy allows.
TEST(RpcCors, OriginRules) {
  using Origins = std::optional<std::vector<std::string>>;
  // A list of nullopt means no list was configured, and allowed is the value expected for the
  // allow-origin header, with nullopt for no header.
  struct Case {
    Origins list;
    std::optional<std::string> origin;
    std::optional<std::string> allowed;
  };
  const Origins none;
  // Without a list, the scheme and host are compared by exact case and any port may follow. In a
  // configured entry a trailing slash is dropped, but the same slash in the request's Origin makes
  // it differ. A "*" anywhere in the list answers "*", even when no Origin was sent. A value with
  // a control byte is refused although it equals its entry, since it would have to be copied into
  // a header.
  const std::vector<Case> cases = {
      {none, "http://localhost:3000", "http://localhost:3000"},
      {none, "https://[::1]:8080", "https://[::1]:8080"},
      {none, "http://127.0.0.1", "http://127.0.0.1"},
      {none, "http://LOCALHOST", std::nullopt},
      {none, "HTTP://localhost", std::nullopt},
      {none, "http://localhost.evil.com", std::nullopt},
      {none, "http://127.0.0.2", std::nullopt},
      {none, "http://[::1", std::nullopt},
      {none, "ftp://localhost", std::nullopt},
      {none, std::nullopt, std::nullopt},
      {Origins{{"https://app.example/"}}, "https://app.example", "https://app.example"},
      {Origins{{"https://app.example/"}}, "https://app.example/", std::nullopt},
      {Origins{{"https://a.example", "*"}}, "https://other.example", "*"},
      {Origins{{"*"}}, std::nullopt, "*"},
      {Origins{std::vector<std::string>{}}, "http://localhost:3000", std::nullopt},
      {Origins{{"https://bad\x01.example"}}, "https://bad\x01.example", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.origin.value_or("(no origin)"));
    rpc::Cors cors(k.list);
    EXPECT_EQ(cors.allow(k.origin), k.allowed);
  }
}

// The manual clock keeps the token bucket from refilling between requests, so the test decides
// exactly when a token returns.
TEST_F(RpcServer, CorsHeadersOnEveryAnswerAndPreflightsCharged) {
  ManualMonotonicClock clock;
  rpc::Options opts;
  opts.clock = &clock;
  node.start(std::nullopt, opts);
  Client c = node.client();
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  Reply r = c.get("/nothing", {"Origin: http://localhost:3000"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(r.header("vary"), vary);
  r = c.get("/status", {"Origin: http://evil.example"});
  // A foreign origin is not answered with an error; the header is merely missing. The vary header
  // is still sent, because the answer depends on the origin either way and a cache must know that.
  EXPECT_FALSE(r.has("access-control-allow-origin"));
  EXPECT_EQ(r.header("vary"), vary);

  // A preflight costs one token, like a cheap GET: once 127.0.0.1's bucket
  // is empty it is refused too, and answered again when a token is back.
  while (c.get("/supply").status != 429) {
  }
  // The first loop ends when too few tokens are left for a /supply, which may still pay for
  // cheaper requests. This one spends the remainder one token at a time, so that the preflight
  // finds nothing.
  while (c.get("/status").status != 429) {
  }
  Reply o = c.send(Req{"OPTIONS", "/tx", {"Origin: http://localhost:1"}, std::nullopt});
  EXPECT_EQ(o.status, 429);
  // One token in 25 ms is 40 per second, the same rate as the 8 tokens in 200 ms of the next test.
  clock.advance(std::chrono::milliseconds(25));  // one token back
  o = c.send(Req{"OPTIONS", "/tx", {"Origin: http://localhost:1"}, std::nullopt});
  // The router accepts just POST on /tx, yet the OPTIONS request gets 200 and not 405: a preflight
  // is answered ahead of the route table.
  EXPECT_EQ(o.status, 200);
  EXPECT_TRUE(o.body.empty());
  EXPECT_EQ(o.header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(o.header("access-control-allow-headers"), "content-type");
  EXPECT_EQ(o.header("access-control-allow-origin"), "http://localhost:1");
}

// The clock stands still until it is advanced, so the count of accepted requests does not depend
// on how fast the machine runs. The figures fit a bucket of 120 tokens and a /supply costing 8: 15
// × 8 = 120, and the sixteenth finds none left.
TEST_F(RpcServer, RateLimitAnswers429WithRetryAfter) {
  ManualMonotonicClock clock;
  rpc::Options o;
  o.clock = &clock;
  node.start(std::nullopt, o);
  Client c = node.client();
  for (int i = 0; i < 15; ++i) ASSERT_EQ(c.get("/supply").status, 200) << i;
  Reply r = c.get("/supply");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error(), "too many requests from your address; slow down");
  // The header counts in whole seconds. A wait of 200 ms proves enough below, and it is still
  // announced as 1, not 0.
  EXPECT_EQ(r.header("retry-after"), "1");
  clock.advance(std::chrono::milliseconds(200));  // 8 tokens back
  EXPECT_EQ(c.get("/supply").status, 200);
  // The /supply just served used up the tokens that came back, so not even a one-token request
  // passes.
  EXPECT_EQ(c.get("/status").status, 429);
}

// A proxy that appends its own x-forwarded-for line cannot leave the
// client's own line in control of whose bucket is charged.
TEST(RpcClientAddress, AllForwardedLinesAreJoinedBeforeTheLastElementIsTaken) {
  // Built by hand, with the two forwarded headers kept as separate lines, the way a proxy that
  // appends its own would leave them.
  rpc::Request req;
  req.peer = rpc::IpAddress(boost::asio::ip::make_address("127.0.0.1"));
  req.headers = {{"x-forwarded-for", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}};
  const auto local = boost::asio::ip::make_address("127.0.0.1");
  admission::ProxyTrust trust{true, std::vector<admission::IpAddress>{local}};
  // client_of uses the process-wide settings; compare with the explicit form.
  const auto joined = admission::client_ip(*req.peer, std::string_view("1.1.1.1,2.2.2.2"), trust);
  EXPECT_EQ(joined.to_string(), "2.2.2.2");
  // client_of takes no settings as an argument, so the process-wide ones must be in place before
  // it is called.
  admission::set_trust_proxy(true);
  admission::set_trusted_proxies({local});
  EXPECT_EQ(rpc::client_of(req)->to_string(), "2.2.2.2");
  req.headers.push_back({"x-forwarded-for", "bad\x01"});
  // The last element is now no address. The answer falls back to the connected peer and does not
  // move one element left to 2.2.2.2.
  EXPECT_EQ(rpc::client_of(req)->to_string(), "127.0.0.1");
}

// The test takes the permits itself in place of slow requests, which makes the limits exact
// without any timing. A block and a validator set are stored first, so that the same paths can
// succeed once the permits are back.
TEST_F(RpcServer, FifthScanAndNinthReadFromTheStoreAreRefusedAtOnce) {
  node.advance();
  const auto set = state::validator_set(chain.state);
  ASSERT_TRUE(node.handle.store.save_valset(set).ok());
  const std::string valset = "/validator_set/" + hex::encode(types::validators_hash(set));
  auto& server = node.start();
  Client c = node.client();
  auto& fx = server.context().fx;
  std::vector<rpc::Permit> held;
  // Four permits are all the scans there are; they stay taken for as long as held keeps the
  // objects, and clearing the vector returns them.
  for (int i = 0; i < 4; ++i) held.push_back(*fx.scans.try_take());
  for (const char* path : {"/htlcs", "/blocks/recent", "/htlc/1", "/validators/at/1"}) {
    Reply r = c.get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.error(), "busy: too many block scans in progress; retry shortly");
  }
  held.clear();
  EXPECT_EQ(c.get("/htlcs").status, 200);
  // Every route that reads from the store, the newest header before it is
  // cached included; the state's own answers are not held up.
  const std::vector<std::string> reads = {"/block/1", "/stripped/1", "/header/1", "/header/abc",
                                          "/header/latest", valset, "/checkpoints"};
  for (int i = 0; i < 8; ++i) held.push_back(*fx.disk_reads.try_take());
  for (const std::string& path : reads) {
    Reply r = c.get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.error(), "busy: too many block reads in progress; retry shortly") << path;
  }
  EXPECT_EQ(c.get("/status").status, 200);
  held.clear();
  for (const std::string& path : reads) EXPECT_EQ(c.get(path).status, path == "/header/abc" ? 400 : 200) << path;
  // Once cached, the newest header is no read.
  for (int i = 0; i < 8; ++i) held.push_back(*fx.disk_reads.try_take());
  EXPECT_EQ(c.get("/header/latest").status, 200);
  // Still zero: the eight permits are held by the test throughout, so the answer above was given
  // without one.
  EXPECT_EQ(fx.disk_reads.available(), 0u);
}

// The budget is paid what each answer took: a block read far more than an
// answer copied from the state and the caches, and every request at least
// what reading and writing it costs.
TEST_F(RpcServer, ACachedAnswerCostsAFractionOfABlockRead) {
  std::vector<types::Tx> txs;
  for (size_t k = 1; k <= 12; ++k) txs.push_back(chain.tx(k, types::Transfer{chain.w.actors[0], 1000}));
  node.advance(std::move(txs));
  auto& server = node.start();
  Client c = node.client();
  rpc::WorkBudget& work = *server.context().work;
  // This request pays for work done once per height. Counted in the average below, it would make a
  // cached answer look dearer than it is.
  ASSERT_EQ(c.get("/status").status, 200);  // the state root cached for the height
  double before = work.spent();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.get("/status").status, 200);
  // The spent total only makes sense as a difference here, and twenty requests even out the noise
  // of timing a very short one.
  const double status = (work.spent() - before) / 20;
  before = work.spent();
  ASSERT_EQ(c.get("/block/1").status, 200);
  const double block = work.spent() - before;
  RecordProperty("status_us", std::to_string(status));
  RecordProperty("block_us", std::to_string(block));
  EXPECT_GE(status, rpc::kRequestCost);
  // A ratio holds on fast and slow machines alike, where a fixed time would not: if a /status paid
  // 30 µs, the block would have to pay more than 150.
  EXPECT_GT(block, 5 * status) << "a /status paid " << status << " µs, a block of 12 transfers " << block;
}

// Block reads run on the blocking pool: while every worker's worth of them
// waits for a slow disk, other clients are answered at once.
TEST_F(RpcServer, SlowBlockReadsHoldUpNoOtherClient) {
  // Shared with the node, so that the test can switch the delay on later and watch how many reads
  // are in progress.
  auto fs = std::make_shared<SlowFs>();
  TestNode slow(chain, 1000, fs);
  slow.advance();
  rpc::Options o;
  // Two workers and eight blocking threads. The six readers outnumber the workers, so reads done
  // on the workers would stall them all, yet stay below the eight disk-read permits, so none is
  // refused with 503.
  o.runtime = rpc::RuntimeSizes{2, 8};
  slow.start(std::nullopt, o);
  // Set after the block is stored and the server runs, so the delay falls on the readers' requests
  // and not on the preparation.
  fs->block_delay_ms = 600;
  std::vector<std::thread> readers;
  std::atomic<int> served{0};
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&] {
      Client rc = slow.client();
      if (rc.get("/block/1").status == 200) ++served;
    });
  // Timing may start once at least as many reads are under way as there are workers; measured
  // sooner, /status could be quick simply because nothing was blocked yet.
  ASSERT_TRUE(testkit::eventually([&] { return fs->in_flight.load() >= 2; }, std::chrono::milliseconds(3000)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.client().get("/status").status, 200);
  // Half of the 600 ms delay, which leaves room for a slow machine while still telling apart an
  // answer that waited for a full read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  for (auto& t : readers) t.join();
  EXPECT_EQ(served.load(), 6);
}

TEST(RpcServe, BindingFailures) {
  // A default handle is enough, since each address in the table has to fail before the server
  // needs a node.
  node::Handle h;
  struct Case {
    std::string addr;
    std::string message_start;
  };
  // The cases run through the steps of reading an address: no port at all, a port above 65535, a
  // port that is no number, and a host that cannot be resolved, as the .invalid domain is reserved
  // for that. Beginnings are compared because the resolver's own text follows.
  const std::vector<Case> cases = {
      {"localhost", "invalid socket address"},
      {"localhost:99999", "invalid port value"},
      {"localhost:x", "invalid port value"},
      {"no-such-host.invalid:80", "failed to lookup address information: "},
  };
  for (const Case& k : cases) {
    // On success serve would block until told to stop, and no stop token is passed here, so an
    // address wrongly accepted shows up as a test that hangs.
    auto r = rpc::serve(k.addr, h, std::nullopt);
    ASSERT_FALSE(r.ok()) << k.addr;
    EXPECT_TRUE(r.error().message().starts_with(k.message_start)) << r.error().message();
  }
  // A port in use: the bind error of the last attempt.
  blocktest::Chain chain;
  TestNode n(chain);
  n.start();
  // Port 0 was not asked for this time but the very port the first server holds, so the bind must
  // fail. Server::start returns instead of blocking, unlike serve.
  auto again = rpc::Server::start("127.0.0.1:" + std::to_string(n.port()), n.handle, std::nullopt);
  EXPECT_FALSE(again.ok());
}

TEST(RpcServe, ServesUntilStoppedAndNamesItsThreads) {
  blocktest::Chain chain;
  TestNode n(chain);
  std::stop_source stop;
  Status result;
  // Needs a thread of its own because serve returns only after the stop request. Port 0 lets the
  // system pick a free port.
  std::thread t([&] { result = rpc::serve("127.0.0.1:0", n.handle, std::nullopt, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request_stop();
  // The result is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(result.ok());
  // Zero is a case of its own and not simply less than one: it gives 12 blocking threads where 1
  // gives 10. The workers go from 2 for the small values through 4 for 8 to 8 for 32.
  EXPECT_EQ(rpc::runtime_sizes(0).workers, 2u);
  EXPECT_EQ(rpc::runtime_sizes(0).blocking, 12u);
  EXPECT_EQ(rpc::runtime_sizes(1).workers, 2u);
  EXPECT_EQ(rpc::runtime_sizes(1).blocking, 10u);
  EXPECT_EQ(rpc::runtime_sizes(32).workers, 8u);
  EXPECT_EQ(rpc::runtime_sizes(32).blocking, 24u);
  EXPECT_EQ(rpc::runtime_sizes(8).workers, 4u);
  EXPECT_EQ(rpc::verify_permits(0), 4u);
  EXPECT_EQ(rpc::verify_permits(64), 16u);
}

// Each worker runs a context of its own; connections are dealt to them in
// turn, and each context's work runs on its one thread.
TEST(RpcRuntime, EachWorkerHasItsOwnContext) {
  rpc::Runtime rt(rpc::RuntimeSizes{3, 2});
  rt.start();
  std::vector<boost::asio::io_context*> dealt;
  for (int i = 0; i < 6; ++i) dealt.push_back(&rt.next_io());
  EXPECT_EQ(std::set<boost::asio::io_context*>(dealt.begin(), dealt.end()).size(), 3u);
  // Two rounds of three: the fourth context dealt must be the first again, and so on, which shows
  // a fixed rotation and not just an even spread.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dealt[i], dealt[i + 3]);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 20; ++j)
      boost::asio::post(*dealt[i], [&] {
        // Handlers of different contexts run at the same time on different threads, so the set
        // needs the lock. The counter is raised after the insert, which lets the wait below rely
        // on it.
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        ++ran;
      });
  while (ran.load() < 60) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // All 60 handlers have made their insert by now, so the set can be read without the lock. Three
  // ids for three contexts means that none of them spread its work over further threads.
  EXPECT_EQ(threads.size(), 3u);
  rt.stop();
}

}  // namespace
}  // namespace qvl::rpctest

namespace qvl::rpctest {
namespace {

// The per-block cache: one computation per published height and name.
TEST_F(RpcServer, CachedAnswersLastForTheirHeight) {
  node.start();
  // Resting before each request moves the clock on, so the rate limit does not interfere with what
  // is tested here.
  auto get = [&](const std::string& p) {
    node.rest();
    return node.client().get(p).json();
  };
  const json::Value first = get("/supply");
  EXPECT_TRUE(first.find("invariant_holds")->as_bool());
  // A state published at the same height is not looked at again.
  chain.state.content.reserve -= 1;
  node.publish();
  // The reserve was lowered without a new height, so a recomputed answer would differ. Equality
  // shows that the stored one was returned.
  EXPECT_EQ(get("/supply"), first);
  chain.state.content.reserve += 1;
  // Kept apart by keys mode.
  EXPECT_TRUE(get("/validators").find("validators")->as_array()[0].find("alg")->is_null());
  EXPECT_TRUE(get("/validators?keys=1").find("validators")->as_array()[0].find("alg")->is_string());
  // Just "1" turns the keys on; "true" counts as the plain form and shares its cached answer.
  EXPECT_TRUE(get("/validators?keys=true").find("validators")->as_array()[0].find("alg")->is_null());
  // A new height is computed afresh.
  node.advance();
  const json::Value next = get("/supply");
  EXPECT_EQ(next.find("height")->as_u64(), 1u);
  EXPECT_TRUE(next.find("invariant_holds")->as_bool());
  // Four answers were computed: /supply at two heights and /validators in two modes. Three entries
  // remain, which fits the newer /supply taking the place of the older one.
  EXPECT_EQ(node.server->context().fx.cache.size(), 3u);
}

// The second argument of units is the number of decimals: short values are padded with zeros after
// the point, and with 0 decimals there is no point. The coins function uses eight, so 150,000,000
// units read 1.50000000.
TEST(RpcFormat, UnitsAndLargeIntegersAsText) {
  EXPECT_EQ(rpc::units(123, 2), "1.23");
  EXPECT_EQ(rpc::units(5, 3), "0.005");
  EXPECT_EQ(rpc::units(7, 20), "0." + std::string(19, '0') + "7");
  EXPECT_EQ(rpc::units(0, 18), "0." + std::string(18, '0'));
  EXPECT_EQ(rpc::units(123, 0), "123");
  EXPECT_EQ(rpc::coins(150'000'000), "1.50000000");
  EXPECT_EQ(rpc::percent(1, 3), "33.33");
  EXPECT_EQ(rpc::percent(1, 1), "100.00");
  EXPECT_EQ(rpc::percent(0, 7), "0.00");
  EXPECT_EQ(rpc::percent(50, 100), "50.00");
  json::Value v = json::Value::object();
  v.add("amount", json::Value(uint64_t{5}));
  // Holds the same number as amount but is not in the list of names, so it must stay a JSON
  // number.
  v.add("x", json::Value(uint64_t{5}));
  constexpr std::string_view names[] = {"amount"};
  EXPECT_EQ(json::write(rpc::u64_strings(v, names)), R"({"amount":"5","x":5})");
  EXPECT_EQ(rpc::read_height("+7"), 7u);
  // A single leading plus is accepted, but it needs digits after it. Signs below zero, stray
  // characters, spaces and 2^64, the first value too large, yield no height instead of a partial
  // or wrapped one.
  for (const char* bad : {"", "+", "-7", "7a", " 7", "18446744073709551616"})
    EXPECT_FALSE(rpc::read_height(bad)) << bad;
}

}  // namespace
}  // namespace qvl::rpctest
