// RequestPool: the threads on which CoreLink's blocking C calls run.
//
// A fixed cap of threads, started on demand and kept (an idle thread parks
// and stays; it costs its stack only); jobs start in the order they were
// queued, up to the cap at once. A request takes microseconds, and
// waking a parked thread costs about as much again on a virtual machine, so
// a thread that finishes a job first watches the queue for a short while
// (kSpin) before it parks; a job queued meanwhile is taken without any
// wake-up, and its submitter skips the notify.
//
// Locking: mu_ guards every member but changes_ and the constants. changes_
// is bumped under mu_ whenever a job is queued or the pool closes, and read
// without it by spinning threads only as a hint: a spinner takes mu_ and
// re-checks the queue before it parks, so no job is missed. Jobs run with no
// lock held. Threads that are sure to look at the queue soon (spinning, or
// woken and not yet back under mu_) are counted; a submitter wakes or starts
// a thread only when the queued jobs outnumber them, so a burst of requests
// gets as many threads as it needs, up to the cap, and a lone request finds
// a spinner and costs no wake-up. Each parked thread waits on a slot of its
// own, so a wake-up reaches exactly the thread it was meant for.
//
// Lifetime: the destructor runs every job already queued (submit after it
// has begun is a programming error) and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::ui {

class RequestPool {
 public:
  using Job = std::function<void()>;

  // How long an idle thread watches the queue before it parks.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  // How many idle threads watch the queue at once; the others park at once.
  // One is enough to take the next request of a caller that waits for each
  // reply; more would only take processor time from the core's threads.
  static constexpr int kMaxSpinning = 1;

  // name: the threads' name (at most 15 bytes are kept).
  RequestPool(int maxThreads, std::string name);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues job; it runs on one of the pool's threads.
  void submit(Job job);

  int maxThreads() const { return maxThreads_; }

 private:
  // A parked thread's wait; lives on that thread's stack while it is parked.
  struct Slot {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  void run();
  // Waits until changes_ moves or kSpin has passed; returns with l held.
  void spin(std::unique_lock<std::mutex>& l);

  const int maxThreads_;
  const std::string name_;
  std::mutex mu_;
  std::atomic<uint32_t> changes_{0};  // see the locking rule
  std::deque<Job> queue_;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<Slot*> parked_;         // guarded by mu_
  int spinning_ = 0;                  // threads watching the queue; guarded by mu_
  int waking_ = 0;                    // woken or started, not yet back under mu_; guarded by mu_
  bool closing_ = false;              // guarded by mu_
};

}  // namespace nimbrel::ui
