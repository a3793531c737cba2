// A small HTTP server on 127.0.0.1 for tests of HTTP clients: it records
// each request and answers every one with what the test programmed.
#ifndef QUILLFEN_TESTS_SUPPORT_FAKE_HTTP_SERVER_H
#define QUILLFEN_TESTS_SUPPORT_FAKE_HTTP_SERVER_H

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.h"

namespace quillfen::testing {

// Reads one HTTP request per connection, keeps it for the test to inspect and sends back the
// programmed answer. The listener's thread runs the exchange while the test's thread sets answers
// and fetches requests, so one mutex guards both the answer and the list. An answer has to be set
// before the client sends the request it is meant for.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class FakeHttpServer {
 public:
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

  // The answer to every following request.
  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = {status, std::move(body), std::move(type)};
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  struct Answer {
    int status;
    std::string body;
    std::string type;
  };

  void serve(int client) {
    std::string data;
    char buffer[8192];
    std::size_t head_end;
    // The head may arrive in several pieces. A client that closes before the blank line is neither
    // recorded nor answered.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    request.method = line.substr(0, line.find(' '));
    // For "POST /a HTTP/1.1" the method is 4 characters long, so the path starts at 5 and is cut
    // at the next space.
    request.path = line.substr(request.method.size() + 1);
    request.path = request.path.substr(0, request.path.find(' '));
    std::size_t pos = line_end;
    // pos stands on the line break before a header, hence the + 2. The last header has no break
    // after it, as head ends before the blank line, so next is npos and ends the loop.
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string header =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = header.find(':');
      if (colon != std::string::npos) {
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::size_t v = header.find_first_not_of(' ', colon + 1);
        request.headers[name] = v == std::string::npos ? "" : header.substr(v);
      }
      pos = next;
    }
    std::size_t length =
        request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // Part of the body may have come with the head; only the rest is still read.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    Answer answer;
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      answer = answer_;
    }
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) +
                       " X\r\nContent-Type: " + answer.type +
                       "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + answer.body;
    // Without MSG_NOSIGNAL, a client that has already hung up could end the test process with
    // SIGPIPE.
    send(client, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // Declared before the listener, so its thread is joined before these members are destroyed.
  std::mutex mutex_;
  Answer answer_{200, "{}", "application/json"};
  std::vector<RecordedRequest> requests_;
  // One at a time: the clients under test send one request.
  LoopbackListener listener_{[this](int client) {
    serve(client);
    close(client);
  }};
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_SUPPORT_FAKE_HTTP_SERVER_H
