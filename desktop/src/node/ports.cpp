#include "desktop/src/node/ports.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "util/file.h"
#include "util/text.h"

namespace qvl::desktop {

bool is_reserved_port(uint16_t port) {
  return std::find(kReservedPorts.begin(), kReservedPorts.end(), port) != kReservedPorts.end();
}

std::optional<uint16_t> addr_port(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (const size_t colon = s.rfind(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
  const std::optional<uint64_t> port = text::plus_decimal(s, 65535);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

bool port_is_free(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool free = false;
  for (const addrinfo* a = found; a && !free; a = a->ai_next) {
    files::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    // As the node binds its listeners: a port whose last connection is in
    // TIME_WAIT counts as free.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    free = ::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), 1) == 0;
  }
  ::freeaddrinfo(found);
  return free;
}

uint16_t find_free_port(std::string_view host, uint16_t start, uint16_t other) {
  const uint32_t end = std::min<uint32_t>(uint32_t{start} + 200, 65535);
  for (uint32_t p = start; p < end; ++p) {
    const auto port = static_cast<uint16_t>(p);
    // Port 0 would let the node bind a port of the system's choosing, one
    // that the app, polling the port it wrote, could never reach.
    if (port == 0 || is_reserved_port(port) || port == other) continue;
    if (port_is_free(host, port)) return port;
  }
  return start;
}

}  // namespace qvl::desktop
