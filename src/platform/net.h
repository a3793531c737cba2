// Small socket helpers: whether a TCP port can be bound, and the local
// address that the system would use for traffic to the outside.
#ifndef QUILLFEN_PLATFORM_NET_H
#define QUILLFEN_PLATFORM_NET_H

#include <cstdint>
#include <string>

namespace quillfen::platform {

// Binds a TCP listener on the IPv4 `address` and `port` and closes it at
// once. Answers 0 when the bind worked, else the errno.
int try_bind_tcp(const std::string& address, std::uint16_t port);

// The local IPv4 address on the default route, in dotted form: a UDP socket
// connected to 192.0.2.1:80 (TEST-NET-1; connecting sends nothing) reports
// the address the system chose. Empty with `*error` set to the errno of the
// first failed step.
std::string default_route_address(int* error);

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_NET_H
