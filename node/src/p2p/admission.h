// The front door for inbound peers: trusted addresses, inbound slots, and
// misbehaviour scores with bans.
//
// Every address is first brought into canonical form (an IPv4-mapped IPv6
// address is its IPv4 address). Limits of `slot`:
//   - a trusted address: at most 16 connections, and no other rule;
//   - any other: 3 per address (16 for a loopback address), 8 per /24 or
//     /48 subnet (not for loopback), 64 in all; beyond 64 the longest-idle
//     untrusted connection is evicted for the newcomer, provided it has been
//     idle for at least `evict_min_idle` (10 s), else the newcomer is refused.
// Scores decay with a half-life of 600 s; reaching 100 points bans the
// address for 600 s and starts its count again from 0. Trusted addresses are
// never charged or banned. The score table is bounded: when it is full
// (50,000 entries) a charge first prunes old unbanned entries and, if it is
// still full, evicts the entry changed longest ago that is not banned.
//
// Each table has its own lock, held only for one lookup or change; no two
// are held together. All operations are safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "p2p/notifier.h"
#include "util/clock.h"

namespace qvl::p2p {

using IpAddr = boost::asio::ip::address;

// An IPv4-mapped IPv6 address as its IPv4 address; any other unchanged.
IpAddr canonical(const IpAddr& ip);
// 127.0.0.0/8 or ::1 (after canonical form).
bool is_loopback(const IpAddr& ip);
// The family and the first 3 bytes (IPv4) or 6 bytes (IPv6).
std::array<uint8_t, 7> subnet_key(const IpAddr& ip);

struct Score {
  double points = 0;
  Instant updated{};
  std::optional<Instant> banned_until;
};

struct AdmissionLimits {
  size_t per_trusted_ip = 16;
  size_t per_ip = 3;
  size_t per_loopback_ip = 16;
  size_t per_subnet = 8;
  size_t untrusted_total = 64;
  Duration evict_min_idle = std::chrono::seconds(10);
  size_t max_scores = 50000;
};

class Admission {
 public:
  struct Conn {
    IpAddr ip;
    std::shared_ptr<std::atomic<uint64_t>> last_useful_ms;
    std::shared_ptr<Notifier> kick;
    bool trusted = false;
  };
  struct Table {
    std::mutex mu;
    std::map<uint64_t, Conn> conns;
    uint64_t next = 0;
  };

  // An admitted inbound connection's place; released when destroyed (or
  // earlier, by eviction).
  class Slot {
   public:
    Slot(std::shared_ptr<Table> t, uint64_t id, std::shared_ptr<std::atomic<uint64_t>> last_useful_ms,
         std::shared_ptr<Notifier> kick)
        : table_(std::move(t)), id_(id), last_useful_ms_(std::move(last_useful_ms)), kick_(std::move(kick)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot();
    uint64_t id() const { return id_; }
    const std::shared_ptr<std::atomic<uint64_t>>& last_useful_ms() const { return last_useful_ms_; }
    const std::shared_ptr<Notifier>& kick() const { return kick_; }

   private:
    std::shared_ptr<Table> table_;
    uint64_t id_;
    std::shared_ptr<std::atomic<uint64_t>> last_useful_ms_;
    std::shared_ptr<Notifier> kick_;
  };

  // `started`: the instant that stamps in milliseconds count from;
  // `ex`: where the kick notifiers of admitted connections live.
  Admission(const MonotonicClock& clock, Instant started, boost::asio::any_io_executor ex,
            AdmissionLimits limits = {});

  void trust(const IpAddr& ip);
  bool is_trusted(const IpAddr& ip) const;

  std::optional<Slot> slot(const IpAddr& ip);
  bool banned(const IpAddr& ip) const;
  void penalize(const IpAddr& ip, uint32_t points);

  // For tests and the node's view.
  size_t inbound_count() const;
  size_t score_count() const;
  std::optional<Score> score(const IpAddr& ip) const;

 private:
  uint64_t now_ms() const;

  const MonotonicClock& clock_;
  Instant started_;
  boost::asio::any_io_executor ex_;
  AdmissionLimits limits_;
  mutable std::mutex trusted_mu_;
  std::set<IpAddr> trusted_;
  std::shared_ptr<Table> slots_;
  mutable std::mutex scores_mu_;
  std::map<IpAddr, Score> scores_;
};

}  // namespace qvl::p2p
