/*
 * Keeps a per-thread signal pointer that StopScope swaps in and restores.
 */
#include "base/stop_signal.h"

namespace quillfen {
namespace {

thread_local const StopSignal* current = nullptr;

}  // namespace

const StopSignal* current_stop_signal() noexcept { return current; }

// The signal is borrowed, so it must outlive the scope.
StopScope::StopScope(const StopSignal* signal) noexcept : previous_(current) { current = signal; }

StopScope::~StopScope() { current = previous_; }

}  // namespace quillfen
