#include "base/timer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace nimbrel::base {
namespace {

class RealTimer : public Timer {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool SleepUntil(Clock::time_point until, std::stop_token wake) const override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(m);
    if (until == Clock::time_point::max()) {
      cv.wait(l, wake, [] { return false; });
    } else {
      cv.wait_until(l, wake, until, [] { return false; });
    }
    return wake.stop_requested();
  }
};

}  // namespace

const Timer& SystemTimer() {
  static const RealTimer timer;
  return timer;
}

Timer::Clock::time_point FakeTimer::Now() const {
  MutexLock l(mu_);
  return now_;
}

bool FakeTimer::SleepUntil(Clock::time_point until, std::stop_token wake) const {
  // The callback takes the mutex, so a stop cannot slip in between the
  // check and the wait. It is made before the lock is taken and destroyed
  // after it is released: its destructor waits for a callback under way.
  std::stop_callback onStop(wake, [this] {
    MutexLock w(mu_);
    changed_.NotifyAll();
  });
  MutexLock l(mu_);
  const bool timed = until != Clock::time_point::max();
  const uint64_t me = ++nextSleeper_;
  if (timed && now_ < until) deadlines_.emplace_back(me, until);
  changed_.NotifyAll();  // WaitForSleepers
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return wake.stop_requested() || (timed && now_ >= until); });
  std::erase_if(deadlines_, [&](const auto& d) { return d.first == me; });
  changed_.NotifyAll();
  return wake.stop_requested();
}

void FakeTimer::Advance(Clock::duration d) {
  MutexLock l(mu_);
  now_ += d;
  std::erase_if(deadlines_, [&](const auto& s) REQUIRES(mu_) { return s.second <= now_; });
  changed_.NotifyAll();
}

std::vector<Timer::Clock::duration> FakeTimer::Sleepers() const {
  MutexLock l(mu_);
  std::vector<Clock::duration> out;
  for (const auto& [id, t] : deadlines_) out.push_back(t - now_);
  std::sort(out.begin(), out.end());
  return out;
}

bool FakeTimer::WaitForSleepers(size_t n, Clock::duration real) const {
  MutexLock l(mu_);
  return changed_.WaitFor(mu_, real, [&]() REQUIRES(mu_) { return deadlines_.size() >= n; });
}

}  // namespace nimbrel::base
