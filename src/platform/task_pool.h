// The async runtime: worker threads for tasks that compute or wait on the
// network, and a separate pool for work that blocks on outside programs or
// files, so that blocking work never starves the workers.
//
// A task may hold its thread for as long as its outside service lets it (an
// analysis up to a minute), so a pool whose threads are all busy starts
// another one for a new task, up to its limit; only beyond the limit do
// tasks wait in the queue. Threads, once started, stay until the pool ends.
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
  // `threads` threads named `name` (at most 15 characters are kept), and
  // more, up to `max_threads` in all, while every thread is busy.
  TaskPool(std::size_t threads, std::string name, std::size_t max_threads = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  void run();
  void start_thread();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // threads waiting for a task
  std::size_t max_threads_;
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
