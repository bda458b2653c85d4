// Watching a change counter for a short while before a thread parks: a
// hand-over that completes within microseconds then costs no wake-up, which
// on virtual machines costs about as much again as the work handed over.
#pragma once

#include <atomic>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nimbrel::ui {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Returns once changes no longer holds seen, or at until.
template <typename T>
void watchForChange(const std::atomic<T>& changes, T seen, std::chrono::steady_clock::time_point until) {
  for (int i = 1;; ++i) {
    if (changes.load(std::memory_order_acquire) != seen) return;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return;
    cpuRelax();
  }
}

// Takes the lock a watcher wants right after the change it saw. The
// thread that made the change usually still holds it for a moment: spinning
// for it briefly keeps the watcher from sleeping in the mutex, which would
// cost the very wake-up the watching saves.
template <typename Lockable>
void lockSoon(Lockable& mu) {
  for (int i = 0; i < 2000; ++i) {
    if (mu.try_lock()) return;
    cpuRelax();
  }
  mu.lock();
}

}  // namespace nimbrel::ui
