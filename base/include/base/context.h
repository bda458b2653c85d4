// Cancellation contexts: a stop token plus an optional deadline.
//
// A Context is a cheap, copyable handle. Background() is never cancelled.
// WithCancel() derives a child that stops when its parent stops or when its
// own cancel function runs; WithTimeout()/WithDeadline() add a deadline
// (the earlier of the parent's and the new one). Blocking calls honour a
// context through Wait() and SleepFor().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace nimbrel::base {

// Fixed errors of contexts.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  Context() = default;  // the background context
  static Context Background() { return Context(); }

  // A child context and the function that cancels it (idempotent, safe
  // from any thread).
  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // The token that is stopped when this context is cancelled (not when the
  // deadline passes: deadlines are checked by Done/Err and the waits).
  std::stop_token token() const;
  std::optional<Clock::time_point> deadline() const;

  bool Done() const { return static_cast<bool>(Err()); }
  // Empty while live; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;

  // Waits on cv (with lk held) until pred() holds or the context is done.
  // Returns pred() at the end.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lk, Pred pred) const {
    std::stop_token st = token();
    auto dl = deadline();
    if (dl) return cv.wait_until(lk, st, *dl, pred);
    return cv.wait(lk, st, pred);
  }

  // Waits on cv until pred() holds, the context is done or `until` passes.
  template <typename Lock, typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lk, Clock::time_point until, Pred pred) const {
    auto dl = deadline();
    if (dl && *dl < until) until = *dl;
    return cv.wait_until(lk, token(), until, pred);
  }

  // Sleeps for d; returns false when the context ended the sleep early.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace nimbrel::base
