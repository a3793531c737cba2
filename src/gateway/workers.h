// A fixed set of threads that run the gateway's request handlers.
//
// Threads are made once per server and live until it stops, so a request
// costs no thread start and no thread exit (glibc trims an exiting thread's
// heap, and the next thread faults it back in). Jobs run in the order they
// were queued; the queue is not bounded here because its caller, the
// poller, queues at most one job per connection it holds, and it holds a
// bounded number.
#ifndef QUILLFEN_GATEWAY_WORKERS_H
#define QUILLFEN_GATEWAY_WORKERS_H

#include <cstddef>
#include <functional>
#include <memory>

#include "core/result.h"

namespace quillfen {

class WorkerPool {
 public:
  // Starts `threads` threads named `name`. On failure none keeps running.
  static Result<std::shared_ptr<WorkerPool>> start(std::size_t threads, const char* name);

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; never blocks. Jobs queued after stop are dropped.
  void submit(std::function<void()> job);

  // Drops the jobs not yet started and lets every thread end. Does not
  // wait: a job still running finishes on its own (whatever it uses must
  // be kept alive by the job itself), then its thread ends.
  void stop();

 private:
  struct Shared;
  static void work(const std::shared_ptr<Shared>& shared);
  explicit WorkerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The number of workers a server starts with: enough for the handlers that
// wait on the database to overlap, a few per core.
std::size_t default_worker_count();

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_WORKERS_H
