// A small HTTP/1.1 server on 127.0.0.1 for tests of the web view: it answers
// every request with CORS headers, records what it was asked, and keeps an
// event stream open after sending one message.
#ifndef QUILLFEN_TESTS_PLATFORM_TINY_HTTP_H
#define QUILLFEN_TESTS_PLATFORM_TINY_HTTP_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace quillfen::testing {

class TinyHttp {
 public:
  TinyHttp() = default;

  ~TinyHttp() {
    // The event streams hold their connections until told to stop.
    stop_ = true;
    listener_.stop();
    for (auto& t : clients_) t.join();
  }

  std::uint16_t port() const { return listener_.port(); }

  // "METHOD /path" of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  bool saw(const std::string& line) {
    for (const auto& r : requests()) {
      if (r == line) return true;
    }
    return false;
  }

 private:
  void serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        close(client);
        return;
      }
      head.append(buffer, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string path = line.substr(method.size() + 1);
    path = path.substr(0, path.find(' '));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(method + " " + path);
    }
    const std::string cors =
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n";
    std::string answer;
    if (method == "OPTIONS") {
      answer =
          "HTTP/1.1 204 No Content\r\n" + cors + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (path == "/events") {
      answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
          "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"
          "Connection: keep-alive\r\n\r\ndata: hello\n\n";
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      while (!stop_) usleep(20000);
      close(client);
      return;
    } else {
      std::string body = "{\"path\":\"" + path + "\",\"method\":\"" + method + "\"}";
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + cors +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body;
    }
    send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(client);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> clients_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Each connection on a thread of its own: an event stream stays open.
  LoopbackListener listener_{
      [this](int client) { clients_.emplace_back([this, client] { serve(client); }); }};
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_PLATFORM_TINY_HTTP_H
