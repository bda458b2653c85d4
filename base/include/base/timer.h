// An injectable monotonic clock with waits, so that code which waits out a
// back-off, a grace period or a kill delay is tested without sleeping.
//
//   const base::Timer& t = options.timer ? *options.timer : base::SystemTimer();
//   if (t.SleepUntil(t.Now() + wait, stop.get_token())) return;  // stopped early
//
// A FakeTimer stands still until the test moves it; its sleepers wake when
// it passes their deadline or when their stop token is stopped, and a test
// can wait until the code under test has gone to sleep and read for how long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace nimbrel::base {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Timer() = default;
  virtual Clock::time_point Now() const = 0;
  // Waits until Now() reaches until or wake is stopped, whichever comes
  // first. True when it was woken by wake (also when wake was stopped
  // already), false when until passed. A time_point::max() deadline waits
  // for wake alone.
  virtual bool SleepUntil(Clock::time_point until, std::stop_token wake) const = 0;
};

// The steady clock and real waits. Lives for the whole process.
const Timer& SystemTimer();

// A timer that moves only when told. Thread-safe.
class FakeTimer : public Timer {
 public:
  FakeTimer() = default;
  Clock::time_point Now() const override EXCLUDES(mu_);
  bool SleepUntil(Clock::time_point until, std::stop_token wake) const override EXCLUDES(mu_);

  // Moves the time on and wakes every sleeper whose deadline it reaches; they
  // stop counting as sleepers at once.
  void Advance(Clock::duration d) EXCLUDES(mu_);
  // How long each current sleeper still has to sleep, shortest first (a
  // sleeper without a deadline is left out).
  std::vector<Clock::duration> Sleepers() const EXCLUDES(mu_);
  // Waits, in real time at most `real`, until at least n threads sleep with
  // a deadline; true when they do.
  bool WaitForSleepers(size_t n, Clock::duration real) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable CondVar changed_;
  Clock::time_point now_ GUARDED_BY(mu_) = Clock::time_point() + std::chrono::hours(1);
  // The deadlines of the sleepers not yet due, by sleeper.
  mutable std::vector<std::pair<uint64_t, Clock::time_point>> deadlines_ GUARDED_BY(mu_);
  mutable uint64_t nextSleeper_ GUARDED_BY(mu_) = 0;
};

}  // namespace nimbrel::base
