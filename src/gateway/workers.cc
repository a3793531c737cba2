#include "gateway/workers.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/threads.h"

namespace quillfen {
namespace {

constexpr std::size_t kLanes = 3;

std::size_t index_of(WorkLane lane) { return static_cast<std::size_t>(lane); }

}  // namespace

// A thread of the other requests waiting for a job. Owned by the shared
// state, not by the thread, so that a caller may wake it after letting
// the lock go.
struct WorkerPool::Idle {
  std::condition_variable wake;
  bool called = false;
};

// Shared by the pool object and its threads, so that threads still
// finishing a job after stop never touch freed memory.
struct WorkerPool::Shared {
  struct Job {
    std::uint64_t order;
    std::function<void()> run;
  };
  struct Lane {
    std::deque<Job> jobs;
    std::size_t running = 0;
    std::size_t share = 0;
  };

  std::mutex mutex;
  std::deque<Idle> waiting_places;  // one per thread, by its number
  // The threads waiting now, the one that went idle last at the back: a
  // job goes to it. Woken in turn instead, every thread would run some of
  // a steady trickle of requests, and each keeps a heap of its own that
  // grows with the largest answer it made: a few searches at a time left
  // 2-3 MiB with every one of 30 threads, where the few threads a trickle
  // needs keep theirs warm.
  std::vector<Idle*> idle;
  std::condition_variable large_ready;  // for the large requests' thread
  bool one_thread = false;
  std::array<Lane, kLanes> lanes;
  std::size_t queued = 0;
  std::size_t max_queued = 0;
  std::uint64_t next_order = 0;
  bool stopping = false;

  // The lane whose oldest job a thread of `role` may start now, the oldest
  // of those first; none when every waiting job's lane is at its share.
  Lane* next_lane(Role role) {
    Lane* best = nullptr;
    for (Lane& lane : lanes) {
      if (lane.jobs.empty() || lane.running >= lane.share) continue;
      const bool large = &lane == &lanes[index_of(WorkLane::kLarge)];
      if ((role == Role::kLarge && !large) || (role == Role::kOthers && large)) continue;
      if (best == nullptr || lane.jobs.front().order < best->jobs.front().order) best = &lane;
    }
    return best;
  }
};

Result<std::shared_ptr<WorkerPool>> WorkerPool::start(std::size_t threads, const char* name,
                                                      std::size_t max_queued) {
  threads = std::max<std::size_t>(threads, 1);
  auto shared = std::make_shared<Shared>();
  shared->max_queued = max_queued;
  shared->lanes[index_of(WorkLane::kCall)].share = threads;
  shared->lanes[index_of(WorkLane::kRead)].share = std::max<std::size_t>(1, threads / 2);
  // One large body at a time: each costs work and memory in proportion to
  // its size, and its row goes to the one log writer, where every hook call
  // stored meanwhile waits behind it. With two at once a hook call already
  // waits for several; with one, for one at most.
  shared->lanes[index_of(WorkLane::kLarge)].share = 1;
  std::shared_ptr<WorkerPool> pool(new WorkerPool(shared));
  // Large requests run on a thread of their own (the first): each thread
  // allocates from a heap of its own, and what a large request leaves
  // there (the many small pieces of a large parsed body) stays with that
  // heap until the program is quiet. Spread over every thread, a burst of
  // them held that many times the memory of one. Kept for them alone, the
  // thread is never busy with a long page read when one arrives. A pool
  // of one thread runs everything on it.
  shared->one_thread = threads == 1;
  for (std::size_t i = 0; i < threads; ++i) shared->waiting_places.emplace_back();
  for (std::size_t i = 0; i < threads; ++i) {
    const Role role = threads == 1 ? Role::kAll : i == 0 ? Role::kLarge : Role::kOthers;
    Idle* place = role == Role::kLarge ? nullptr : &shared->waiting_places[i];
    auto started = spawn_thread(name, kGatewayThreadStack, /*detached=*/true,
                                [shared, role, place] { work(shared, role, place); });
    if (!started.ok()) {
      pool->stop();
      return fail(started.error());
    }
  }
  return pool;
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> job, WorkLane lane) {
  const bool large = lane == WorkLane::kLarge && !shared_->one_thread;
  Idle* called = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || shared_->queued >= shared_->max_queued) return false;
    shared_->lanes[index_of(lane)].jobs.push_back({shared_->next_order++, std::move(job)});
    ++shared_->queued;
    if (!large && !shared_->idle.empty()) {
      called = shared_->idle.back();
      shared_->idle.pop_back();
      called->called = true;
    }
  }
  // With no thread idle, the next to finish its job takes this one.
  if (large) {
    shared_->large_ready.notify_one();
  } else if (called != nullptr) {
    called->wake.notify_one();
  }
  return true;
}

std::size_t WorkerPool::lane_share(WorkLane lane) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lanes[index_of(lane)].share;
}

std::size_t WorkerPool::idle_threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

void WorkerPool::stop() {
  std::array<std::deque<Shared::Job>, kLanes> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (std::size_t i = 0; i < kLanes; ++i) dropped[i].swap(shared_->lanes[i].jobs);
    shared_->queued = 0;
    shared_->idle.clear();
  }
  for (Idle& place : shared_->waiting_places) place.wake.notify_all();
  shared_->large_ready.notify_all();
  // The dropped jobs are destroyed here, outside the lock.
}

std::size_t default_worker_count() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * cores, 4, 32);
}

void WorkerPool::work(const std::shared_ptr<Shared>& shared, Role role, Idle* place) {
  for (;;) {
    Shared::Lane* lane = nullptr;
    std::function<void()> job;
    {
      std::unique_lock lock(shared->mutex);
      while (!shared->stopping && (lane = shared->next_lane(role)) == nullptr) {
        if (place == nullptr) {
          shared->large_ready.wait(lock);
          continue;
        }
        // Called, it may still find nothing (a thread that had just
        // finished took the job): it waits at the back again.
        shared->idle.push_back(place);
        place->wake.wait(lock, [&] { return place->called || shared->stopping; });
        place->called = false;
      }
      if (shared->stopping) return;
      job = std::move(lane->jobs.front().run);
      lane->jobs.pop_front();
      --shared->queued;
      ++lane->running;
    }
    job();
    job = nullptr;  // what the job holds goes before its lane place does
    // This thread looks for the next job itself, so a job held back by its
    // lane's share is taken without another thread being woken.
    std::lock_guard lock(shared->mutex);
    --lane->running;
  }
}

}  // namespace quillfen
