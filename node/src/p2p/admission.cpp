/*
 * Decides which inbound connections may hold a slot and which addresses are banned. A connection
 * is counted against limits per address, per subnet and in total; when the table is full, an
 * untrusted newcomer may take the place of an idle untrusted connection. The entry lives until its
 * Slot is destroyed or it is evicted. Penalties are kept separately as points per address that
 * fade with time and turn into a ban at a threshold. Addresses are compared in canonical form
 * throughout, and the trusted set is consulted before the slot or score lock is taken, so these
 * locks are never nested.
 */
#include "p2p/admission.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qvl::p2p {

namespace {
constexpr double kHalfLifeS = 600;
constexpr double kBanPoints = 100;
constexpr auto kBanLength = std::chrono::seconds(600);
constexpr auto kPruneAge = std::chrono::seconds(600);

double seconds_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}
}  // namespace

// An IPv4 address written in IPv6-mapped form becomes plain IPv4, so one host cannot count as two
// addresses in the limits, the trusted set or the scores.
IpAddr canonical(const IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

bool is_loopback(const IpAddr& ip) {
  IpAddr c = canonical(ip);
  if (c.is_v4()) return c.to_v4().to_bytes()[0] == 127;
  return c.to_v6() == boost::asio::ip::address_v6::loopback();
}

// The first byte is the IP version, which keeps the two families apart. The rest is the /24 prefix
// of an IPv4 address, with three zero bytes after it, or the /48 prefix of an IPv6 address.
std::array<uint8_t, 7> subnet_key(const IpAddr& ip) {
  IpAddr c = canonical(ip);
  std::array<uint8_t, 7> k{};
  if (c.is_v4()) {
    auto b = c.to_v4().to_bytes();
    k[0] = 4;
    std::copy(b.begin(), b.begin() + 3, k.begin() + 1);
  } else {
    auto b = c.to_v6().to_bytes();
    k[0] = 6;
    std::copy(b.begin(), b.begin() + 6, k.begin() + 1);
  }
  return k;
}

// A Slot without a table has nothing to release. For an evicted connection the erase finds
// nothing, and since ids come from a counter it cannot hit a newer connection's entry.
Admission::Slot::~Slot() {
  if (!table_) return;
  std::lock_guard lk(table_->mu);
  table_->conns.erase(id_);
}

// The table is shared with every Slot, so a Slot that outlives this object can still remove its
// entry.
Admission::Admission(const MonotonicClock& clock, Instant started, boost::asio::any_io_executor ex,
                     AdmissionLimits limits)
    : clock_(clock),
      started_(started),
      ex_(std::move(ex)),
      limits_(limits),
      slots_(std::make_shared<Table>()) {}

uint64_t Admission::now_ms() const {
  auto d = clock_.now() - started_;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Affects slots granted from now on. A connection already in the table keeps the trusted flag it
// was admitted with.
void Admission::trust(const IpAddr& ip) {
  std::lock_guard lk(trusted_mu_);
  trusted_.insert(canonical(ip));
}

bool Admission::is_trusted(const IpAddr& ip) const {
  std::lock_guard lk(trusted_mu_);
  return trusted_.count(canonical(ip)) > 0;
}

// The caller must hold the slot table's lock, as the candidates point into the table. Three rounds
// of protection mark connections as kept, and the choice falls among the rest. None is returned
// when each untrusted connection is protected or too recently useful, and the newcomer is then
// refused.
std::optional<uint64_t> Admission::victim(uint64_t now) const {
  struct Cand {
    uint64_t id;
    const Conn* c;
    std::array<uint8_t, 7> subnet;
    uint64_t given;
    bool kept = false;
  };
  std::vector<Cand> cands;
  // The credit time is read once here, because it is atomic and may change while the sorts below
  // run; a changing key would break their ordering.
  for (const auto& [id, c] : slots_->conns)
    if (!c.trusted) cands.push_back(Cand{id, &c, subnet_key(c.ip), c.given_ms->load()});
  // Map order is slot-id order, and every sort below is stable, so ties go
  // to the lower slot id.
  const auto older = [](const Cand* a, const Cand* b) { return a->c->since_ms < b->c->since_ms; };
  std::map<std::array<uint8_t, 7>, std::vector<Cand*>> by_subnet;
  // From here on pointers into cands are held, so the vector must not grow any more.
  for (Cand& k : cands) by_subnet[k.subnet].push_back(&k);

  // Diversity: the longest-connected peer of each of the least-populated
  // subnets.
  std::vector<Cand*> firsts;
  for (auto& [key, members] : by_subnet)
    firsts.push_back(*std::min_element(members.begin(), members.end(), older));
  std::stable_sort(firsts.begin(), firsts.end(), [&](const Cand* a, const Cand* b) {
    const size_t na = by_subnet[a->subnet].size(), nb = by_subnet[b->subnet].size();
    return na != nb ? na < nb : older(a, b);
  });
  for (size_t i = 0; i < firsts.size() && i < limits_.protect_subnets; ++i) firsts[i]->kept = true;

  // What they brought: the ones credited most recently.
  std::vector<Cand*> rest;
  // A connection starts with its credit time equal to its connect time, so one that was never
  // credited does not qualify here.
  for (Cand& k : cands)
    if (!k.kept && k.given > k.c->since_ms) rest.push_back(&k);
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Cand* a, const Cand* b) { return a->given > b->given; });
  for (size_t i = 0; i < rest.size() && i < limits_.protect_giving; ++i) rest[i]->kept = true;

  // Age: the longest-connected half of the others.
  rest.clear();
  for (Cand& k : cands)
    if (!k.kept) rest.push_back(&k);
  std::stable_sort(rest.begin(), rest.end(), older);
  // The half is rounded down: of five left two are kept, and a single one left stays open to
  // eviction.
  for (size_t i = 0; i < rest.size() / 2; ++i) rest[i]->kept = true;

  // Of the others, those that brought nothing for evict_min_idle; from the
  // subnet with most of them, the one that has gone longest.
  const auto min_idle = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limits_.evict_min_idle).count());
  std::map<std::array<uint8_t, 7>, std::vector<Cand*>> idle;
  for (Cand& k : cands)
    if (!k.kept && (now > k.given ? now - k.given : 0) >= min_idle) idle[k.subnet].push_back(&k);
  const std::vector<Cand*>* group = nullptr;
  // The comparison is strict, so between groups of equal size the lowest subnet key wins.
  for (const auto& [key, members] : idle)
    if (!group || members.size() > group->size()) group = &members;
  if (!group) return std::nullopt;
  const Cand* v = *std::min_element(group->begin(), group->end(),
                                    [](const Cand* a, const Cand* b) { return a->given < b->given; });
  return v->id;
}

