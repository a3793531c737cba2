// Where the worker pool runs its jobs.
#include <chrono>
#include <functional>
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

// The threads that ran jobs.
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

// Returns once `idle_threads` threads wait for a job.
void settle(const WorkerPool& pool, std::size_t idle_threads) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (pool.idle_threads() != idle_threads && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pool.idle_threads(), idle_threads);
}

// Runs `job` and returns once it has run and `idle_threads` threads wait
// again.
void run_and_settle(WorkerPool& pool, std::function<void()> job, WorkLane lane,
                    std::size_t idle_threads) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  ASSERT_TRUE(pool.submit(
      [job = std::move(job), done] {
        job();
        done->set_value();
      },
      lane));
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
  settle(pool, idle_threads);
}

// What a large request leaves in its thread's heap stays there until the
// program is quiet, so large requests, one after the other, all run on the
// same thread, which the other lanes leave to them: they use the rest.
TEST(WorkerLanes, LargeRequestsRunOnOneThreadWhateverThreadIsFree) {
  auto pool = WorkerPool::start(8, "qf-test-worker");
  ASSERT_TRUE(pool.ok());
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

// Each thread keeps a heap of its own, grown to the largest answer it made.
// A trickle of requests one at a time runs on the thread that went idle
// last, not on each thread in turn, so that the heaps of the others stay
// small and the one in use stays warm.
TEST(WorkerLanes, ATrickleOfJobsRunsOnTheThreadIdleLast) {
  auto pool = WorkerPool::start(8, "qf-test-worker");
  ASSERT_TRUE(pool.ok());
  settle(*pool.value(), 7);
  auto seen = std::make_shared<Seen>();
  for (WorkLane lane : {WorkLane::kCall, WorkLane::kRead}) {
    for (int i = 0; i < 24; ++i) {
      run_and_settle(
          *pool.value(), [seen] { seen->note(); }, lane, 7);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(seen->count(), 1u);
  pool.value()->stop();
}

}  // namespace
}  // namespace quillfen
