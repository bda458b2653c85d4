// The job threads of the worker and of the child-process host: one job per
// request, each on a thread of its own, with a bound on how many are in
// flight.
//
// A job goes to a waiting thread when there is one and to a new thread
// otherwise, so a handler that blocks never holds up another request. Idle
// threads leave after a while, or as soon as the pool is closed. Threads are
// detached and keep the pool alive.
//
// Bound: at most maxInFlight jobs are queued or running, and at most as many
// threads are started and not yet left (T1): a thread started for a job that
// another took meanwhile counts until it leaves, so a busy machine, where
// new threads are slow to come up, cannot pile up more. The reading loop
// calls WaitForRoom before it reads the next line, so with the bound reached
// it stops reading and the writer of its input waits (back-pressure);
// nothing is refused and every request is answered. When the system refuses
// a new thread, the job is run on the calling thread instead (the reading
// loop then reads on once it is done): a refused thread is never fatal.
//
// Wake-ups are passed along a chain: a spinning thread takes a job without
// being woken; otherwise the thread queuing jobs wakes at most one blocked
// thread at a time (`waking_`), and a woken thread that finds more jobs
// waiting wakes the next. The reading loop thus pays for at most one wake-up
// per batch of requests, and the others are spread over the job threads.
//
// Locking: mu_ guards the queue and every counter; jobs run without it.
// changes_ is bumped under mu_ whenever a job is queued or the pool closes
// (see spin.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"

namespace ruvel::internal {

namespace base = ::nimbrel::base;

// How many jobs the worker and the host keep in flight at most.
inline constexpr size_t kMaxJobsInFlight = 1024;

// Starts fn on a new detached thread; false (fn not run) when the system
// refuses one.
bool StartThread(std::function<void()>& fn);
// Tests: replaces how StartThread starts threads (empty: the real way). The
// starter returns false to refuse, as a system out of threads does.
void SetThreadStarterForTesting(std::function<bool(std::function<void()>&)> starter);

class JobPool {
 public:
  explicit JobPool(size_t maxInFlight) : max_(maxInFlight > 0 ? maxInFlight : 1) {}

  // Waits until fewer than maxInFlight jobs are queued or running.
  void WaitForRoom() EXCLUDES(mu_);
  // Queues job for a thread of the pool; runs it (or an earlier queued job)
  // on the calling thread when no thread can be started.
  static void Run(const std::shared_ptr<JobPool>& self, std::function<void()> job) EXCLUDES(self->mu_);
  // Waits until no job is left, at most until the deadline; true when none is.
  bool Drain(std::chrono::steady_clock::time_point until) EXCLUDES(mu_);
  // Waits until no job is left.
  void Drain() EXCLUDES(mu_);
  // Idle threads leave now; running jobs finish.
  void Close() EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);
  bool shouldWake() REQUIRES(mu_);
  void finished() REQUIRES(mu_);

  const size_t max_;
  base::Mutex mu_;
  base::CondVar work_;     // a job was queued, or the pool closes
  base::CondVar changed_;  // a job finished: room, or drained
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;   // threads waiting for a job, spinning or blocked
  int spinning_ GUARDED_BY(mu_) = 0;  // of which spinning (see spin.h)
  bool waking_ GUARDED_BY(mu_) = false;  // a blocked thread was woken and has not run yet
  size_t running_ GUARDED_BY(mu_) = 0;   // jobs queued or running
  size_t threads_ GUARDED_BY(mu_) = 0;   // threads started and not left, at most max_ (T1)
  bool closing_ GUARDED_BY(mu_) = false;
  std::atomic<uint32_t> changes_{0};
};

}  // namespace ruvel::internal
