// quorveler-serve-web [ADDR]: serves the embedded front end (the pages, the
// scripts, the wallet module) over HTTP on a loopback address, from the
// asset table compiled into this program and through the same request
// handler as the desktop window, so that a browser, the tests and a user
// without the desktop app see exactly the bytes and the content policy the
// window serves.
//
// ADDR is a loopback socket address: "127.0.0.1:8580" (the default),
// "[::1]:8580" or "localhost:8580"; port 0 lets the system choose. The first
// line on standard output gives the address bound. SIGINT or SIGTERM stops
// the server (status 0). Only GET and HEAD are answered.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "assets/assets.h"
#include "assets/handler.h"
#include "util/result.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace qvl;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDefaultAddr = "127.0.0.1:8580";
constexpr size_t kMaxConnections = 256;
constexpr auto kIdle = std::chrono::seconds(10);

Result<tcp::endpoint> loopback_endpoint(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error(fmt::format("{}: expected HOST:PORT", addr));
  std::string host(addr.substr(0, colon));
  const std::string_view port_text = addr.substr(colon + 1);
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return Error(fmt::format("{}: invalid port", addr));
  for (char c : port_text) {
    if (c < '0' || c > '9') return Error(fmt::format("{}: invalid port", addr));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Error(fmt::format("{}: invalid port", addr));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("{}: {} is not an IP address", addr, host));
  if (!ip.is_loopback())
    return Error(fmt::format("{}: the wallet is served on a loopback address only (127.0.0.1, [::1] or localhost)",
                             addr));
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

// Bodies are spans of the table's bytes (kept for the whole run) or of static texts.
using Body = http::span_body<const char>;

http::response<Body> respond(const http::request<http::empty_body>& req) {
  http::response<Body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  const auto plain = [&](http::status s, const std::string_view text) {
    res.result(s);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = {text.data(), text.size()};
  };
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    plain(http::status::method_not_allowed, "only GET and HEAD\n");
    res.set(http::field::allow, "GET, HEAD");
  } else if (auto path = assets::request_path(req.target()); !path) {
    plain(http::status::bad_request, "bad request target\n");
  } else {
    const auto field = [&](std::string_view name) { return std::string_view(req[name]); };
    assets::Answer a = assets::answer(
        *path, assets::is_navigation(field("Sec-Fetch-Mode"), field("Sec-Fetch-Dest"), field("Accept")));
    res.result(a.status);
    for (auto& [name, value] : a.headers) res.set(name, value);
    res.body() = {a.body.data(), a.body.size()};
  }
  res.prepare_payload();
  return res;
}

struct Counter {
  size_t& n;
  explicit Counter(size_t& count) : n(count) { ++n; }
  ~Counter() { --n; }
};

asio::awaitable<void> session(tcp::socket socket, size_t& open) {
  Counter counted(open);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    stream.expires_after(kIdle);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (ec) break;
    const http::request<http::empty_body>& req = parser.get();
    http::response<Body> res = respond(req);
    const bool keep = res.keep_alive();
    // HEAD keeps the GET's length in Content-Length; the body stays unsent.
    http::response_serializer<Body> sr(res);
    if (req.method() == http::verb::head) sr.split(true);
    stream.expires_after(kIdle);
    auto [wec, wn] = req.method() == http::verb::head ? co_await http::async_write_header(stream, sr, use_tuple)
                                                       : co_await http::async_write(stream, sr, use_tuple);
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, size_t& open) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    if (open >= kMaxConnections) continue;  // closed as it goes out of scope
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), open), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    fmt::print(stderr, "usage: quorveler-serve-web [ADDR]   (default {}; port 0: chosen by the system)\n",
               kDefaultAddr);
    return 2;
  }
  auto ep = loopback_endpoint(argc == 2 ? argv[1] : kDefaultAddr);
  if (!ep.ok()) {
    fmt::print(stderr, "Error: {}\n", ep.error().message());
    return 1;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "Error: cannot listen on {}: {}\n", argc == 2 ? argv[1] : kDefaultAddr, ec.message());
    return 1;
  }
  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  const std::string base = fmt::format("http://{}:{}", host, bound.port());
  fmt::print("quorveler-serve-web: {} files at {}/ ; the wallet: {}/wallet.html\n", assets::keys().size(), base,
             base);
  std::fflush(stdout);

  size_t open = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    acceptor.close();
    io.stop();
  });
  asio::co_spawn(io, accept_loop(acceptor, open), asio::detached);
  io.run();
  return 0;
}
