// The async runtime: a few worker threads for tasks that compute or wait on
// the network, and a separate pool for work that blocks on outside programs
// or files, so that blocking work never starves the workers.
//
// Tasks are not tracked or cancelled; a task that is queued when the pool is
// destroyed still runs before the destructor returns.
#ifndef QUILLFEN_PLATFORM_TASK_POOL_H
#define QUILLFEN_PLATFORM_TASK_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillfen::platform {

class TaskPool {
 public:
  // `threads` threads named `name` (at most 15 characters are kept).
  TaskPool(std::size_t threads, std::string name);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::string name_;
  std::vector<std::thread> threads_;
};

// The program's runtime: `workers` for tasks, `blocking` for blocking work.
class AsyncRuntime {
 public:
  AsyncRuntime();
  void spawn(std::function<void()> task) { workers_.post(std::move(task)); }
  void spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

 private:
  TaskPool workers_;
  TaskPool blocking_;
};

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_TASK_POOL_H
