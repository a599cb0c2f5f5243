// The HTTP request screening's readers of outside input: the client
// address from an x-forwarded-for header (for every trust setting and
// peer kind) and a request's cost from its method and target. Input: one
// byte choosing the peer and trust, then method and target (split at the
// first space), then after a newline the header value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admission/limiter.h"
#include "fuzz_target.h"
#include "util/fault.h"

namespace qvl::fuzz::client_ip_target {
using namespace qvl::admission;
}  // namespace qvl::fuzz::client_ip_target

QVL_FUZZ_TARGET(client_ip) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = rest.find('\n');
  const std::string_view request = rest.substr(0, nl);
  const std::string_view header = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  const size_t sp = request.find(' ');
  const std::string_view method = request.substr(0, sp);
  const std::string_view target =
      sp == std::string_view::npos ? std::string_view{"/"} : request.substr(sp + 1);
  const double c = cost(method, target);
  if (c != 1 && c != 4 && c != 8) qvl::fault("cost outside the table");

  static const IpAddress peers[] = {
      boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1"),
      boost::asio::ip::make_address("192.0.2.10"), boost::asio::ip::make_address("::ffff:192.0.2.10")};
  const IpAddress& peer = peers[mode % 4];
  ProxyTrust trust{(mode & 4) != 0, std::nullopt};
  if (mode & 8) trust.trusted_proxies = std::vector<IpAddress>{peers[2]};
  const IpAddress out = client_ip(peer, (mode & 16) ? std::nullopt : std::optional(header), trust);
  // Either the peer itself or an address the header named.
  if (out != peer && (!trust.trust_proxy || header.empty())) qvl::fault("client address from nowhere");
  return 0;
}
