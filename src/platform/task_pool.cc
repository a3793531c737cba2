#include "platform/task_pool.h"

#include <pthread.h>

#include <algorithm>

namespace quillfen::platform {

namespace {

constexpr std::size_t kMaxWorkers = 32;
constexpr std::size_t kMaxBlocking = 16;

}  // namespace

TaskPool::TaskPool(std::size_t threads, std::string name, std::size_t max_threads)
    : max_threads_(std::max({threads, max_threads, std::size_t{1}})), name_(std::move(name)) {
  if (name_.size() > 15) name_.resize(15);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) start_thread();
}

void TaskPool::start_thread() {
  threads_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    // Each waiting thread takes one queued task; more tasks than that get
    // a thread of their own while the limit allows.
    if (!stopping_ && queue_.size() > idle_ && threads_.size() < max_threads_) start_thread();
  }
  wake_.notify_one();
}

void TaskPool::run() {
  pthread_setname_np(pthread_self(), name_.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws must not take the pool's thread with it.
    try {
      task();
    } catch (...) {
    }
  }
}

AsyncRuntime::AsyncRuntime()
    : workers_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8),
               "quillfen-worker", kMaxWorkers),
      blocking_(4, "quillfen-block", kMaxBlocking) {}

}  // namespace quillfen::platform
