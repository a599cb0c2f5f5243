// The HTTP API's readers of a request before any handler runs: the HTTP/1.1
// header parser the server uses, then the route table (segments, percent
// decoding, UTF-8, u64 parameters, queries), the CORS decision on the
// Origin header and the content-type test of POST /tx. Input: a raw request
// as a client sends it. Checks: nothing crashes, every refusal is one of
// the server's statuses, and a match names a route with its parameters.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "rpc/cors.h"
#include "rpc/router.h"
#include "util/fault.h"

namespace qvl::fuzz::rpc_request_target {
namespace http = boost::beast::http;
using namespace qvl::rpc;
}  // namespace qvl::fuzz::rpc_request_target

QVL_FUZZ_TARGET(rpc_request) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::empty_body> p;
  p.header_limit(16 * 1024);
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(text.data(), text.size()), ec);
  std::string method, target;
  std::optional<std::string> origin, content_type;
  if (!ec && p.is_header_done()) {
    const auto& h = p.get();
    method = std::string(h.method_string());
    target = std::string(h.target());
    if (auto it = h.find(http::field::origin); it != h.end()) origin = std::string(it->value());
    if (auto it = h.find(http::field::content_type); it != h.end()) content_type = std::string(it->value());
  } else {
    // The same readers on the raw text, split as a request line would be.
    const size_t sp = text.find(' ');
    method = std::string(text.substr(0, sp));
    target = sp == std::string_view::npos ? "/" : std::string(text.substr(sp + 1));
    origin = std::string(text);
    content_type = std::string(text);
  }

  auto m = match(method, target);
  if (auto* r = std::get_if<Response>(&m)) {
    if (r->status != 400 && r->status != 404 && r->status != 405) qvl::fault("unexpected refusal status");
  } else {
    const Match& ok = std::get<Match>(m);
    for (const std::string& param : ok.params)
      if (!is_utf8(param)) qvl::fault("a matched parameter is not UTF-8");
  }
  (void)path_of(target);
  if (auto q = query_of(target)) (void)parse_query(*q);
  for (const auto& list : {std::optional<std::vector<std::string>>{},
                           std::optional<std::vector<std::string>>{{std::string(text)}}}) {
    Cors cors(list);
    if (auto a = cors.allow(origin); a && list && *a != *origin)
      qvl::fault("a listed origin answered as another");
  }
  (void)is_json_content_type(content_type);
  return 0;
}