// Trusted addresses face only their own per-address limit and the overall total, and never push
// anyone out. Others must also fit the subnet limit, which loopback skips, and the untrusted
// total. Only a lack of room in the totals leads to an eviction; a full address or subnet quota
// refuses outright.
std::optional<Admission::Slot> Admission::slot(const IpAddr& raw) {
  const IpAddr ip = canonical(raw);
  const bool trusted = is_trusted(ip);
  const uint64_t now = now_ms();
  const bool loopback = is_loopback(ip);

  std::lock_guard lk(slots_->mu);
  auto& conns = slots_->conns;
  size_t same_ip = 0;
  for (const auto& [id, c] : conns) same_ip += c.ip == ip;

  if (trusted) {
    if (same_ip >= limits_.per_trusted_ip || conns.size() >= limits_.total) return std::nullopt;
  } else {
    if (same_ip >= (loopback ? limits_.per_loopback_ip : limits_.per_ip)) return std::nullopt;
    if (!loopback) {
      auto key = subnet_key(ip);
      size_t same_subnet = 0;
      for (const auto& [id, c] : conns) same_subnet += !c.trusted && subnet_key(c.ip) == key;
      if (same_subnet >= limits_.per_subnet) return std::nullopt;
    }
    size_t untrusted = 0;
    for (const auto& [id, c] : conns) untrusted += !c.trusted;
    if (untrusted >= limits_.untrusted_total || conns.size() >= limits_.total) {
      // When trusted connections alone fill the table there is nobody to evict, and the newcomer
      // is refused.
      const std::optional<uint64_t> v = untrusted > 0 ? victim(now) : std::nullopt;
      if (!v) return std::nullopt;
      const Conn& gone = conns.at(*v);
      const uint64_t given = gone.given_ms->load();
      spdlog::info("inbound slots full: evicting {} (idle {} s)", gone.ip.to_string(),
                   (now > given ? now - given : 0) / 1000);
      // The connection is notified before the erase, which ends the reference to it. Its entry
      // goes at once, without waiting for its Slot, so one leaves as one enters and the totals
      // hold.
      gone.kick->notify();
      conns.erase(*v);
    }
  }
  uint64_t id = slots_->next++;
  auto last = std::make_shared<std::atomic<uint64_t>>(now);
  auto given = std::make_shared<std::atomic<uint64_t>>(now);
  auto kick = std::make_shared<Notifier>(ex_);
  // The entry and the Slot share the two time counters and the notifier, so updates through the
  // Slot are visible to victim without a lookup.
  conns.emplace(id, Conn{ip, last, kick, trusted, now, given});
  return Slot(slots_, id, last, kick, given);
}

