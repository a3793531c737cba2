// The state that the program keeps for the whole run and hands to commands
// and event handlers: each object is a mutex around an optional value.
//
// The mutexes poison: a holder that fails (throws) while holding one marks
// it, and from then on the lock reads as holding no value and refuses
// updates. A failed update thus never leaves half-changed state in use.
#ifndef QUILLFEN_APP_MANAGED_STATE_H
#define QUILLFEN_APP_MANAGED_STATE_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/gateway_control.h"

namespace quillfen {

template <class T>
class ManagedSlot {
 public:
  ManagedSlot() = default;
  explicit ManagedSlot(std::optional<T> value) : value_(std::move(value)) {}

  // Runs `fn` with the value under the lock. False (and `fn` not run) when
  // the lock is poisoned; a throw from `fn` poisons it and is passed on.
  template <class F>
  bool with_lock(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return false;
    try {
      fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  // A copy of the value; nothing when it holds none or is poisoned.
  std::optional<T> get() {
    std::optional<T> copy;
    with_lock([&](std::optional<T>& value) { copy = value; });
    return copy;
  }

  // Replaces the value; false when poisoned.
  bool set(std::optional<T> value) {
    return with_lock([&](std::optional<T>& held) { held = std::move(value); });
  }

  // Takes the value out, leaving none; nothing when poisoned.
  std::optional<T> take() {
    std::optional<T> out;
    with_lock([&](std::optional<T>& held) { out = std::exchange(held, std::nullopt); });
    return out;
  }

  bool poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  bool poisoned_ = false;
};

// The running gateway; the port that was busy at start; the text of the
// latest failed gateway start; whether Quit was chosen.
using McpServerState = ManagedSlot<GatewayHandle>;
using PortConflictState = ManagedSlot<std::uint16_t>;
using StartupErrorState = ManagedSlot<std::string>;
using QuitState = ManagedSlot<bool>;

struct ManagedState {
  McpServerState mcp;
  PortConflictState port_conflict;
  StartupErrorState startup_error;
  QuitState quit{false};
};

// The text of a poisoned lock, as the gateway restart reports it.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace quillfen

#endif  // QUILLFEN_APP_MANAGED_STATE_H
