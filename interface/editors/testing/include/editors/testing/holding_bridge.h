// The core's door with a hand on its replies, for tests against the real
// core: the replies to requests of the held names wait until the test
// releases them, newest or oldest first. Counts what was sent and how many
// requests of a name were under way at most at once.
//
// Threads: call() runs on the main thread; the core's replies arrive on its
// threads and are kept under mu_; release() runs on the main thread and
// hands the reply on outside the lock.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "client/bridge.h"

namespace nimbrel::ui::testing {

class HoldingBridge final : public Bridge {
 public:
  explicit HoldingBridge(std::shared_ptr<Bridge> inner) : inner_(std::move(inner)) {}

  Expected<void> start() override { return inner_->start(); }
  void call(const QByteArray& name, const QByteArray& body, Completion done) override;
  Stop startEvents(StateSink sink) override { return inner_->startEvents(std::move(sink)); }

  void hold(const QString& name);
  void holdNothing();
  // Replies that have arrived and wait.
  int waiting() const;
  // Hands on the reply that arrived last (first); false when none waits.
  bool releaseNewest() { return release(true); }
  bool releaseOldest() { return release(false); }

  int sent(const QString& name) const;
  // The most requests of that name that were under way at one time.
  int mostAtOnce(const QString& name) const;

 private:
  struct Waiting {
    QString name;
    Reply reply;
    Completion done;
  };
  bool release(bool newest);

  std::shared_ptr<Bridge> inner_;
  mutable std::mutex mu_;
  std::set<QString> held_;             // guarded by mu_
  std::deque<Waiting> waiting_;        // guarded by mu_
  QMap<QString, int> sent_;            // guarded by mu_
  QMap<QString, int> underWay_;        // guarded by mu_
  QMap<QString, int> most_;            // guarded by mu_
};

}  // namespace nimbrel::ui::testing
