// RequestPool: every job runs, side by side up to the cap and never beyond,
// and the destructor runs whatever is still queued.
#include "request_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;

// Counts the jobs inside it at once and holds them until opened.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> l(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait(l, [&] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until n jobs are inside at once; false after a few seconds.
  bool awaitInside(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, 5s, [&] { return inside_ >= n; });
  }
  bool awaitPassed(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, 5s, [&] { return passed_ >= n; });
  }
  int inside() {
    std::lock_guard<std::mutex> l(mu_);
    return inside_;
  }
  int peak() {
    std::lock_guard<std::mutex> l(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int peak_ = 0;
  int passed_ = 0;
};

TEST(RequestPool, BlockedJobsRunSideBySideUpToTheCap) {
  constexpr int kCap = 4;
  RequestPool pool(kCap, "test.pool");
  Gate gate;
  // Submitted one by one, each into a pool whose threads are all blocked: the
  // pool must start a thread per job until the cap, not leave one waiting.
  for (int i = 0; i < kCap; ++i) {
    pool.submit([&] { gate.pass(); });
    ASSERT_TRUE(gate.awaitInside(i + 1)) << "job " << i << " did not start beside the others";
  }
  // Beyond the cap the jobs queue.
  for (int i = 0; i < 3; ++i) pool.submit([&] { gate.pass(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.inside(), kCap);
  gate.open();
  ASSERT_TRUE(gate.awaitPassed(kCap + 3));
  EXPECT_EQ(gate.peak(), kCap);
}

TEST(RequestPool, EveryJobRunsAndOneThreadKeepsTheirOrder) {
  // Bursts from several submitters, with pauses that let the threads spin
  // out and park in between: no job is lost whichever way it is picked up.
  RequestPool pool(3, "test.pool");
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        pool.submit([&] { ran.fetch_add(1); });
        if (i % 50 == t) std::this_thread::sleep_for(200us);
      }
    });
  }
  for (std::thread& s : submitters) s.join();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ran.load() < 2000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 2000);

  // One thread runs queued jobs first come, first served.
  RequestPool single(1, "test.pool");
  std::mutex mu;
  std::vector<int> order;
  Gate gate;
  single.submit([&] { gate.pass(); });
  ASSERT_TRUE(gate.awaitInside(1));
  for (int i = 0; i < 20; ++i) {
    single.submit([&, i] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(i);
    });
  }
  gate.open();
  ASSERT_TRUE(gate.awaitPassed(1));
  const auto until2 = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (order.size() == 20 || std::chrono::steady_clock::now() >= until2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, expected);
}

TEST(RequestPool, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  Gate gate;
  std::thread opener;
  {
    RequestPool pool(2, "test.pool");
    pool.submit([&] { gate.pass(); });
    pool.submit([&] { gate.pass(); });
    ASSERT_TRUE(gate.awaitInside(2));
    for (int i = 0; i < 50; ++i) pool.submit([&] { ran.fetch_add(1); });
    // Both threads are held: the 50 still wait in the queue when
    // destruction begins, and the gate opens only later.
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      gate.open();
    });
  }
  EXPECT_EQ(ran.load(), 50);
  opener.join();

  // A pool whose threads have all parked ends too.
  {
    RequestPool pool(2, "test.pool");
    pool.submit([&] { ran.fetch_add(1); });
    std::this_thread::sleep_for(20ms);  // well past the spin: the thread parks
  }
  EXPECT_EQ(ran.load(), 51);
}

}  // namespace
}  // namespace nimbrel::ui
