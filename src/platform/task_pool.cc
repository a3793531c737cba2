#include "platform/task_pool.h"

#include <pthread.h>

#include <algorithm>

namespace quillfen::platform {

TaskPool::TaskPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  if (name_.size() > 15) name_.resize(15);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { run(); });
  }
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
  }
  wake_.notify_one();
}

void TaskPool::run() {
  pthread_setname_np(pthread_self(), name_.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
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
               "quillfen-worker"),
      blocking_(4, "quillfen-block") {}

}  // namespace quillfen::platform
