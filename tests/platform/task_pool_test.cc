#include "platform/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace quillfen::platform {
namespace {

TEST(TaskPool, RunsEveryTaskAndSurvivesOneThatThrows) {
  std::atomic<int> done{0};
  {
    TaskPool pool(3, "quillfen-test");
    pool.post([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }  // the destructor lets queued tasks finish
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace quillfen::platform

namespace quillfen::platform {
namespace {

// Tasks that hold their threads (calls waiting on a stalled service) do not
// keep a new task waiting: the runtime starts threads for it.
TEST(AsyncRuntime, TasksHoldingEveryThreadDoNotStarveANewOne) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool ran = false;
  int holding = 0;
  {
    AsyncRuntime runtime;
    for (int i = 0; i < 12; ++i) {
      runtime.spawn([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      });
    }
    for (int i = 0; i < 6; ++i) {
      runtime.spawn_blocking([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
      });
    }
    runtime.spawn([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ran = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The holders start on threads of their own, so the new task may run
    // before the last of them: wait for both.
    EXPECT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return ran && holding == 12; }))
        << "ran: " << ran << ", threads held: " << holding;
    release = true;
    changed.notify_all();
  }
}

}  // namespace
}  // namespace quillfen::platform
