// CoreLink over the real C entry points, in their test build: the worker
// answers "echo", "refuse", "slow", "gate" (replies in reverse order of
// arrival) and "emit" (publishes a state).
#include "client/core_link.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "client/core.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

using testing::spinUntil;

char* dup(const char* s) { return s == nullptr ? nullptr : strdup(s); }

TEST(CoreLinkTake, ReadsTheReplyFrame) {
  struct Case {
    const char* text;
    CoreError::Kind kind;  // ignored when payload is set
    QString message;
    const char* payload;  // nullptr: a failure
  } cases[] = {
      {"{}", {}, {}, ""},
      {R"({"p":{"a":1}})", {}, {}, R"({"a":1})"},
      {R"({"p": "x"})", {}, {}, R"( "x")"},  // bytes kept as the core wrote them
      {nullptr, CoreError::Kind::Failed, "no reply", nullptr},
      {"", CoreError::Kind::Failed, "unreadable reply", nullptr},
      {R"({"p":1)", CoreError::Kind::Failed, "unreadable reply", nullptr},
      {R"({"c":"refused","e":"that task no longer exists"})", CoreError::Kind::Refused, "that task no longer exists",
       nullptr},
      {R"({"c":"refused"})", CoreError::Kind::Refused, "", nullptr},
      {R"({"c":"refused","e":"ruvel: worker refused the request: the task needs a name"})", CoreError::Kind::Refused,
       "the task needs a name", nullptr},
      {R"({"c":"failed","e":"already started"})", CoreError::Kind::Refused, "already started", nullptr},
      {R"({"c":"failed"})", CoreError::Kind::Failed, "unreadable reply", nullptr},
      {R"({"c":"not_running","e":"ruvel: not running"})", CoreError::Kind::NotRunning, "", nullptr},
      {R"({"c":"refused","e":"x","extra":[1]})", CoreError::Kind::Refused, "x", nullptr},
      {R"({"c":5,"e":"x"})", CoreError::Kind::Failed, "unreadable reply", nullptr},
  };
  for (const Case& c : cases) {
    Bridge::Reply r = CoreLink::take(dup(c.text));
    const char* label = c.text ? c.text : "(null)";
    if (c.payload != nullptr) {
      ASSERT_TRUE(r.ok()) << label;
      EXPECT_EQ(r.value(), QByteArray(c.payload)) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().kind, c.kind) << label;
      EXPECT_EQ(r.error().message.toStdString(), c.message.toStdString()) << label;
    }
  }
  EXPECT_EQ(CoreError::notRunning().description(), "nimbrel is starting.");
}

// One started core for the whole program: RuvelStart runs once per process.
class CoreLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    link = std::make_shared<CoreLink>();
    Expected<void> r = link->start();
    ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
    // The worker comes up on its own threads; until then calls are answered
    // "not running", which Core's start retries.
    ASSERT_TRUE(spinUntil([] {
      Bridge::Reply echo = callAndWait("echo", "1");
      return echo.ok() || !echo.error().isNotRunning();
    }, 10000));
  }

  // Runs the request and waits for its reply on this thread.
  static Bridge::Reply callAndWait(const char* name, const char* body) {
    std::mutex mu;
    std::optional<Bridge::Reply> got;
    link->call(name, body, [&](Bridge::Reply r) {
      std::lock_guard<std::mutex> l(mu);
      got = std::move(r);
    });
    spinUntil([&] {
      std::lock_guard<std::mutex> l(mu);
      return got.has_value();
    });
    std::lock_guard<std::mutex> l(mu);
    return got.value_or(Bridge::Reply(CoreError::failed("timed out")));
  }

  static inline std::shared_ptr<CoreLink> link;
};

