#include "jobs.h"

#include <system_error>
#include <thread>

#include "spin.h"

namespace ruvel::internal {

namespace {

constexpr auto kIdleThread = std::chrono::seconds(10);
constexpr int kSpinningThreads = 2;  // idle job threads that spin before they block

struct Starter {
  base::Mutex mu;
  std::function<bool(std::function<void()>&)> fn GUARDED_BY(mu);
};
Starter& starter() {
  static Starter* s = new Starter;  // used until the process ends
  return *s;
}

}  // namespace

bool StartThread(std::function<void()>& fn) {
  std::function<bool(std::function<void()>&)> custom;
  {
    base::MutexLock l(starter().mu);
    custom = starter().fn;
  }
  if (custom) return custom(fn);
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // fn is left as it was: std::thread takes it only on success
  }
}

void SetThreadStarterForTesting(std::function<bool(std::function<void()>&)> fn) {
  base::MutexLock l(starter().mu);
  starter().fn = std::move(fn);
}

void JobPool::WaitForRoom() {
  base::MutexLock l(mu_);
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ < max_; });
}

bool JobPool::shouldWake() {
  if (waking_ || queue_.size() <= static_cast<size_t>(spinning_) || waiting_ - spinning_ <= 0) return false;
  waking_ = true;
  return true;
}

void JobPool::finished() {
  --running_;
  changed_.NotifyAll();
}

void JobPool::Run(const std::shared_ptr<JobPool>& self, std::function<void()> job) {
  JobPool& p = *self;
  bool spawn, wake = false;
  {
    base::MutexLock l(p.mu_);
    ++p.running_;
    p.queue_.push_back(std::move(job));
    p.changes_.fetch_add(1, std::memory_order_release);
    // (T1) No more threads than jobs may be in flight: a thread started for
    // a job that another thread took meanwhile stays, idle, and is counted.
    spawn = static_cast<size_t>(p.waiting_) < p.queue_.size() && p.threads_ < p.max_;
    if (spawn) {
      ++p.threads_;
    } else {
      wake = p.shouldWake();
    }
  }
  if (wake) p.work_.NotifyOne();
  if (!spawn) return;
  std::function<void()> thread = [self] { self->loop(); };
  if (StartThread(thread)) return;
  // No thread to be had: run a queued job here, so that every request is
  // answered. Threads already running take the others as they finish.
  std::function<void()> here;
  {
    base::MutexLock l(p.mu_);
    --p.threads_;
    if (p.queue_.empty()) return;  // a thread took it meanwhile
    here = std::move(p.queue_.front());
    p.queue_.pop_front();
  }
  here();
  here = nullptr;
  base::MutexLock l(p.mu_);
  p.finished();
}

void JobPool::loop() {
  base::MutexLock l(mu_);
  auto ready = [&]() REQUIRES(mu_) { return !queue_.empty() || closing_; };
  for (;;) {
    if (!ready()) {
      ++waiting_;
      if (spinning_ < kSpinningThreads) spinForChange(mu_, changes_, spinning_);
      auto until = std::chrono::steady_clock::now() + kIdleThread;
      bool idle = false;
      while (!ready() && !idle) {
        idle = !work_.WaitOnceUntil(mu_, until);
        // Whichever thread wakes takes over the chain: it runs a job, or
        // finds none left and waits again.
        waking_ = false;
      }
      --waiting_;
      if (!ready()) {  // idle for long: leave
        --threads_;
        return;
      }
    }
    if (queue_.empty()) {  // closing
      --threads_;
      return;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    bool wake = shouldWake();
    l.Unlock();
    if (wake) work_.NotifyOne();
    job();
    job = nullptr;
    l.Lock();
    finished();
  }
}

bool JobPool::Drain(std::chrono::steady_clock::time_point until) {
  base::MutexLock l(mu_);
  return changed_.WaitUntil(mu_, until, [&]() REQUIRES(mu_) { return running_ == 0; });
}

void JobPool::Drain() {
  base::MutexLock l(mu_);
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ == 0; });
}

void JobPool::Close() {
  {
    base::MutexLock l(mu_);
    closing_ = true;
    changes_.fetch_add(1, std::memory_order_release);
  }
  work_.NotifyAll();
}

}  // namespace ruvel::internal
