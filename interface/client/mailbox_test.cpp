// Mailbox: work from other threads runs on the target's thread, in order,
// whether it lands while that thread watches or while it is parked; none
// runs once the target has closed it.
#include "client/mailbox.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;

// Runs the event loop as an app would (parking when idle) until pred holds;
// false when a 5 s guard timer had to end the wait.
template <typename Pred>
bool loopUntil(Pred pred) {
  bool expired = false;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] { expired = true; });
  guard.start(5000);
  while (!pred() && !expired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return pred();
}

TEST(Mailbox, RepliesArriveInOrderOnTheTargetThreadWatchedOrNot) {
  QObject target;
  std::shared_ptr<Mailbox> box = Mailbox::create(&target);
  const QThread* mainThread = QThread::currentThread();
  // Each round announces a post, then a poster thread, kept busy-waiting so
  // that it answers at once, makes it after a pause from none to well past
  // the watch: it lands while the loop watches, just as the watch ends, or
  // while the loop is parked.
  constexpr int kRounds = 600;
  std::vector<int> order;
  std::vector<int> expected;
  bool offThread = false;
  std::atomic<int> round{-1};
  std::thread poster([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (round.load() < i) std::this_thread::yield();
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds((i % 3 == 2) ? 200 : (i * 7) % 60);
      while (std::chrono::steady_clock::now() < until) {
      }
      box->post([&, i] {
        offThread = offThread || QThread::currentThread() != mainThread;
        order.push_back(i);
      });
      // Now and then a second piece right behind it.
      if (i % 5 == 0) box->post([&, i] { order.push_back(-i); });
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    expected.push_back(i);
    if (i % 5 == 0) expected.push_back(-i);
    box->expectSoon();
    round.store(i);
    ASSERT_TRUE(loopUntil([&] { return order.size() == expected.size(); }))
        << "round " << i << ": the loop parked with work queued";
  }
  poster.join();
  EXPECT_FALSE(offThread);
  EXPECT_EQ(order, expected);
  box->close();
}

TEST(Mailbox, APieceThatRunsANestedLoopSeesTheNextOneRun) {
  QObject target;
  std::shared_ptr<Mailbox> box = Mailbox::create(&target);
  std::vector<int> order;
  bool secondRanInside = false;
  box->post([&] {
    order.push_back(1);
    // As with one event per post, what was posted after this piece runs in
    // a loop this piece starts.
    secondRanInside = testing::spinUntil([&] { return order.size() == 2; }, 2000);
  });
  box->post([&] { order.push_back(2); });
  ASSERT_TRUE(loopUntil([&] { return order.size() == 2; }));
  EXPECT_TRUE(secondRanInside);
  box->close();
}

TEST(Mailbox, NothingRunsOnceClosed) {
  std::atomic<int> ran{0};
  std::shared_ptr<Mailbox> box;
  {
    QObject target;
    box = Mailbox::create(&target);
    box->expectSoon();
    std::thread([&] {
      for (int i = 0; i < 5; ++i) box->post([&] { ++ran; });
    }).join();
    // Queued, not run: the target closes first, as Core does.
    box->close();
  }
  box->post([&] { ++ran; });  // after close: no target, dropped
  testing::spinFor(50);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace nimbrel::ui
