/*
 * Limits requests per client address with token buckets whose refill is worked out from elapsed
 * time when they are read, so no timer runs. client_ip chooses the address, cost prices a request
 * from its method and target, and Limiter::take charges a price to the address's bucket. One mutex
 * guards the bucket table. The two process-wide proxy settings are atomics that keep the first
 * value stored; until trust is on and a proxy list is set, the client_ip that reads them returns
 * the peer.
 */
#include "admission/limiter.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/system/error_code.hpp>

#include "admission/keyed_hash.h"

namespace qvl::admission {

namespace {

// The tokens a bucket holds at `now` (capped, elapsed time never negative).
double refilled(const Bucket& b, Instant now) {
  const auto elapsed = std::max(now - b.last_refill, Instant::duration::zero());
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return std::min(Limiter::kCapacity, b.tokens + seconds * Limiter::kRefillPerSecond);
}

}  // namespace

size_t HashOfIp::operator()(const IpAddress& a) const noexcept {
  uint64_t h = process_key();
  if (a.is_v4()) {
    h ^= mix64(a.to_v4().to_uint() + 1);
  } else {
    const auto bytes = a.to_v6().to_bytes();
    uint64_t x = 0, y = 0;
    std::memcpy(&x, bytes.data(), 8);
    std::memcpy(&y, bytes.data() + 8, 8);
    // The halves enter differently, one with the key and one with a constant, so that equal halves
    // do not cancel to zero and swapped halves do not hash alike by construction.
    h = mix64(h ^ x) ^ mix64(y + 0x9e3779b97f4a7c15ULL);
  }
  return static_cast<size_t>(mix64(h));
}

bool Limiter::take(const IpAddress& client, Instant now, double cost) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(client);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) {
      // A bucket that has refilled to capacity equals a new one, so dropping it loses nothing. If
      // none can go, a new address is refused while known ones are still served.
      std::erase_if(buckets_, [&](const auto& kv) { return refilled(kv.second, now) >= kCapacity; });
      if (buckets_.size() >= max_addresses_) return false;
    }
    it = buckets_.emplace(client, Bucket{kCapacity, now}).first;
  }
  Bucket& b = it->second;
  // The refill must be computed before last_refill moves, or the elapsed time would read as zero.
  b.tokens = refilled(b, now);
  // Never moving back stops time being credited twice: after a refill at second 10, a call stamped
  // 8 leaves 10 in place, so one at 11 earns one second, not three.
  b.last_refill = std::max(b.last_refill, now);
  if (b.tokens < cost) return false;
  b.tokens -= cost;
  return true;
}

double Limiter::standing(const IpAddress& client, Instant now) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(client);
  return it == buckets_.end() ? kCapacity : refilled(it->second, now);
}

size_t Limiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

Limiter& limiter() {
  static Limiter l;
  return l;
}

double cost(std::string_view method, std::string_view target) {
  if (method == "OPTIONS") return 1;
  if (method == "POST") return 4;
  static constexpr std::string_view kHeavy[] = {"/blocks/recent", "/htlcs",  "/supply",
                                                "/stripped/",     "/proof/", "/validators/at/"};
  // Prefixes also cover queries, so a GET of /supply?x costs 8. The entry /proof/ needs its last
  // slash, so /proof alone costs 1.
  for (std::string_view p : kHeavy)
    if (target.starts_with(p)) return 8;
  if (target.starts_with("/validators") && target.find("keys=") != std::string_view::npos) return 8;
  return 1;
}

namespace {

bool trusted_peer(const IpAddress& peer, const std::vector<IpAddress>* proxies) {
  if (proxies == nullptr) return false;
  // address::operator== already tells v4 from v6: a mapped v6 address never
  // equals a v4 entry.
  return std::find(proxies->begin(), proxies->end(), peer) != proxies->end();
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

IpAddress client_ip_with(const IpAddress& peer, std::optional<std::string_view> forwarded_for,
                         bool trust_proxy, const std::vector<IpAddress>* proxies) {
  if (!forwarded_for || !trust_proxy || !trusted_peer(peer, proxies)) return peer;
  std::string_view header = *forwarded_for;
  // Only the last entry counts, since the nearest proxy appends it and earlier ones may be the
  // client's own text: "a, b" yields b. A trailing comma leaves an empty entry, which does not
  // parse, so the peer is returned.
  const size_t comma = header.rfind(',');
  const std::string_view last = trim(comma == std::string_view::npos ? header : header.substr(comma + 1));
  boost::system::error_code ec;
  const IpAddress parsed = boost::asio::ip::make_address(std::string(last), ec);
  return ec ? peer : parsed;
}

// The set-once settings: published whole by one release store, so readers
// need no lock.
std::atomic<const std::vector<IpAddress>*> g_proxies{nullptr};
// Unset is kept apart from off so that a first call with false also settles the value.
std::atomic<int> g_trust_proxy{-1};  // -1 unset (off), 0 off, 1 on

}  // namespace

IpAddress client_ip(const IpAddress& peer, std::optional<std::string_view> forwarded_for,
                    const ProxyTrust& trust) {
  return client_ip_with(peer, forwarded_for, trust.trust_proxy,
                        trust.trusted_proxies ? &*trust.trusted_proxies : nullptr);
}

// Only the first call takes effect. The stored list is never replaced, because readers use it
// through a bare pointer without a lock.
void set_trusted_proxies(std::vector<IpAddress> proxies) {
  auto* list = new std::vector<IpAddress>(std::move(proxies));
  const std::vector<IpAddress>* expected = nullptr;
  // Lives for the process; a losing call frees its copy.
  if (!g_proxies.compare_exchange_strong(expected, list, std::memory_order_acq_rel)) delete list;
}

void set_trust_proxy(bool on) {
  int expected = -1;
  g_trust_proxy.compare_exchange_strong(expected, on ? 1 : 0, std::memory_order_acq_rel);
}

IpAddress client_ip(const IpAddress& peer, std::optional<std::string_view> forwarded_for) {
  return client_ip_with(peer, forwarded_for, g_trust_proxy.load(std::memory_order_acquire) == 1,
                        g_proxies.load(std::memory_order_acquire));
}

bool trusted_proxy(const IpAddress& peer) {
  return g_trust_proxy.load(std::memory_order_acquire) == 1 &&
         trusted_peer(peer, g_proxies.load(std::memory_order_acquire));
}

}  // namespace qvl::admission
