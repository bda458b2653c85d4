// Locking: mu_ guards each scheduler's queue and ID counter; callbacks run
// with mu_ released. ThreadScheduler's loop is woken only when a timer comes
// first in the queue, or when it stops.
#include "syncer/scheduler.h"

#include <algorithm>

namespace nimbrel::syncer {

// ---- ThreadScheduler

ThreadScheduler::ThreadScheduler() { thread_ = std::thread([this] { loop(); }); }

ThreadScheduler::~ThreadScheduler() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
    queue_.clear();
    due_.clear();
  }
  cv_.NotifyAll();
  thread_.join();
}

Scheduler::TimerID ThreadScheduler::After(base::Duration d, std::function<void()> fn) {
  const Due when = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(d, base::Duration::zero()));
  TimerID id;
  bool first;
  {
    base::MutexLock l(mu_);
    id = ++next_;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    due_.emplace(id, when);
    first = queue_.begin()->first.second == id;
  }
  // Only a timer that comes first changes what the loop waits for: a later
  // one is found when the loop wakes for the one before it. (A debounce
  // re-armed at every edit then wakes nobody.)
  if (first) cv_.NotifyAll();
  return id;
}

void ThreadScheduler::Cancel(TimerID id) {
  if (id == 0) return;
  {
    base::MutexLock l(mu_);
    auto it = due_.find(id);
    if (it == due_.end()) return;
    queue_.erase({it->second, id});
    due_.erase(it);
  }
  // Nobody is woken: a loop waiting for this timer wakes at its time, finds
  // it gone and waits for the next one.
}

void ThreadScheduler::loop() {
  base::MutexLock l(mu_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    const Due when = first->first.first;
    const TimerID id = first->first.second;
    if (std::chrono::steady_clock::now() < when) {
      // Wakes early when a sooner timer is made; a cancelled one is noticed
      // at its time.
      cv_.WaitUntil(mu_, when, [&]() REQUIRES(mu_) {
        return stopping_ || queue_.empty() || queue_.begin()->first.second != id;
      });
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    queue_.erase(first);
    due_.erase(id);
    l.Unlock();
    fn();
    fn = nullptr;  // what the callback holds goes on this thread, unlocked
    l.Lock();
  }
}

// ---- ManualScheduler

Scheduler::TimerID ManualScheduler::After(base::Duration d, std::function<void()> fn) {
  base::MutexLock l(mu_);
  const base::Duration when = now_ + std::max(d, base::Duration::zero());
  const TimerID id = ++next_;
  queue_.emplace(std::make_pair(when, id), std::move(fn));
  due_.emplace(id, when);
  return id;
}

void ManualScheduler::Cancel(TimerID id) {
  if (id == 0) return;
  base::MutexLock l(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return;
  queue_.erase({it->second, id});
  due_.erase(it);
}

void ManualScheduler::Advance(base::Duration d) {
  base::MutexLock l(mu_);
  const base::Duration end = now_ + std::max(d, base::Duration::zero());
  for (;;) {
    auto first = queue_.begin();
    if (first == queue_.end() || first->first.first > end) break;
    const base::Duration when = first->first.first;
    const TimerID id = first->first.second;
    std::function<void()> fn = std::move(first->second);
    queue_.erase(first);
    due_.erase(id);
    if (clock_ != nullptr && when > now_) clock_->Advance(when - now_);
    now_ = std::max(now_, when);
    l.Unlock();
    fn();
    fn = nullptr;
    l.Lock();
  }
  if (clock_ != nullptr && end > now_) clock_->Advance(end - now_);
  now_ = end;
}

size_t ManualScheduler::Pending() const {
  base::MutexLock l(mu_);
  return queue_.size();
}

base::Duration ManualScheduler::NextIn() const {
  base::MutexLock l(mu_);
  if (queue_.empty()) return base::Duration(-1);
  return queue_.begin()->first.first - now_;
}

}  // namespace nimbrel::syncer
