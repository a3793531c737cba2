// The loop's machinery and nothing more: descriptors watched for
// readiness, each reported under an id its owner chose, and one wait for
// what is ready. It knows nothing of what the descriptors carry; the
// owner decides what a readiness means and when to wait no longer.
#ifndef QUILLFEN_GATEWAY_INTERNAL_EVENT_LOOP_H
#define QUILLFEN_GATEWAY_INTERNAL_EVENT_LOOP_H

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

namespace quillfen {

class EventLoop {
 public:
  struct Ready {
    std::uint64_t id;
    std::uint32_t events;  // EPOLL* bits
  };

  static Result<std::unique_ptr<EventLoop>> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts watching `fd` for `interest` (EPOLL* bits, level-triggered),
  // reported as `id`; false when the system refused.
  bool watch(int fd, std::uint64_t id, std::uint32_t interest);
  // Changes what a watched descriptor is watched for.
  bool change(int fd, std::uint64_t id, std::uint32_t interest);
  void unwatch(int fd);

  // Waits at most `timeout_ms` (-1: until something is ready) and fills
  // `ready`. False when the wait itself failed (not for a signal).
  bool wait(int timeout_ms, std::vector<Ready>& ready);

 private:
  explicit EventLoop(int epoll_fd) : epoll_fd_(epoll_fd) {}
  int epoll_fd_;
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_EVENT_LOOP_H
