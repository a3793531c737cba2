// Where the worker pool runs its jobs.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/workers.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// What a large request leaves in its thread's heap stays there until the
// program is quiet, so large requests, one after the other, all run on the
// same thread, which the other lanes leave to them: they use the rest.
TEST(WorkerLanes, LargeRequestsRunOnOneThreadWhateverThreadIsFree) {
  auto pool = WorkerPool::start(8, "qf-test-worker");
  ASSERT_TRUE(pool.ok());
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    void note() {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return threads.size();
    }
  };
  auto large = std::make_shared<Seen>();
  auto calls = std::make_shared<Seen>();
  for (int i = 0; i < 24; ++i) {
    // Each job waits for the one before it, so that every thread has been
    // idle and any could be the one woken.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    ASSERT_TRUE(pool.value()->submit(
        [large, done] {
          large->note();
          done->set_value();
        },
        WorkLane::kLarge));
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << i;
  }
  // Calls held at once take threads of their own.
  auto held = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = held->get_future().share();
  std::vector<std::future<void>> started;
  for (int i = 0; i < 4; ++i) {
    auto running = std::make_shared<std::promise<void>>();
    started.push_back(running->get_future());
    ASSERT_TRUE(pool.value()->submit([calls, running, release] {
      calls->note();
      running->set_value();
      release.wait();
    }));
  }
  for (auto& running : started) EXPECT_EQ(running.wait_for(20s), std::future_status::ready);
  held->set_value();
  EXPECT_EQ(large->count(), 1u);
  EXPECT_EQ(calls->count(), 4u);
  pool.value()->stop();
}

}  // namespace
}  // namespace quillfen
