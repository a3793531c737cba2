// Waiting in tests for a state that another thread or process brings
// about. The state is polled up to a deadline generous enough for a fully
// loaded machine, so that no test assumes another thread got somewhere
// within a time; a test that waits this long has failed anyway.
#ifndef QUILLFEN_TESTS_SUPPORT_WAIT_UNTIL_H
#define QUILLFEN_TESTS_SUPPORT_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace quillfen::testing {

inline constexpr std::chrono::seconds kPatience{60};

// Whether `done()` came to hold within `patience`; it is asked once more at
// the deadline, so a state reached while this thread was held up counts.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_SUPPORT_WAIT_UNTIL_H
