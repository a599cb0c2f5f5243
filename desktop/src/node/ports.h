// The ports the app's node listens on: reading them from node.json and
// finding free ones.
//
// Eleven ports are never chosen, because the tools of other chains and of
// quorveler itself (a local network's 26656 and 8545 ...) expect them:
// 8090, 8545-8548, 9545, 26656-26659 and 36656.
//
// port_is_free binds a TCP listener and closes it at once, so a port found
// free may be taken by another program before the node binds it. The search
// tries at most 200 ports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::desktop {

inline constexpr std::array<uint16_t, 11> kReservedPorts = {8090,  8545,  8546,  8547,  8548, 9545,
                                                            26656, 26657, 26658, 26659, 36656};
inline constexpr uint16_t kDefaultP2pPort = 36666;
inline constexpr uint16_t kDefaultRpcPort = 9555;
// Hosts of the free-port test: peers reach the node on every interface, the
// API only from this computer.
inline constexpr std::string_view kP2pHost = "0.0.0.0";
inline constexpr std::string_view kRpcHost = "127.0.0.1";

bool is_reserved_port(uint16_t port);

// The port of a "host:port" text: what follows the last ':' (the whole text
// when there is none), an optional '+' and then only decimal digits, at most
// 65,535. Anything else, and no text at all, gives none.
std::optional<uint16_t> addr_port(std::optional<std::string_view> text);

// Whether a TCP listener can be bound at (host, port) on any address the
// host resolves to. A host that does not resolve gives false.
bool port_is_free(std::string_view host, uint16_t port);

// The first port from `start` up to (not including) min(start + 200, 65535)
// that is not 0, not reserved, differs from `other` and is free; `start`
// itself when there is none, whatever it is.
uint16_t find_free_port(std::string_view host, uint16_t start, uint16_t other);

}  // namespace qvl::desktop
