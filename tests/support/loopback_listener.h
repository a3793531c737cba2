// A listening socket on 127.0.0.1, at a port the system picks, whose thread
// hands every connection it accepts to the owner: the test servers build on
// it and decide for themselves what a connection is answered.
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

class LoopbackListener {
 public:
  // `on_client` runs on the accepting thread, one connection at a time, and
  // owns the socket it is given. Accepting starts at once, so an owner that
  // keeps a listener as a member declares it after all that `on_client`
  // touches.
  explicit LoopbackListener(std::function<void(int client)> on_client)
      : on_client_(std::move(on_client)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~LoopbackListener() { stop(); }

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Stops accepting and waits for the thread, so that `on_client` is not
  // called again; a second call does nothing.
  void stop() {
    if (stop_.exchange(true)) return;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  void loop() {
    while (!stop_) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      on_client_(client);
    }
  }

  std::function<void(int)> on_client_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_SUPPORT_LOOPBACK_LISTENER_H
