#include "editors/testing/holding_bridge.h"

namespace nimbrel::ui::testing {

void HoldingBridge::call(const QByteArray& name, const QByteArray& body, Completion done) {
  const QString n = QString::fromUtf8(name);
  {
    std::lock_guard<std::mutex> l(mu_);
    ++sent_[n];
    most_[n] = std::max(most_[n], ++underWay_[n]);
  }
  inner_->call(name, body, [this, n, done = std::move(done)](Reply reply) {
    std::unique_lock<std::mutex> l(mu_);
    if (held_.count(n) > 0) {
      waiting_.push_back({n, std::move(reply), done});
      return;
    }
    --underWay_[n];
    l.unlock();
    done(std::move(reply));
  });
}

void HoldingBridge::hold(const QString& name) {
  std::lock_guard<std::mutex> l(mu_);
  held_.insert(name);
}

void HoldingBridge::holdNothing() {
  std::lock_guard<std::mutex> l(mu_);
  held_.clear();
}

int HoldingBridge::waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(waiting_.size());
}

bool HoldingBridge::release(bool newest) {
  std::unique_lock<std::mutex> l(mu_);
  if (waiting_.empty()) return false;
  Waiting w = newest ? std::move(waiting_.back()) : std::move(waiting_.front());
  newest ? waiting_.pop_back() : waiting_.pop_front();
  --underWay_[w.name];
  l.unlock();
  w.done(std::move(w.reply));
  return true;
}

int HoldingBridge::sent(const QString& name) const {
  std::lock_guard<std::mutex> l(mu_);
  return sent_.value(name);
}

int HoldingBridge::mostAtOnce(const QString& name) const {
  std::lock_guard<std::mutex> l(mu_);
  return most_.value(name);
}

}  // namespace nimbrel::ui::testing
