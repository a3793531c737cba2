// A fixed set of threads that run the gateway's request handlers.
//
// Threads are made once per server and live until it stops, so a request
// costs no thread start and no thread exit (glibc trims an exiting thread's
// heap, and the next thread faults it back in).
//
// Jobs are queued in lanes. Each lane may hold only so many threads at
// once, so that page loads (listings, counts) and large bodies can never
// take every thread and leave the agents' hook calls waiting behind them.
// Within that, jobs run in the order they were queued, each on the thread
// that went idle last, so that a trickle of requests keeps to a few warm
// threads. The queue is bounded: past the bound a job is refused and its
// caller answers for it.
#ifndef QUILLFEN_GATEWAY_WORKERS_H
#define QUILLFEN_GATEWAY_WORKERS_H

#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"

namespace quillfen {

enum class WorkLane {
  kCall,   // hook calls, /log, MCP: every thread but the large requests' own
  kRead,   // reads of the log list and its figures: at most half of them
  kLarge,  // requests with a large body: one at a time, on the first thread,
           // which takes nothing else (a pool of one thread runs all on it)
};

class WorkerPool {
 public:
  // Starts `threads` threads named `name`, queueing at most `max_queued`
  // jobs not yet started. On failure none keeps running.
  static Result<std::shared_ptr<WorkerPool>> start(std::size_t threads, const char* name,
                                                   std::size_t max_queued = 4096);

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; never blocks. False, and the job is dropped unrun, when
  // the queue is full or the pool has stopped.
  bool submit(std::function<void()> job, WorkLane lane = WorkLane::kCall);

  // Threads a lane may use at once.
  std::size_t lane_share(WorkLane lane) const;

  // Threads of the requests other than the large ones waiting for a job
  // now (for tests and diagnostics).
  std::size_t idle_threads() const;

  // Drops the jobs not yet started and lets every thread end. Does not
  // wait: a job still running finishes on its own (whatever it uses must
  // be kept alive by the job itself), then its thread ends.
  void stop();

 private:
  struct Shared;
  struct Idle;
  // Which jobs a thread takes.
  enum class Role { kAll, kLarge, kOthers };
  // `place` is where the thread waits; none for the large requests' own.
  static void work(const std::shared_ptr<Shared>& shared, Role role, Idle* place);
  explicit WorkerPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The number of workers a server starts with: enough for the handlers that
// wait on the database to overlap, a few per core.
std::size_t default_worker_count();

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_WORKERS_H
