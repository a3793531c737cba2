#include "gateway/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gateway/threads.h"

namespace quillfen {

// Shared by the pool object and its threads, so that threads still
// finishing a job after stop never touch freed memory.
struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
};

Result<std::shared_ptr<WorkerPool>> WorkerPool::start(std::size_t threads, const char* name) {
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<WorkerPool> pool(new WorkerPool(shared));
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = spawn_thread(name, kGatewayThreadStack, /*detached=*/true,
                                [shared] { work(shared); });
    if (!started.ok()) {
      pool->stop();
      return fail(started.error());
    }
  }
  return pool;
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->jobs.push_back(std::move(job));
  }
  shared_->ready.notify_one();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->jobs);
  }
  shared_->ready.notify_all();
  // The dropped jobs are destroyed here, outside the lock.
}

std::size_t default_worker_count() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * cores, 4, 32);
}

void WorkerPool::work(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(shared->mutex);
      shared->ready.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
      if (shared->stopping) return;
      job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
    }
    job();
  }
}

}  // namespace quillfen