TEST_F(CoreLinkTest, CallsCarryPayloadsAndRefusals) {
  Bridge::Reply echo = callAndWait("echo", R"({"x":"\u00e9"})");
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo.value(), QByteArray(R"({"x":"\u00e9"})"));

  Bridge::Reply refused = callAndWait("refuse", R"({"message":"the task needs a name"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, CoreError::Kind::Refused);
  EXPECT_EQ(refused.error().message, "the task needs a name");

  Bridge::Reply bad = callAndWait("echo", "not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, CoreError::Kind::Refused);  // "failed" with the C layer's message
}

TEST_F(CoreLinkTest, BodiesGoAsText) {
  // The body reaches the core as text: a leading byte order mark is dropped
  // and a byte that is not UTF-8 becomes U+FFFD; a valid body (NUL and all
  // non-ASCII kept) goes as it is.
  struct Case {
    const char* body;
    const char* echoed;
  } cases[] = {
      {"\xEF\xBB\xBF{\"x\":1}", R"({"x":1})"},
      {"{\"x\":\"a\xFF\"}", "{\"x\":\"a\xEF\xBF\xBD\"}"},
      {"{\"x\":\"\xC3\xA9\xEF\xBB\xBF\"}", "{\"x\":\"\xC3\xA9\xEF\xBB\xBF\"}"},
  };
  for (const Case& c : cases) {
    Bridge::Reply r = callAndWait("echo", c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message.toStdString();
    EXPECT_EQ(r.value(), QByteArray(c.echoed)) << c.body;
  }
}

TEST_F(CoreLinkTest, RequestsRunSideBySideOnAPoolOfTheirOwn) {
  // More blocked requests than the machine has cores, and one more request
  // still gets through: the requests do not share the global pool.
  const int blocked = QThreadPool::globalInstance()->maxThreadCount() + 2;
  std::atomic<int> slowDone{0};
  for (int i = 0; i < blocked; ++i) link->call("slow", R"({"ms":1500})", [&](Bridge::Reply) { ++slowDone; });
  ASSERT_TRUE(spinUntil([] {
    Bridge::Reply r = callAndWait("slowing", "{}");
    return r.ok() && r.value().toInt() >= 1;
  }));
  Bridge::Reply quick = callAndWait("echo", "1");
  EXPECT_TRUE(quick.ok());
  EXPECT_LT(slowDone.load(), blocked);

  // Three requests in flight at once, answered in reverse: the gate
  // finishes only once all three are in, highest first.
  std::mutex mu;
  std::map<int, int> finishedAs;  // i -> the gate's order of finishing
  for (int i = 0; i < 3; ++i) {
    QByteArray body = QByteArray(R"({"i":)") + QByteArray::number(i) + R"(,"n":3})";
    link->call("gate", body, [&, i](Bridge::Reply r) {
      ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
      std::lock_guard<std::mutex> l(mu);
      finishedAs[i] = Json::parse(r.value().toStdString())["order"].get<int>();
    });
  }
  ASSERT_TRUE(spinUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return finishedAs.size() == 3;
  }, 10000));
  EXPECT_EQ(finishedAs, (std::map<int, int>{{0, 2}, {1, 1}, {2, 0}}));
  EXPECT_TRUE(spinUntil([&] { return slowDone.load() == blocked; }, 10000));
}

TEST_F(CoreLinkTest, PublishedStatesReachTheSink) {
  std::mutex mu;
  QList<QByteArray> states;
  Bridge::Stop stop = link->startEvents([&](QByteArray s) {
    std::lock_guard<std::mutex> l(mu);
    states << s;
  });
  ASSERT_TRUE(callAndWait("emit", R"({"n":7})").ok());
  EXPECT_TRUE(spinUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return states.contains(R"({"n":7})");
  }));
  stop();
  // After Stop the waiting thread drops the next state and ends.
  ASSERT_TRUE(callAndWait("emit", R"({"n":8})").ok());
  testing::spinFor(50);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_FALSE(states.contains(R"({"n":8})"));
}

TEST_F(CoreLinkTest, ASecondStartFailsTheCoreClientsStart) {
  Core core(std::make_shared<CoreLink>());
  core.start(StartOptions{});
  EXPECT_TRUE(core.hasStartFailed());
  EXPECT_EQ(core.problem(), QString("already started"));
}

}  // namespace
}  // namespace nimbrel::ui
