// The /events fan-out under large rows and clients that do not read: the
// row's message is held once for all streams, not once per stream, and the
// clients that do read still get every message whole and in order.
#include <malloc.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quillfen::testing {
namespace {

// Bytes the allocator has handed out and not had back, large mappings
// included.
std::size_t bytes_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Reads a GET /events stream on a thread until `expected` data messages
// have arrived; keeps their JSON texts.
class StreamReader {
 public:
  explicit StreamReader(std::uint16_t port) : fd_(connect_to(port)) {
    send_text(fd_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string buffer;
    read_until(fd_, ": connected\n", buffer);
    reader_ = std::thread([this, buffer]() mutable {
      char chunk[1 << 16];
      std::size_t scanned = 0;  // `buffer` before this holds no message end
      for (;;) {
        std::size_t end = buffer.find("\n\n", scanned);
        if (end != std::string::npos) {
          std::lock_guard lock(mutex_);
          messages_.push_back(buffer.substr(6, end - 6));
          buffer.erase(0, end + 2);
          scanned = 0;
          arrived_.notify_all();
          continue;
        }
        scanned = buffer.size() > 0 ? buffer.size() - 1 : 0;
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    });
  }
  ~StreamReader() {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  int fd_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
};

class EventFanout : public ServerFixture {};

TEST_F(EventFanout, LargeRowsAreHeldOnceForStreamsThatDoNotRead) {
  constexpr int kIdleStreams = 24;
  constexpr int kRows = 3;
  constexpr std::size_t kOutput = 4u << 20;  // 3 rows stay within a stream's bound

  std::vector<int> idle;
  for (int i = 0; i < kIdleStreams; ++i) {
    int fd = connect_without_reading(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    idle.push_back(fd);
  }
  StreamReader reader(port_);
  // Every stream is registered once /health counts it.
  for (int i = 0; i < 200 && get("/health").json()["clients"] != kIdleStreams + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(get("/health").json()["clients"], kIdleStreams + 1);

  std::vector<std::string> outputs;
  for (int i = 0; i < kRows; ++i) {
    std::string output(kOutput, static_cast<char>('a' + i));
    output.replace(0, 12, "line \"" + std::to_string(i) + "\"\n\t");
    outputs.push_back(output);
  }
  const std::size_t before = bytes_in_use();
  for (const std::string& output : outputs) {
    nlohmann::json body = {{"agent_name", "Codex"}, {"action_type", "note"}, {"output", output}};
    ASSERT_EQ(post_json("/log", body).status, 201);
  }

  // The reader gets each row whole, in the order stored.
  std::vector<std::string> messages = reader.wait_for(kRows);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRows));
  std::int64_t last_id = 0;
  for (int i = 0; i < kRows; ++i) {
    nlohmann::json row = nlohmann::json::parse(messages[i]);
    EXPECT_EQ(row["output"], outputs[i]);
    EXPECT_GT(row["id"].get<std::int64_t>(), last_id);
    last_id = row["id"].get<std::int64_t>();
  }

  // The idle streams still hold every row (none is past its bound); one
  // copy per stream would be kIdleStreams * kRows * 4 MiB = 288 MiB.
  const std::size_t grown = bytes_in_use() - std::min(before, bytes_in_use());
  EXPECT_LT(grown, std::size_t{64} << 20) << "bytes held after the rows: " << grown;
  EXPECT_EQ(get("/health").json()["clients"], kIdleStreams + 1)
      << "streams within their bound are kept";
  for (int fd : idle) close(fd);
}

}  // namespace
}  // namespace quillfen::testing
