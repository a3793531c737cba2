// Waiting for the memory returner (core/memory_return.h) in tests.
#ifndef QUILLFEN_TESTS_SUPPORT_MEMORY_RETURNS_H
#define QUILLFEN_TESTS_SUPPORT_MEMORY_RETURNS_H

#include <cstddef>

#include "base/memory_return.h"
#include "support/wait_until.h"

namespace quillfen::testing {

// Whether memory was returned again after `returns` returns (a return
// comes one quiet spell after the last note), waiting as long as a loaded
// machine may need.
inline bool memory_returned_after(std::size_t returns) {
  return wait_until([&] { return memory_returns() > returns; });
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