// An expired ban may still be in the table; it is the comparison with the clock that ends it, not
// a removal.
bool Admission::banned(const IpAddr& raw) const {
  const IpAddr ip = canonical(raw);
  if (is_trusted(ip)) return false;
  std::lock_guard lk(scores_mu_);
  auto it = scores_.find(ip);
  if (it == scores_.end() || !it->second.banned_until) return false;
  return clock_.now() < *it->second.banned_until;
}

// Penalties on trusted addresses are dropped. For others the old points are decayed to the present
// before the new ones are added, so only violations close together add up to a ban.
void Admission::penalize(const IpAddr& raw, uint32_t points) {
  const IpAddr ip = canonical(raw);
  if (is_trusted(ip)) return;
  const Instant now = clock_.now();
  std::lock_guard lk(scores_mu_);
  auto active_ban = [&](const Score& s) { return s.banned_until && *s.banned_until > now; };
  // Stale entries are cleared only when the table is full. Running bans survive this pass whatever
  // their age.
  if (scores_.size() >= limits_.max_scores) {
    std::erase_if(
        scores_, [&](const auto& e) { return !active_ban(e.second) && now - e.second.updated >= kPruneAge; });
    // An address that already has an entry needs no room, so nothing is dropped for it.
    if (scores_.size() >= limits_.max_scores && !scores_.count(ip)) {
      // Still full of recent entries: make room by dropping the one changed
      // longest ago that is not banned (or, when all are banned, the ban
      // that ends first), so that the table stays bounded.
      auto pick = scores_.end();
      for (auto it = scores_.begin(); it != scores_.end(); ++it) {
        if (active_ban(it->second)) continue;
        if (pick == scores_.end() || it->second.updated < pick->second.updated) pick = it;
      }
      if (pick == scores_.end()) {
        for (auto it = scores_.begin(); it != scores_.end(); ++it) {
          if (pick == scores_.end() || *it->second.banned_until < *pick->second.banned_until) pick = it;
        }
      }
      scores_.erase(pick);
    }
  }
  auto [it, fresh] = scores_.try_emplace(ip, Score{0, now, std::nullopt});
  Score& s = it->second;
  double dt = seconds_between(s.updated, now);
  // Points halve every 600 s. With 80 points and another 70 given 600 s later, the score is 70 +
  // 40 = 110, which reaches the limit of 100 and bans.
  s.points = points + s.points * std::exp2(-dt / kHalfLifeS);
  s.updated = now;
  // The points start again from zero, so another 100 gathered during the ban move its end to 600 s
  // from that moment.
  if (s.points >= kBanPoints) {
    s.banned_until = now + kBanLength;
    s.points = 0;
    spdlog::warn("banning {} for {} s: repeated protocol violations", ip.to_string(), 600);
  }
}

size_t Admission::inbound_count() const {
  std::lock_guard lk(slots_->mu);
  return slots_->conns.size();
}

size_t Admission::score_count() const {
  std::lock_guard lk(scores_mu_);
  return scores_.size();
}

// The points are as of the last penalty, not decayed to the present.
std::optional<Score> Admission::score(const IpAddr& ip) const {
  std::lock_guard lk(scores_mu_);
  auto it = scores_.find(canonical(ip));
  if (it == scores_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qvl::p2p
