/*
 * Answers two questions about local IPv4 networking by trying them on short-lived sockets: whether
 * an address and port can be listened on, and which local address outgoing traffic would use.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillfen::platform {

// Returns 0 or an errno value. Only dotted IPv4 text is accepted, so a host name gives EINVAL. The
// port is released before returning, so another process may still take it afterwards.
int try_bind_tcp(const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return EINVAL;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // As the gateway binds: address reuse lets a port in TIME_WAIT count as
  // free, while a port that another socket listens on stays busy.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int result = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    result = errno;
  }
  close(fd);
  return result;
}

std::string default_route_address(int* error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return "";
  }
  // errno is saved before close, which may overwrite it.
  auto failed = [&] {
    *error = errno;
    close(fd);
    return std::string();
  };
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = 0;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return failed();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  // Connecting a datagram socket sends nothing; the kernel only picks a route and with it the
  // local address that getsockname reads. The target is a documentation address and need not
  // exist.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return failed();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return failed();
  close(fd);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

}  // namespace quillfen::platform
