// Listening on 127.0.0.1 at a port the system picks: a bare listening
// socket, enough to hold a port busy, and a listener whose thread hands each
// connection it accepts to its owner. The test servers build on the latter
// and decide for themselves how a connection is answered.
#ifndef QUILLFEN_TESTS_SUPPORT_LOOPBACK_LISTENER_H
#define QUILLFEN_TESTS_SUPPORT_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace quillfen::testing {

// A socket listening on 127.0.0.1 at the port the system picked for it.
struct ListeningSocket {
  int fd = -1;
  std::uint16_t port = 0;
};

// The caller closes the socket.
inline ListeningSocket listen_on_loopback() {
  ListeningSocket out;
  out.fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(out.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(out.fd, 16);
  socklen_t len = sizeof addr;
  getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  out.port = ntohs(addr.sin_port);
  return out;
}

class LoopbackListener {
 public:
  // `on_client` runs on the accepting thread, one connection at a time, and
  // owns the socket it is given. Accepting starts at once, so an owner that
  // keeps a listener as a member declares it after all that `on_client`
  // touches.
  explicit LoopbackListener(std::function<void(int client)> on_client)
      : on_client_(std::move(on_client)), socket_(listen_on_loopback()) {
    thread_ = std::thread([this] { loop(); });
  }

  ~LoopbackListener() { stop(); }

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return socket_.port; }

  // Stops accepting and waits for the thread, so that `on_client` is not
  // called again; a second call does nothing.
  void stop() {
    if (stop_.exchange(true)) return;
    shutdown(socket_.fd, SHUT_RDWR);
    close(socket_.fd);
    thread_.join();
  }

 private:
  void loop() {
    while (!stop_) {
      int client = accept(socket_.fd, nullptr, nullptr);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      on_client_(client);
    }
  }

  std::function<void(int)> on_client_;
  ListeningSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_SUPPORT_LOOPBACK_LISTENER_H
