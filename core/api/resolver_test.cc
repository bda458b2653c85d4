// Cancellation and time-outs while a host name is being looked up, against a
// resolver that never answers. This program defines getaddrinfo itself, so
// that the libcurl it links looks names up here: a name under ".blackhole."
// blocks until the test lets it go (as a name server that swallows queries
// does), every other name goes to the C library's own lookup.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/context.h"

namespace {

struct Blackhole {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;  // lookups blocked right now
  bool released = false;
};

Blackhole& hole() {
  static Blackhole* h = new Blackhole;  // lives until the process ends
  return *h;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string(node).find(".blackhole.") != std::string::npos) {
    Blackhole& h = hole();
    std::unique_lock<std::mutex> l(h.mu);
    ++h.waiting;
    h.cv.notify_all();
    // A few minutes at most, so that a broken test still ends.
    h.cv.wait_for(l, std::chrono::minutes(3), [&] { return h.released; });
    --h.waiting;
    h.cv.notify_all();
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}

namespace nimbrel::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ResolverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Let every lookup left behind return before the process ends.
    Blackhole& h = hole();
    std::unique_lock<std::mutex> l(h.mu);
    h.released = true;
    h.cv.notify_all();
    h.cv.wait_for(l, 30s, [&] { return h.waiting == 0; });
    EXPECT_EQ(h.waiting, 0);
    h.released = false;
  }

  static bool WaitForLookup() {
    Blackhole& h = hole();
    std::unique_lock<std::mutex> l(h.mu);
    return h.cv.wait_for(l, 10s, [&] { return h.waiting > 0; });
  }

  std::unique_ptr<Client> MakeClient(Options o) {
    auto c = std::make_unique<Client>("http://service.blackhole.test/api/v1", o);
    c->SetToken([] { return std::string("a.b.c_token_d"); });
    return c;
  }
};

TEST_F(ResolverTest, TimeOutsHoldDuringALookupThatNeverAnswers) {
  Options o;
  o.timeouts.auth = 300ms;
  o.timeouts.json = 300ms;
  auto client = MakeClient(o);
  auto t0 = Clock::now();
  base::Error e = client->RequestEmail(base::Context::Background(), "ana@example.com");
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();
  EXPECT_LT(Clock::now() - t0, 2s);
  t0 = Clock::now();
  model::Task task;
  task.ID = "t";
  e = client->UpsertTask(base::Context::Background(), task);
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();
  EXPECT_LT(Clock::now() - t0, 2s);
  // A pull has no limit of its own; its silence bound holds while it
  // connects too.
  o.timeouts.pullSilence = 1s;
  client = MakeClient(o);
  t0 = Clock::now();
  e = client->FetchTasks(base::Context::Background(), std::nullopt, [](std::vector<model::Task>) {
    return base::Error();
  });
  EXPECT_TRUE(e.Is(ErrOffline())) << e.text();
  EXPECT_LT(Clock::now() - t0, 3s);
}

TEST_F(ResolverTest, CancelAndDeadlineEndALookupAtOnce) {
  auto client = MakeClient(Options{});
  auto none = [](std::vector<model::Task>) { return base::Error(); };
  // Cancelled while the lookup hangs: the cancellation, within milliseconds.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<int64_t> cancelledAt{0};
  std::thread canceller([&, cancel = cancel] {
    if (WaitForLookup()) std::this_thread::sleep_for(50ms);
    cancelledAt = Clock::now().time_since_epoch().count();
    cancel();
  });
  base::Error e = client->FetchTasks(ctx, std::nullopt, none);
  auto returned = Clock::now();
  canceller.join();
  EXPECT_TRUE(e.Is(base::ErrCanceled())) << e.text();
  EXPECT_LT(returned - Clock::time_point(Clock::duration(cancelledAt.load())), 500ms);

  // The caller's deadline likewise.
  auto [timed, stop] = base::Context::Background().WithTimeout(300ms);
  auto t0 = Clock::now();
  e = client->FetchTasks(timed, std::nullopt, none);
  EXPECT_TRUE(e.Is(base::ErrDeadlineExceeded())) << e.text();
  EXPECT_LT(Clock::now() - t0, 1500ms);
  stop();
}

}  // namespace
}  // namespace nimbrel::api
