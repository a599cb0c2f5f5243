// How much work one client address may ask of the HTTP API: a token bucket
// per address (capacity 120, refilled at 40 a second), the cost of each
// request, and who the client is when the node sits behind a proxy.
//
// Thread safety: Limiter::take runs wholly under the limiter's own mutex,
// which is a leaf (no other lock is taken while it is held, and it is never
// held together with the rejected cache's). cost and client_ip take no
// lock; the proxy settings are set once at start-up, before any request.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/clock.h"

namespace qvl::admission {

using IpAddress = boost::asio::ip::address;

struct Bucket {
  double tokens = 0;
  Instant last_refill{};
};

struct HashOfIp {
  size_t operator()(const IpAddress& a) const noexcept;
};

class Limiter {
 public:
  static constexpr double kCapacity = 120;
  static constexpr double kRefillPerSecond = 40;
  static constexpr size_t kMaxAddresses = 100'000;

  explicit Limiter(size_t max_addresses = kMaxAddresses) : max_addresses_(max_addresses) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether `client` may spend `cost` tokens at `now`. At the address
  // limit a new address first prunes every bucket that would be full at
  // `now`; if none could be pruned it is refused without a bucket.
  bool take(const IpAddress& client, Instant now, double cost);
  // The tokens `client` would hold at `now`, without charging it: the
  // capacity for an address not seen (or pruned).
  double standing(const IpAddress& client, Instant now) const;
  size_t size() const;

 private:
  const size_t max_addresses_;
  mutable std::mutex mu_;  // leaf lock: guards buckets_
  std::unordered_map<IpAddress, Bucket, HashOfIp> buckets_;
};

// The process-wide limiter, built on first use.
Limiter& limiter();

// The tokens a request costs: 1 for a CORS preflight (OPTIONS, on any
// path); 4 for any POST; 8 for the heavy reads (/blocks/recent, /htlcs,
// /supply, /stripped/, /proof/, /validators/at/, and /validators with
// "keys=" in the target); 1 otherwise. `target` is the path with its query
// string. Prefixes compare as raw, case-sensitive bytes.
double cost(std::string_view method, std::string_view target);

// Whose bucket a request draws on.
struct ProxyTrust {
  bool trust_proxy = false;
  std::optional<std::vector<IpAddress>> trusted_proxies;  // unset: none
};

// The client address: the last element of `forwarded_for` when the peer is
// exactly one of the trusted proxies (IPv4 against IPv4 entries and IPv6
// against IPv6 ones, so a mapped address matches no IPv4 entry; a local
// proxy is listed as 127.0.0.1 or ::1 like any other), proxy trust is on
// and the element parses; otherwise `peer`. Any process on the machine can
// reach a loopback address, so loopback alone vouches for nothing.
IpAddress client_ip(const IpAddress& peer, std::optional<std::string_view> forwarded_for,
                    const ProxyTrust& trust);
// The same with the process-wide settings below.
IpAddress client_ip(const IpAddress& peer, std::optional<std::string_view> forwarded_for);
// Whether the process-wide settings make `peer` a proxy whose header is
// honoured (proxy trust on and `peer` listed).
bool trusted_proxy(const IpAddress& peer);

// Set once at start-up; later calls are ignored. Unset proxy trust is off.
void set_trusted_proxies(std::vector<IpAddress> proxies);
void set_trust_proxy(bool on);

}  // namespace qvl::admission
