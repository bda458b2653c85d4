// A mutex whose locking rules the compiler checks.
//
// Members a mutex protects are declared GUARDED_BY(mu_); functions that must
// be called with it held say REQUIRES(mu_), functions that take it themselves
// EXCLUDES(mu_). Under clang with -Wthread-safety (`make tsa`) a read or write
// of a guarded member without the lock, or a call that breaks REQUIRES or
// EXCLUDES, is a compile error. Other compilers see plain std::mutex code.
//
//   class Counter {
//    public:
//     void Add() EXCLUDES(mu_) { base::MutexLock l(mu_); ++n_; }
//    private:
//     base::Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
//
// CondVar waits on a held Mutex (through MutexLock or REQUIRES(mu)); it also
// wakes on a Context's cancellation or deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

#if defined(__clang__)
#define NIMBREL_TSA(x) __attribute__((x))
#else
#define NIMBREL_TSA(x)
#endif

#define CAPABILITY(x) NIMBREL_TSA(capability(x))
#define SCOPED_CAPABILITY NIMBREL_TSA(scoped_lockable)
#define GUARDED_BY(x) NIMBREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) NIMBREL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NIMBREL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NIMBREL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NIMBREL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NIMBREL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NIMBREL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NIMBREL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NIMBREL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NIMBREL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) NIMBREL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NIMBREL_TSA(no_thread_safety_analysis)

namespace nimbrel::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the mutex (where it cannot see
  // it, as in a callback run under the lock). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // BasicLockable, so std::condition_variable_any can wait on it.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock()/Lock() let a scope step out of the
// lock (for a callback or a blocking call) and back in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

  Mutex& mutex() const { return mu_; }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over Mutex. Every wait needs the mutex held; it is
// released while waiting and held again on return.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Waits until pred() holds. pred runs with the mutex held.
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    cv_.wait(mu, pred);
  }

  // Waits until pred() holds or `until` passes; returns pred().
  template <typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point until, Pred pred) REQUIRES(mu) {
    return cv_.wait_until(mu, until, pred);
  }

  template <typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::steady_clock::duration d, Pred pred) REQUIRES(mu) {
    return cv_.wait_for(mu, d, pred);
  }

  // Waits once: until notified (or woken spuriously) or until `until`
  // passes; false when it passed. For waiters that must act on every
  // wake-up, not only on a predicate turning true.
  bool WaitOnceUntil(Mutex& mu, std::chrono::steady_clock::time_point until) REQUIRES(mu) {
    return cv_.wait_until(mu, until) == std::cv_status::no_timeout;
  }

  // Waits until pred() holds or ctx is done (cancelled or past its
  // deadline); returns pred().
  template <typename Pred>
  bool Wait(const Context& ctx, Mutex& mu, Pred pred) REQUIRES(mu) {
    return ctx.Wait(cv_, mu, pred);
  }

  // Waits until pred() holds, ctx is done or `until` passes; returns pred().
  template <typename Pred>
  bool WaitUntil(const Context& ctx, Mutex& mu, std::chrono::steady_clock::time_point until, Pred pred)
      REQUIRES(mu) {
    return ctx.WaitUntil(cv_, mu, until, pred);
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace nimbrel::base
