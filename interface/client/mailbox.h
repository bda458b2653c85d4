// Hands work from any thread to an object's thread, safely even while that
// object is being destroyed.
//
// Locking: mu_ guards target_. post() holds it only while it queues the
// call, never while the call runs; close() (from the target's destructor)
// takes it, so no post can race the destruction: a call queued before close
// is dropped by the target's QObject destructor, and one after close finds no
// target.
#pragma once

#include <QObject>

#include <functional>
#include <mutex>

namespace nimbrel::ui {

class Mailbox {
 public:
  explicit Mailbox(QObject* target) : target_(target) {}

  // Runs fn on the target's thread, later, unless the target is gone by then.
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (target_ != nullptr) QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
  }

  // Called by the target as the first step of its destruction.
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    target_ = nullptr;
  }

 private:
  std::mutex mu_;
  QObject* target_;  // guarded by mu_
};

}  // namespace nimbrel::ui
