// Messages into the server's loop from other threads: answers from the
// workers, streams with new messages, the stop. An eventfd, watched by the
// loop, wakes it; it is written only when the loop has not been woken for
// earlier mail yet. Jobs hold the inbox and may post after the loop has
// ended: that mail is dropped.
#ifndef QUILLFEN_GATEWAY_INTERNAL_INBOX_H
#define QUILLFEN_GATEWAY_INTERNAL_INBOX_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillfen {

class Inbox {
 public:
  struct Mail {
    std::vector<std::pair<std::uint64_t, std::string>> answers;
    std::vector<std::uint64_t> ready_streams;
    std::vector<std::uint64_t> filling_streams;  // to be written at once
    bool stop = false;
  };

  static Result<std::shared_ptr<Inbox>> create();
  explicit Inbox(int fd) : fd_(fd) {}
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // The descriptor the loop watches for reading.
  int fd() const { return fd_; }

  void post_answer(std::uint64_t id, std::string bytes);
  void post_ready(std::uint64_t id);
  void post_filling(std::uint64_t id);
  void post_stop();
  // Read by the loop between connections, so a stop does not wait for the
  // rest of a busy turn.
  bool stop_posted() const { return stop_posted_.load(std::memory_order_relaxed); }

  Mail collect();
  // The loop has ended: later mail is dropped.
  void shut();

 private:
  template <class Fill>
  void post(Fill fill);

  int fd_;
  std::mutex mutex_;
  Mail mail_;
  bool woken_ = false;
  bool shut_ = false;
  std::atomic<bool> stop_posted_{false};
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_INTERNAL_INBOX_H
