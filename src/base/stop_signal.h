// A flag that one thread raises to ask work running on another to end
// early: a request whose client has gone, or the server stopping. The work
// looks at it at its own pace and ends with what it has; raising it never
// waits.
//
// The signal a thread works under is set for a stretch of its work with a
// StopScope, so that layers far below the one that knows the request (the
// store's SQLite statements, through a progress handler) can see it without
// every call passing it on.
#ifndef QUILLFEN_BASE_STOP_SIGNAL_H
#define QUILLFEN_BASE_STOP_SIGNAL_H

#include <atomic>

namespace quillfen {

class StopSignal {
 public:
  void raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
  bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

// The signal the calling thread works under; none outside a StopScope.
const StopSignal* current_stop_signal() noexcept;

// True when the calling thread works under a signal that has been raised.
inline bool stop_requested() noexcept {
  const StopSignal* signal = current_stop_signal();
  return signal != nullptr && signal->raised();
}

// Sets the calling thread's signal for the scope's life; scopes nest.
class StopScope {
 public:
  explicit StopScope(const StopSignal* signal) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const StopSignal* previous_;
};

}  // namespace quillfen

#endif  // QUILLFEN_BASE_STOP_SIGNAL_H
