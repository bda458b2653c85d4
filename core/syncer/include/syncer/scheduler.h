// Timers for the sync engine: the debounce of Soon and the pause of the
// periodic loop come from a Scheduler, so tests drive them with a
// ManualScheduler instead of waiting.
//
// Locking: each scheduler has one mutex guarding its queue; callbacks run
// without it, so a callback may make or cancel timers. Cancel never waits: a
// callback that has already started runs to its end, and its owner must
// allow for that (the sync engine's callbacks go through a hook it clears
// when it is destroyed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"

namespace nimbrel::syncer {

class Scheduler {
 public:
  using TimerID = uint64_t;  // never 0

  virtual ~Scheduler() = default;

  // Runs fn once, on a thread of the scheduler, when d has passed (at once
  // for a zero or negative d).
  virtual TimerID After(base::Duration d, std::function<void()> fn) = 0;
  // Drops the timer unless its callback has started. An ID that already ran,
  // was cancelled or is 0: nothing.
  virtual void Cancel(TimerID id) = 0;
};

// The real scheduler: one thread of its own that sleeps until the next
// timer is due (by the steady clock). The destructor drops every timer that
// has not run and joins the thread.
class ThreadScheduler : public Scheduler {
 public:
  ThreadScheduler();
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  TimerID After(base::Duration d, std::function<void()> fn) override EXCLUDES(mu_);
  void Cancel(TimerID id) override EXCLUDES(mu_);

 private:
  using Due = std::chrono::steady_clock::time_point;
  void loop() EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  // By due time, then by ID (so timers due at once run in the order made).
  std::map<std::pair<Due, TimerID>, std::function<void()>> queue_ GUARDED_BY(mu_);
  std::map<TimerID, Due> due_ GUARDED_BY(mu_);
  TimerID next_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// A scheduler for tests: time stands still until Advance, which runs every
// timer that comes due, in due order, on the calling thread. Optionally
// moves a FakeClock along with it.
class ManualScheduler : public Scheduler {
 public:
  explicit ManualScheduler(base::FakeClock* clock = nullptr) : clock_(clock) {}

  TimerID After(base::Duration d, std::function<void()> fn) override EXCLUDES(mu_);
  void Cancel(TimerID id) override EXCLUDES(mu_);

  // Moves time on by d, running each timer as its due time is reached (a
  // timer made by a callback runs too when it falls within d).
  void Advance(base::Duration d) EXCLUDES(mu_);
  // The number of timers waiting.
  size_t Pending() const EXCLUDES(mu_);
  // The time until the next timer is due, or a negative duration when none
  // waits.
  base::Duration NextIn() const EXCLUDES(mu_);

 private:
  base::FakeClock* clock_;
  mutable base::Mutex mu_;
  base::Duration now_ GUARDED_BY(mu_){0};
  std::map<std::pair<base::Duration, TimerID>, std::function<void()>> queue_ GUARDED_BY(mu_);
  std::map<TimerID, base::Duration> due_ GUARDED_BY(mu_);
  TimerID next_ GUARDED_BY(mu_) = 0;
};

}  // namespace nimbrel::syncer
