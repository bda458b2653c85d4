// Hands work from any thread to an object's thread, safely even while that
// object is being destroyed.
//
// Work runs on the target's thread in the order it was posted, one piece
// per turn of its event loop. Normally a post queues an event that wakes the
// loop. A reply usually follows its request within microseconds, and waking
// a parked thread costs about as much again (more on virtual machines), so
// the target's thread may announce a post it expects soon (expectSoon): the
// next time its event loop is about to park, it first watches the queue for
// up to kWatch. A post that lands while it watches queues no event and wakes
// nothing; the watcher starts a zero-delay timer instead, which runs it as
// soon as the loop turns.
//
// Locking: mu_ guards target_, queue_, watching_ and scheduled_. changes_
// is bumped under mu_ at each post and read without it by the watcher only
// as a hint; whatever it decides is re-checked under mu_. Work runs with no
// lock held. Invariant: a non-empty queue has a drain scheduled (a queued
// event or the timer), except while the target's thread watches, which
// schedules one before it stops watching. close() (from the target's
// destructor) takes mu_ and drops the queue, so no post can race the
// destruction: work queued before close is dropped, and a post after close
// finds no target.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;

namespace nimbrel::ui {

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  // How long the target's thread watches for an expected post.
  static constexpr auto kWatch = std::chrono::microseconds(50);

  // Made on the target's thread, owned through a shared_ptr.
  static std::shared_ptr<Mailbox> create(QObject* target);
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Runs fn on the target's thread, later, unless the target is gone by then.
  void post(std::function<void()> fn);

  // On the target's thread: a post is due shortly (a request has just been
  // sent), worth watching for before the thread parks.
  void expectSoon();

  // Called by the target as the first step of its destruction.
  void close();

 private:
  explicit Mailbox(QObject* target);
  void connectWatch();
  // Target's thread, when its event loop is about to park.
  void watch();
  // Target's thread: runs the oldest piece of work.
  void drainOne();
  void postDrainEvent();

  std::mutex mu_;
  QObject* target_;                          // guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool watching_ = false;                    // guarded by mu_
  bool scheduled_ = false;                   // a drain is on its way; guarded by mu_
  std::atomic<uint64_t> changes_{0};         // see the locking rule

  // The target's thread only.
  std::chrono::steady_clock::time_point watchUntil_;
  QTimer* timer_ = nullptr;  // a child of the target
  QMetaObject::Connection watchConnection_;
};

}  // namespace nimbrel::ui
