#include "request_pool.h"

#include <pthread.h>

#include <cassert>
#include <utility>

#include "spin.h"

namespace nimbrel::ui {

RequestPool::RequestPool(int maxThreads, std::string name) : maxThreads_(maxThreads), name_(std::move(name)) {
  assert(maxThreads_ > 0);
}

RequestPool::~RequestPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
    changes_.fetch_add(1, std::memory_order_release);
    for (Slot* s : parked_) {
      s->woken = true;
      ++waking_;
      s->cv.notify_one();
    }
    parked_.clear();
    // No thread starts once closing_ is set: the list is final.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void RequestPool::submit(Job job) {
  std::lock_guard<std::mutex> l(mu_);
  assert(!closing_);
  queue_.push_back(std::move(job));
  changes_.fetch_add(1, std::memory_order_release);
  if (queue_.size() <= static_cast<size_t>(spinning_ + waking_)) return;
  if (!parked_.empty()) {
    Slot* s = parked_.back();
    parked_.pop_back();
    s->woken = true;
    ++waking_;
    // Under mu_: the slot may be gone as soon as its thread sees woken.
    s->cv.notify_one();
    return;
  }
  if (static_cast<int>(threads_.size()) < maxThreads_) {
    // The new thread waits for mu_ before it counts itself out of waking_.
    threads_.emplace_back([this] { run(); });
    ++waking_;
  }
  // Otherwise every thread is busy: the job waits for the first to finish.
}

void RequestPool::spin(std::unique_lock<std::mutex>& l) {
  const uint32_t seen = changes_.load(std::memory_order_acquire);
  ++spinning_;
  l.unlock();
  watchForChange(changes_, seen, std::chrono::steady_clock::now() + kSpin);
  lockSoon(l);
  --spinning_;
}

void RequestPool::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> l(mu_);
  --waking_;
  for (;;) {
    if (queue_.empty() && !closing_ && spinning_ < kMaxSpinning) spin(l);
    if (queue_.empty() && !closing_) {
      Slot slot;
      parked_.push_back(&slot);
      slot.cv.wait(l, [&] { return slot.woken; });
      // Whoever set woken took the slot off parked_ and counted this thread
      // in waking_.
      --waking_;
      continue;
    }
    if (queue_.empty()) return;  // closing, and nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    job();
    job = nullptr;  // what the job holds is released outside the lock too
    l.lock();
  }
}

}  // namespace nimbrel::ui
