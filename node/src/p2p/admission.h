// The front door for inbound peers: trusted addresses, inbound slots, and
// misbehaviour scores with bans.
//
// Every address is first brought into canonical form (an IPv4-mapped IPv6
// address is its IPv4 address). Limits of `slot`:
//   - a trusted address: at most 16 connections, and no other rule;
//   - any other: 3 per address (16 for a loopback address), 8 per /24 or
//     /48 subnet (not for loopback), 64 in all; beyond 64 an untrusted
//     connection is evicted for the newcomer (see below), else the newcomer
//     is refused;
//   - all inbound connections together: at most `total`, the share of the
//     process's open files that the peer network may take.
// Eviction keeps the peers worth keeping, so that holding slots costs more
// than sending a request now and then: of the untrusted connections it
// protects the longest-connected one of each of up to 8 subnets (the
// least-populated first), the 8 that most recently brought something new
// and valid (`given_ms`, raised by the node through Net::credit), and the
// longest-connected half of the rest. Of the others, only one that has
// brought nothing new for `evict_min_idle` (10 s; a new connection counts
// from its admission) may go: the longest such in the subnet that has most
// of them. Asking (get_blocks, hellos) keeps a connection open, but does
// not keep its slot.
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
  size_t total = SIZE_MAX;
  Duration evict_min_idle = std::chrono::seconds(10);
  // Protected from eviction: subnets kept for diversity, peers kept for
  // what they brought.
  size_t protect_subnets = 8;
  size_t protect_giving = 8;
  size_t max_scores = 50000;
};

class Admission {
 public:
  struct Conn {
    IpAddr ip;
    std::shared_ptr<std::atomic<uint64_t>> last_useful_ms;
    std::shared_ptr<Notifier> kick;
    bool trusted = false;
    uint64_t since_ms = 0;  // admission
    // When the peer last brought something new; its admission until then.
    std::shared_ptr<std::atomic<uint64_t>> given_ms;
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
         std::shared_ptr<Notifier> kick, std::shared_ptr<std::atomic<uint64_t>> given_ms)
        : table_(std::move(t)),
          id_(id),
          last_useful_ms_(std::move(last_useful_ms)),
          kick_(std::move(kick)),
          given_ms_(std::move(given_ms)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot();
    uint64_t id() const { return id_; }
    const std::shared_ptr<std::atomic<uint64_t>>& last_useful_ms() const { return last_useful_ms_; }
    const std::shared_ptr<Notifier>& kick() const { return kick_; }
    const std::shared_ptr<std::atomic<uint64_t>>& given_ms() const { return given_ms_; }

   private:
    std::shared_ptr<Table> table_;
    uint64_t id_;
    std::shared_ptr<std::atomic<uint64_t>> last_useful_ms_;
    std::shared_ptr<Notifier> kick_;
    std::shared_ptr<std::atomic<uint64_t>> given_ms_;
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
  // The untrusted connection to evict for a newcomer at `now`, if any
  // may go; called with the table locked.
  std::optional<uint64_t> victim(uint64_t now) const;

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
