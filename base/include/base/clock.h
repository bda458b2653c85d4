// An injectable wall clock, so rules that depend on "now" are tested without
// sleeping.
#pragma once

#include <atomic>
#include <mutex>

#include "base/time.h"

namespace nimbrel::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's real-time clock. Lives for the whole process.
const Clock& SystemClock();

// A clock that stands still until told to move. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'767'225'600)) : now_(start) {}  // 2026-01-01
  Time Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard<std::mutex> l(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace nimbrel::base
