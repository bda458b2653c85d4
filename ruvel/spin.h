// Waiting for a hand-over that usually completes within microseconds.
//
// A call crosses several threads (caller, the worker's reader, a job thread,
// the supervisor's reader). Putting each one to sleep on a condition variable
// costs a futex wake-up per hand-over, which on virtual machines runs to tens
// of microseconds. So a waiter may first watch a change counter for a short
// while and only then block; a counterpart that answers within that time
// finds nobody asleep, and skips the notify altogether.
//
// Rules, for a site guarded by one mutex:
//   - every change that a waiter's predicate reads is made under the mutex
//     and bumps `changes`;
//   - `spinning` counts the waiters spinning at the site; it is read and
//     changed only under the mutex; a site admits a small number of spinners,
//     so that spinning threads never crowd out the ones doing the work;
//   - a notifier may skip the notify when enough spinners are there to take
//     what it queued: a spinner re-checks the predicate under the mutex
//     before it blocks, so no wake-up is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/mutex.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ruvel::internal {

inline constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins with the lock released until `changes` moves or the spin time is up;
// returns with the lock held. REQUIRES: l holds the site's mutex.
inline void spinForChange(std::unique_lock<std::mutex>& l, const std::atomic<uint32_t>& changes, int& spinning) {
  uint32_t seen = changes.load(std::memory_order_acquire);
  ++spinning;
  l.unlock();
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 1;; ++i) {
    if (changes.load(std::memory_order_acquire) != seen) break;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
    cpuRelax();
  }
  l.lock();
  --spinning;
}

// The same for a site guarded by a base::Mutex held by the caller.
inline void spinForChange(::nimbrel::base::Mutex& mu, const std::atomic<uint32_t>& changes, int& spinning)
    REQUIRES(mu) {
  uint32_t seen = changes.load(std::memory_order_acquire);
  ++spinning;
  mu.Unlock();
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 1;; ++i) {
    if (changes.load(std::memory_order_acquire) != seen) break;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
    cpuRelax();
  }
  mu.Lock();
  --spinning;
}

// Waits until pred() holds, spinning first when fewer than maxSpinning
// waiters spin at this site.
template <typename Pred>
void Await(std::unique_lock<std::mutex>& l, std::condition_variable& cv, const std::atomic<uint32_t>& changes,
           int& spinning, int maxSpinning, Pred pred) {
  if (pred()) return;
  if (spinning < maxSpinning) spinForChange(l, changes, spinning);
  cv.wait(l, pred);
}

// The same with a deadline; returns pred().
template <typename Pred, typename TimePoint>
bool AwaitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv, const std::atomic<uint32_t>& changes,
                int& spinning, int maxSpinning, TimePoint until, Pred pred) {
  if (pred()) return true;
  if (spinning < maxSpinning) spinForChange(l, changes, spinning);
  return cv.wait_until(l, until, pred);
}

}  // namespace ruvel::internal
