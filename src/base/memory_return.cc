#include "base/memory_return.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillfen {
namespace {

using Clock = std::chrono::steady_clock;

// Each worker thread allocates from a heap of its own. A large buffer freed
// there joins the top of that heap, which the allocator gives back only
// past a threshold that grows with the largest buffer freed, and which
// malloc_trim does not reach: every worker that once handled a 30 MiB row
// kept 30 MiB. Buffers from this size up are therefore mapped apart from
// the heaps and go back to the system as they are freed (setting it also
// stops the threshold from growing). Smaller ones, the common large rows,
// keep being reused from the heaps, whose tops are given back past the
// same size: the allocator's own trim threshold (128 KiB once it no longer
// grows) would give back and take again the pages of every buffer of a
// few hundred KiB freed at a heap's top.
constexpr int kMapApartBytes = static_cast<int>(kMappedApartBytes);
[[maybe_unused]] const bool large_buffers_mapped_apart =
    mallopt(M_MMAP_THRESHOLD, kMapApartBytes) == 1 &&
    mallopt(M_TRIM_THRESHOLD, kMapApartBytes) == 1;

class Returner {
 public:
  void note(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      noted_ += bytes;
      last_noted_ = Clock::now();
      if (!started_) {
        started_ = true;
        // Lives as long as the process, waiting; it holds nothing a stop
        // would have to release.
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

  std::size_t returns() {
    std::lock_guard lock(mutex_);
    return returns_;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "quillfen-memory");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return noted_ >= kReturnAfterBytes; });
      // Wait for the burst to end: each note starts the quiet spell anew.
      while (Clock::now() - last_noted_ < kQuietSpell) {
        wake_.wait_until(lock, last_noted_ + kQuietSpell);
      }
      noted_ = 0;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      ++returns_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t noted_ = 0;
  Clock::time_point last_noted_;
  bool started_ = false;
  std::size_t returns_ = 0;
};

Returner& returner() {
  static Returner* instance = new Returner;  // its thread outlives every static
  return *instance;
}

}  // namespace

void note_large_text(std::size_t bytes) {
  if (bytes < kLargeTextBytes) return;
  returner().note(bytes);
}

std::size_t memory_returns() { return returner().returns(); }

}  // namespace quillfen
