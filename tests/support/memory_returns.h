// Waiting for the memory returner (core/memory_return.h) in tests.
#ifndef QUILLFEN_TESTS_SUPPORT_MEMORY_RETURNS_H
#define QUILLFEN_TESTS_SUPPORT_MEMORY_RETURNS_H

#include <chrono>
#include <cstddef>
#include <thread>

#include "base/memory_return.h"

namespace quillfen::testing {

// Whether memory was returned again after `returns` returns, waiting up to
// 10 s (a return comes one quiet spell after the last note).
inline bool memory_returned_after(std::size_t returns) {
  for (int i = 0; i < 200 && memory_returns() == returns; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return memory_returns() > returns;
}

// Lets a return that earlier tests left pending happen first, so that none
// comes in the middle of what a test does next; false when none came.
inline bool settle_memory_returns() {
  const std::size_t returns = memory_returns();
  note_large_text(kReturnAfterBytes);
  return memory_returned_after(returns);
}

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_SUPPORT_MEMORY_RETURNS_H
