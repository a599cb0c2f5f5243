// A loopback port for a test's server or node that nothing held a moment ago.
// It is drawn at random from below the range from which the system hands out
// ports for bind(0) and for outgoing connections (ip_local_port_range): on a
// machine busy with other tests and nodes, a port from that range is soon
// given to someone else's connection, and a test that then binds it, or a
// node restarted on it, fails for no fault of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

namespace qvl::testkit {

// Whether a TCP socket could bind 127.0.0.1:`port` just now (0: the port
// the system picks, returned through `port`).
inline bool loopback_port_free(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  if (ok) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (ok) port = ntohs(a.sin_port);
  return ok;
}

inline uint16_t unused_loopback_port() {
  static std::mt19937 rng{std::random_device{}()};
  int ephemeral_low = 32768;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> ephemeral_low;
  // Room below the range for a port search of a few hundred ports upwards.
  constexpr int from = 10000;
  const int to = std::max(from + 1000, ephemeral_low - 500);
  std::uniform_int_distribution<int> pick(from, to - 1);
  for (int i = 0; i < 200; ++i) {
    uint16_t port = static_cast<uint16_t>(pick(rng));
    if (loopback_port_free(port)) return port;
  }
  uint16_t port = 0;
  loopback_port_free(port);
  return port;
}

}  // namespace qvl::testkit
