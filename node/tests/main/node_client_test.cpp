// The node API client against a loopback server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "json/json.h"
#include "main/node_client.h"
#include "test_server.h"

namespace qvl::cli {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// Drives get and post against a TestServer whose handler scripts each reply, then compares the
// returned value or error message and, in several tests, the requests the server recorded. The
// helpers supply a gzip body and a base URL whose port was just released. Two tests change state
// that outlives a call, the client limits and the proxy variables, so each resets or clears it
// before its first assertion can end the test.
std::string gzip(const std::string& in) {
  z_stream z{};
  // Window bits of 31 are 15 for a 32 KiB window plus 16, which makes zlib write a gzip header and
  // trailer instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The single Z_FINISH call needs room for the whole stream: the 45-byte body used below gets 173
  // bytes.
  std::string out(in.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes deflate wrote; zero padding would otherwise follow the gzip
  // trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A port with nothing listening: bound, then closed.
std::string dead_url() {
  int port = 0;
  {
    TestServer s([](const SeenRequest&) { return Reply(); });
    // The port is copied out while the server lives, because the inner block destroys it before
    // the URL is built.
    port = s.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST(NodeClient, JoinsBaseAndPathAsTexts) {
  TestServer s([](const SeenRequest&) { return testing::reply(200, R"({"height":3})"); });
  auto a = get(s.url(), "/status");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(json::write(*a), R"({"height":3})");
  // Nothing is normalised at the join, so a base ending in a slash sends the target //status.
  ASSERT_TRUE(get(s.url() + "/", "/status").ok());
  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/status");
  EXPECT_EQ(seen[1].target, "//status");
}

TEST(NodeClient, AnswersAreJudgedByTheirBodyNotTheirStatus) {
  // An error member makes the answer a failure even at status 200 and even when it is null, while
  // {"height":1} succeeds at 500. A string error appears as its own text with the escape byte
  // spelled \x1b; another value appears as JSON.
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* shown;  // the value, or the failure's message
  } const cases[] = {
      {404, R"({"error":"no such asset"})", false, "the node answered /x with an error: no such asset"},
      {400, R"({"error":"HTLC 1's \"hash\"\u001b[2J"})", false,
       R"(the node answered /x with an error: HTLC 1's "hash"\x1b[2J)"},
      {200, R"({"error":null})", false, "the node answered /x with an error: null"},
      {200, R"({"error":{"code":7}})", false, R"(the node answered /x with an error: {"code":7})"},
      {500, R"({"height":1})", true, R"({"height":1})"},
      {200, R"([1,2])", true, "[1,2]"},
      {200, "7", true, "7"},
  };
  for (const Case& c : cases) {
    TestServer s([&](const SeenRequest&) { return testing::reply(c.status, c.body); });
    auto a = get(s.url(), "/x");
    ASSERT_EQ(a.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(json::write(*a), c.shown);
    } else {
      EXPECT_EQ(a.error().message, c.shown);
      EXPECT_TRUE(a.error().causes.empty());
    }
  }
}

// A refusal of what was posted reads as a sentence with the node's words.
TEST(NodeClient, ARefusalOfAPostSaysWhatWasRefused) {
  TestServer s([](const SeenRequest&) { return testing::reply(400, R"({"error":"zero transfer"})"); });
  // Both posts get the same reply, so the different wording comes from the path: /tx gives "the
  // transaction", /faucet/01ab "the faucet request".
  const json::Value body = json::Value::object();
  EXPECT_EQ(post(s.url(), "/tx", body).error().message, "the node refused the transaction: zero transfer");
  EXPECT_EQ(post(s.url(), "/faucet/01ab", body).error().message,
            "the node refused the faucet request: zero transfer");
}

TEST(NodeClient, ABodyThatIsNotJsonFailsWithTheReadersMessage) {
  // An empty body, HTML and a JSON object cut short.
  for (const char* body : {"", "<html>oops</html>", "{\"a\":"}) {
    TestServer s([&](const SeenRequest&) { return testing::reply(200, body); });
    auto a = get(s.url(), "/x");
    ASSERT_FALSE(a.ok()) << body;
    // An answer did arrive, so the failure must carry the reader's position and not claim that the
    // node is out of reach.
    EXPECT_EQ(a.error().message.find("cannot reach"), std::string::npos) << a.error().message;
    EXPECT_NE(a.error().message.find("line 1"), std::string::npos) << a.error().message;
  }
}

TEST(NodeClient, NoAnswerNamesTheBaseAsTyped) {
  const std::string dead = dead_url();
  // A port without a listener, a base without a scheme, an invalid host and a foreign scheme all
  // give the same message, with the base repeated character for character.
  for (const std::string& base : {dead, std::string("127.0.0.1:1"), std::string("http://no such host/"),
                                  std::string("ftp://127.0.0.1:1")}) {
    auto a = get(base, "/status");
    ASSERT_FALSE(a.ok()) << base;
    EXPECT_EQ(a.error().message, "cannot reach node at " + base);
    // The detail goes into a single cause, whose wording is left open.
    ASSERT_EQ(a.error().causes.size(), 1u);
    EXPECT_FALSE(a.error().causes[0].empty());
  }
  // A connection closed before any answer is no answer either.
  TestServer s([](const SeenRequest&) {
    Reply r;
    r.close_without_answer = true;
    return r;
  });
  auto a = get(s.url(), "/status");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "cannot reach node at " + s.url());
}

TEST(NodeClient, ANodeThatNeverAnswersIsBoundedInTime) {
  set_client_limits({1000, 1500, 1});
  TestServer s([](const SeenRequest&) {
    Reply r;
    r.hang = true;
    return r;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto a = get(s.url(), "/status");
  const auto took = std::chrono::steady_clock::now() - t0;
  // A default-built value replaces the short limits before the first ASSERT, since a failed ASSERT
  // returns at once and later tests would inherit them.
  set_client_limits({});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "cannot reach node at " + s.url());
  // An upper bound only: a call of 2 seconds passes, one of 6 fails.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(NodeClient, DecodesGzipAnswers) {
  const std::string body = R"({"chain_id":"quorveler-localnet","height":12})";
  TestServer s(
      [&](const SeenRequest&) { return testing::reply(200, gzip(body), "Content-Encoding: gzip\r\n"); });
  auto a = get(s.url(), "/status");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(json::write(*a), body);
  // The request must have mentioned gzip in its headers, so the client offers the encoding as well
  // as decoding it.
  EXPECT_NE(s.requests().at(0).headers.find("gzip"), std::string::npos);
}

TEST(NodeClient, RefusesAnswersOverTenMebibytes) {
  // Three bytes over the cap, yet valid JSON, so the size is what gets refused and not the syntax.
  std::string big = "[" + std::string(kMaxAnswerBytes, ' ') + "1]";
  TestServer s([&](const SeenRequest&) { return testing::reply(200, big); });
  auto a = get(s.url(), "/x");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().message.find("larger than"), std::string::npos) << a.error().message;
}

TEST(NodeClient, PostsCompactJsonWithItsContentType) {
  TestServer s([](const SeenRequest&) { return testing::reply(200, R"({"tx_hash":"ab"})"); });
  // The spaces must vanish on the wire while b stays ahead of a: members are sent in their parsed
  // order.
  auto body = json::parse(R"({ "b": 1, "a": [true, null] })");
  auto a = post(s.url(), "/tx", *body);
  ASSERT_TRUE(a.ok());
  const SeenRequest r = s.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"b":1,"a":[true,null]})");
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos);
}

TEST(NodeClient, TakesItsProxyFromTheEnvironment) {
  TestServer proxy([](const SeenRequest&) { return testing::reply(200, R"({"via":"proxy"})"); });
  const std::string target = "http://127.0.0.2:9";  // nothing listens there
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The no_proxy variables are cleared first because they could exempt the target. http_proxy goes
  // right after the call, before any ASSERT, or later tests would go through a dead proxy.
  auto a = get(target, "/status");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(json::write(*a), R"({"via":"proxy"})");
  // An HTTP proxy receives the absolute URL as the request target, not just /status.
  EXPECT_EQ(proxy.requests().at(0).target, target + "/status");
}

}  // namespace
}  // namespace qvl::cli
