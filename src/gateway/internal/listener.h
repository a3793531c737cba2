// The listening socket: accepting what waits, the accept errors that are
// only a pause (the process out of descriptors or memory) and the ones
// that end accepting. What becomes of an accepted socket, and which
// connection gives way when the bounds are reached, is the owner's.
#ifndef QUILLFEN_GATEWAY_INTERNAL_LISTENER_H
#define QUILLFEN_GATEWAY_INTERNAL_LISTENER_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "internal/event_loop.h"

namespace quillfen {

class Listener {
 public:
  using Clock = std::chrono::steady_clock;

  struct Owner {
    // Takes an accepted, non-blocking socket and its peer's address.
    std::function<void(int fd, const sockaddr_storage& peer)> take;
    // Called before each accept: false when no connection may be added now.
    std::function<bool()> has_room;
    // Makes room for one more connection by dropping one that gives way;
    // false when none can.
    std::function<bool()> make_room;
  };

  // `fd` is watched under `id`; the listener closes it. One turn accepts
  // at most `most_per_turn` connections (the bound of those arriving), so
  // that it drains a burst without taking places it would only evict, and
  // never more than a small slice, so that a burst is taken over several
  // turns with the connections already held served between them.
  Listener(int fd, EventLoop& loop, std::uint64_t id, std::filesystem::path debug_log_path,
           std::size_t most_per_turn);
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool open() const { return fd_ >= 0; }
  // Accepts the connections waiting, as many as this turn allows.
  void accept_waiting(Clock::time_point now, const Owner& owner);
  // When accepting is paused, when it resumes; never otherwise.
  Clock::time_point resume_at() const { return resume_at_; }
  // Resumes a pause that is over and accepts what waits.
  void resume_if_due(Clock::time_point now, const Owner& owner);
  void close();

 private:
  bool connection_waiting() const;
  void set_listening(bool on);

  int fd_;
  EventLoop& loop_;
  std::uint64_t id_;
  std::filesystem::path debug_log_path_;
  std::size_t most_per_turn_;
  bool listening_ = true;
  Clock::time_point resume_at_ = Clock::time_point::max();
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_LISTENER_H
