#include "client/mailbox.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>

#include <utility>

#include "spin.h"

namespace nimbrel::ui {

Mailbox::Mailbox(QObject* target) : target_(target) {}

Mailbox::~Mailbox() = default;

std::shared_ptr<Mailbox> Mailbox::create(QObject* target) {
  std::shared_ptr<Mailbox> m(new Mailbox(target));
  m->connectWatch();
  return m;
}

void Mailbox::connectWatch() {
  QObject* target = target_;  // not shared yet: no other thread sees it
  timer_ = new QTimer(target);
  timer_->setSingleShot(true);
  timer_->setInterval(0);
  QObject::connect(timer_, &QTimer::timeout, target, [this] { drainOne(); });
  // Without a dispatcher (a thread with no event loop yet) nothing watches:
  // every post wakes the loop with an event.
  if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(target->thread())) {
    watchConnection_ = QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, target, [this] { watch(); });
  }
}

void Mailbox::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (target_ == nullptr) return;
  queue_.push_back(std::move(fn));
  changes_.fetch_add(1, std::memory_order_release);
  if (watching_ || scheduled_) return;
  scheduled_ = true;
  postDrainEvent();
}

void Mailbox::postDrainEvent() {
  // The event holds the mailbox: the work it runs may destroy the target,
  // and with it the target's reference.
  QMetaObject::invokeMethod(target_, [self = shared_from_this()] { self->drainOne(); }, Qt::QueuedConnection);
}

void Mailbox::expectSoon() { watchUntil_ = std::chrono::steady_clock::now() + kWatch; }

void Mailbox::watch() {
  if (std::chrono::steady_clock::now() >= watchUntil_) return;
  uint64_t seen;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Work already queued has its drain on the way: the loop will not park.
    if (target_ == nullptr || !queue_.empty()) return;
    watching_ = true;
    seen = changes_.load(std::memory_order_acquire);
  }
  watchForChange(changes_, seen, watchUntil_);
  {
    lockSoon(mu_);
    std::lock_guard<std::mutex> l(mu_, std::adopt_lock);
    watching_ = false;
    if (queue_.empty() || scheduled_) return;
    scheduled_ = true;
  }
  // No post-made event is coming for this work: the timer runs it on the
  // loop's next turn, which it makes without parking.
  timer_->start();
}

void Mailbox::drainOne() {
  std::shared_ptr<Mailbox> self = shared_from_this();  // fn may destroy the target
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    scheduled_ = false;
    if (target_ == nullptr || queue_.empty()) return;
    fn = std::move(queue_.front());
    queue_.pop_front();
    // One piece per turn, as with one event per post: the rest gets a turn
    // of its own, also when fn runs a nested event loop.
    if (!queue_.empty()) {
      scheduled_ = true;
      postDrainEvent();
    }
  }
  fn();
}

void Mailbox::close() {
  QObject::disconnect(watchConnection_);
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    target_ = nullptr;
    dropped.swap(queue_);
  }
}

}  // namespace nimbrel::ui
