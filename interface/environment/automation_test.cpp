// The automation actions against a fake bridge: what adding a task sends and
// answers in each case, opening a task, and the three task queries.
#include "environment/automation.h"

#include <gtest/gtest.h>

#include "kit/testing/fake_bridge.h"
#include "kit/testing/fake_location.h"
#include "kit/testing/long_texts.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::FakeLocation;
using testing::spinFor;
using testing::spinUntil;

// A logged-in state whose settings are the defaults but for extra.
QByteArray stateWith(const Json& settings, bool loggedIn = true) {
  // Merged key by key, so a setting that isn't named keeps the value stateJSON gave it.
  Json j = parseJson(testing::stateJSON(true, loggedIn, 1), nullptr).value();
  for (auto it = settings.begin(); it != settings.end(); ++it) j["settings"][it.key()] = it.value();
  return dumpJson(j);
}

// Runs the real Automation and AppEnvironment over a fake bridge. Nothing answers by itself: a
// test waits until a request is pending and then replies to it, which lets it look at the time in
// between.
class AutomationTest : public ::testing::Test {
 protected:
  // Builds everything anew, so a test may call it again for another state, and request counts then
  // begin at zero. It returns once the core is ready, so that an addTask after it is judged by the
  // given state and not by the defaults.
  void start(const QByteArray& state) {
    bridge = std::make_shared<FakeBridge>();
    env = std::make_unique<AppEnvironment>(bridge, AppEnvironment::Options{"/data", "/cache", std::nullopt, false});
    auto l = std::make_unique<FakeLocation>();
    location = l.get();
    env->setLocationProvider(std::move(l));
    automation = std::make_unique<Automation>(env.get());
    env->start();
    ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("configure") >= 0; }));
    bridge->replyPayload(bridge->firstPending("configure"), state);
    ASSERT_TRUE(spinUntil([&] { return env->core()->isReady(); }));
  }

  // What the callback was given. The done flag tells "not answered yet" from an answer, which the
  // two optionals alone could not while both are empty.
  struct Outcome {
    std::optional<Automation::Added> added;
    std::optional<Automation::Error> error;
    bool done = false;
  };
  // Adds a task and waits for its outcome. With a reply, it waits for "task.add" and answers it;
  // with none, the call has to finish without the core, as it does when logged out or when the
  // text is too long.
  Outcome add(const QString& name, const QString& category, const QString& project, bool flagged,
              std::optional<Bridge::Reply> reply) {
    Outcome o;
    automation->addTask(name, "", category, project, flagged,
                        [&](std::optional<Automation::Added> a, std::optional<Automation::Error> e) {
                          o.added = a;
                          o.error = e;
                          o.done = true;
                        });
    if (reply) {
      EXPECT_TRUE(spinUntil([&] { return bridge->firstPending("task.add") >= 0; }));
      bridge->reply(bridge->firstPending("task.add"), *reply);
    }
    EXPECT_TRUE(spinUntil([&] { return o.done; }));
    return o;
  }

  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<AppEnvironment> env;
  // Declared after env, to which it holds a plain pointer, so that it is destroyed first.
  std::unique_ptr<Automation> automation;
  // Owned by env once start() has handed it over; null in a test that doesn't call start().
  FakeLocation* location = nullptr;
};

// One fixed reply for all the cases, whatever placement they sent.
const QByteArray kAdded =
    R"({"task":{"id":"n1","name":"Buy milk","category":"Groceries","project":"Weekly","flagged":true},)"
    R"("action":{"id":7,"name":"Add"}})";

TEST_F(AutomationTest, AddingATask) {
  struct Case {
    const char* what;
    Json settings;
    QString category, project;
    bool flagged;
    std::optional<qint64> fixAge;  // seconds; none: no location
    const char* wantBody;
  };
  // The age limit is 3600 seconds: 59 * 60 = 3540 still counts as current, 3600 no longer does.
  // The last case has a fix of age 0, so that the switched-off setting alone keeps it out.
  const Case cases[] = {
      {"a category with blanks around it, no project: the inbox project for text", Json::object(),
       "  Groceries \n", "", false, std::nullopt,
       R"({"name":"Buy milk","placement":{"context":"General","category":"Groceries","project":"Inbox","flagged":false},)"
       R"("fields":{"notes":""}})"},
      {"neither, all contexts shown: the default context and the inbox", Json{{"context", ""}, {"defaultContext", "Home"}},
       "", "  ", true, std::nullopt,
       R"({"name":"Buy milk","placement":{"context":"Home","category":"Inbox","project":"Inbox","flagged":true},)"
       R"("fields":{"notes":""}})"},
      {"the sidebar's context and the inbox's own names", Json{{"context", "Work"}, {"inboxCategory", "In"}, {"inboxTextProject", "Notes"}},
       "", "Weekly", false, std::nullopt,
       R"({"name":"Buy milk","placement":{"context":"Work","category":"In","project":"Weekly","flagged":false},)"
       R"("fields":{"notes":""}})"},
      {"a position 59 minutes old goes along", Json::object(), "", "", false, 59 * 60,
       R"({"name":"Buy milk","placement":{"context":"General","category":"Inbox","project":"Inbox","flagged":false},)"
       R"("fields":{"notes":"","latitude":52.5,"longitude":13.4,"altitude":34.0}})"},
      {"one an hour old does not", Json::object(), "", "", false, 3600,
       R"({"name":"Buy milk","placement":{"context":"General","category":"Inbox","project":"Inbox","flagged":false},)"
       R"("fields":{"notes":""}})"},
      {"nor any while location is not attached", Json{{"attachLocation", false}}, "", "", false, 0,
       R"({"name":"Buy milk","placement":{"context":"General","category":"Inbox","project":"Inbox","flagged":false},)"
       R"("fields":{"notes":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(stateWith(c.settings));
    // Without an age the fake has no fix at all, as before the first location.
    if (c.fixAge) {
      location->fix = LocationFix{52.5, 13.4, 34};
      location->ageSeconds = *c.fixAge;
    }
    const Outcome o = add("Buy milk", c.category, c.project, c.flagged, Bridge::Reply(kAdded));
    const int sent = bridge->indexOf("task.add");
    ASSERT_GE(sent, 0);
    // Compared as parsed JSON, so key order and spacing don't matter. A position that isn't sent
    // has to be missing from "fields", not null.
    EXPECT_EQ(bridge->requests().at(sent).body, Json::parse(c.wantBody));
    ASSERT_TRUE(o.added);
    // Groceries and Weekly come from kAdded even where the request said Inbox, which shows that
    // the entity is built from the core's reply.
    EXPECT_EQ(o.added->task, (TaskEntity{"n1", "Buy milk", QStringLiteral("Groceries › Weekly")}));
    EXPECT_EQ(o.added->dialog, "Added Buy milk to Weekly.");
    EXPECT_EQ(bridge->count("undo"), 0);
  }
}

// The steps build on one another: from the blank name on they share one environment, so a later
// refusal replaces the problem text of the one before and the requests add up.
TEST_F(AutomationTest, AddingATaskFails) {
  // Logged out: nothing is sent and nothing is shown in the app.
  start(stateWith(Json::object(), false));
  Outcome o = add("Buy milk", "", "", false, std::nullopt);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, Automation::Failure::NotLoggedIn);
  EXPECT_EQ(o.error->text, "Open nimbrel and log in first.");
  EXPECT_EQ(bridge->count("task.add"), 0);
  EXPECT_FALSE(env->core()->problem());

  // A blank name: the core's refusal goes to the app, the caller is told
  // what the name needs.
  start(stateWith(Json::object()));
  o = add("   ", "", "", false, Bridge::Reply(CoreError::refused("the task needs a name")));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, Automation::Failure::EmptyName);
  EXPECT_EQ(o.error->text, "The task needs a name.");
  EXPECT_EQ(env->core()->problem(), QString("the task needs a name"));

  // Any other refusal is reported as the core gave it.
  o = add("Buy milk", "", "", false, Bridge::Reply(CoreError::refused("database is locked")));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, Automation::Failure::Refused);
  EXPECT_EQ(o.error->text, "database is locked");
  EXPECT_EQ(env->core()->problem(), QString("database is locked"));

  // A name the core could never keep (4 MiB, here of two-byte characters)
  // is refused at once, and nothing is sent.
  const int sent = bridge->count("task.add");
  // 2 * 1024 * 1024 = 2,097,152 characters of two UTF-8 bytes each make 4,194,304 bytes, exactly
  // the 4 MiB that must not be reached. A check that counted characters would see half of that and
  // let the name through.
  o = add(QString(2 * 1024 * 1024, QChar(0xE9)), "", "", false, std::nullopt);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, Automation::Failure::Refused);
  EXPECT_EQ(o.error->text, "The name and notes are too long: a task's texts must stay under 4 MiB.");
  // Measured against the count taken before the call, as the two refusals above have already sent
  // requests.
  EXPECT_EQ(bridge->count("task.add"), sent);
}

// Sets up by hand what start() does, because start() answers "configure" and this test needs it
// left open while the task is added.
TEST_F(AutomationTest, AnAppStartedForTheCallWaitsForTheCoresState) {
  bridge = std::make_shared<FakeBridge>();
  env = std::make_unique<AppEnvironment>(bridge, AppEnvironment::Options{"/data", "/cache", std::nullopt, false});
  automation = std::make_unique<Automation>(env.get());
  env->start();
  // The app has started its core (as it does before it serves the bus),
  // which has not answered yet.
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("configure") >= 0; }));
  Outcome o;
  automation->addTask("Buy milk", "", "", "", false, [&](auto a, auto e) {
    o.added = a;
    o.error = e;
    o.done = true;
  });
  // Gives a premature "not logged in" the time to arrive; checking right after the call could miss
  // it.
  spinFor(50);
  EXPECT_FALSE(o.done);  // not read as "logged out" before the state comes
  // This one reply both publishes the login and releases the waiting addTask, which then sends its
  // own request.
  bridge->replyPayload(bridge->firstPending("configure"), stateWith(Json::object()));
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("task.add") >= 0; }));
  bridge->replyPayload(bridge->firstPending("task.add"), kAdded);
  ASSERT_TRUE(spinUntil([&] { return o.done; }));
  EXPECT_TRUE(o.added);
}

TEST_F(AutomationTest, OpeningAndFindingTasks) {
  start(stateWith(Json::object()));
  int shown = 0;
  env->setOpenMainWindow([&] { ++shown; });
  // The ID is passed on without asking the core whether such a task exists, so no reply is needed
  // here.
  automation->openTask("gone-or-not");
  EXPECT_EQ(env->taskToReveal(), "gone-or-not");
  EXPECT_EQ(shown, 1);

  // One lookup: how to ask it, the bridge request it must become and the exact body of that
  // request.
  struct Query {
    const char* what;
    std::function<void(Automation::Entities)> ask;
    const char* request;
    Json body;
  };
  // What a program may send: an ID a million times, IDs no task can have,
  // more IDs than are looked up, a search of megabytes.
  QStringList repeated(1'000'000, QStringLiteral("a"));
  // After the million "a" come a new ID, one of 1,048,576 characters, an empty one and "a" again.
  // Just "a" and "b" may remain, and "b" is reached only if repeats don't count towards the limit.
  repeated += {QStringLiteral("b"), QString(1 << 20, QLatin1Char('x')), QString(), QStringLiteral("a")};
  QStringList distinct;
  Json firstIDs = Json::array();
  // The 2000 IDs must outnumber kMaxIDs for the cut to show; firstIDs holds those expected to be
  // left, in their order.
  for (int i = 0; i < 2000; ++i) {
    distinct.append(QStringLiteral("t%1").arg(i));
    if (i < Automation::kMaxIDs) firstIDs.push_back("t" + std::to_string(i));
  }
  QString megabytes;
  // 2,000,000 times five characters, 10,000,000 in all. They are plain ASCII, so the cut never
  // meets a surrogate pair and a simple left() gives the expected search.
  for (int i = 0; i < 2'000'000; ++i) megabytes += QStringLiteral("milk ");
  // With nothing typed, "search" has to be absent rather than empty. The suggestions differ from
  // that query in their "view" and in the limit, 20 instead of 30.
  const Query queries[] = {
      {"by IDs", [&](auto done) { automation->tasksByID({"a", "b"}, done); }, "tasks.get",
       Json::parse(R"({"ids":["a","b"]})")},
      {"by IDs a program repeats", [&](auto done) { automation->tasksByID(repeated, done); }, "tasks.get",
       Json::parse(R"({"ids":["a","b"]})")},
      {"by more IDs than are looked up", [&](auto done) { automation->tasksByID(distinct, done); }, "tasks.get",
       Json{{"ids", firstIDs}}},
      {"matching a text", [&](auto done) { automation->tasksMatching("milk", done); }, "tasks.list",
       Json::parse(R"({"context":"","list":{"kind":"all"},"search":"milk","sort":"updatedNewest","limit":30})")},
      {"matching a text of megabytes", [&](auto done) { automation->tasksMatching(megabytes, done); }, "tasks.list",
       Json{{"context", ""},
            {"list", {{"kind", "all"}}},
            {"search", megabytes.left(Automation::kMaxSearchChars).toStdString()},
            {"sort", "updatedNewest"},
            {"limit", 30}}},
      {"matching nothing typed", [&](auto done) { automation->tasksMatching("", done); }, "tasks.list",
       Json::parse(R"({"context":"","list":{"kind":"all"},"sort":"updatedNewest","limit":30})")},
      {"suggestions", [&](auto done) { automation->suggestedTasks(done); }, "tasks.list",
       Json::parse(R"({"context":"","list":{"kind":"all"},"view":"open","sort":"updatedNewest","limit":20})")},
  };
  // "b" stands before "a" to show that answers keep the order of the reply, even when the IDs were
  // asked for as "a", "b". The second task has no category or project, so that its path is the
  // bare separator.
  const QByteArray two = R"([{"id":"b","name":"Second","category":"C","project":"P"},{"id":"a","name":"First"}])";
  for (const Query& q : queries) {
    SCOPED_TRACE(q.what);
    // Asks the same query twice, answered first and refused second. The first request is no longer
    // pending by then, so firstPending finds the new one.
    for (bool fails : {false, true}) {
      // Optional, because an empty list is a valid answer and must differ from none having come.
      std::optional<QList<TaskEntity>> got;
      q.ask([&](QList<TaskEntity> e) { got = e; });
      ASSERT_TRUE(spinUntil([&] { return bridge->firstPending(q.request) >= 0; }));
      const int i = bridge->firstPending(q.request);
      EXPECT_EQ(bridge->requests().at(i).body, q.body);
      const bool list = QString(q.request) == "tasks.list";
      if (fails) {
        bridge->reply(i, Bridge::Reply(CoreError::refused("nimbrel is starting")));
      } else {
        // "tasks.list" wraps its tasks in an object with a total, while "tasks.get" answers with
        // the bare array.
        bridge->replyPayload(i, list ? R"({"tasks":)" + two + R"(,"total":2})" : two);
      }
      ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
      if (fails) {
        // The callback has no place for an error, so a refusal has to arrive as an empty list
        // instead of leaving the caller waiting.
        EXPECT_TRUE(got->isEmpty());
      } else {
        EXPECT_EQ(*got, (QList<TaskEntity>{{"b", "Second", QStringLiteral("C › P")}, {"a", "First", QStringLiteral(" › ")}}));
      }
    }
  }
}

// What a program is answered holds a name and a path only as far as a
// person is shown them: 500 tasks of 4 MB names would not pass the bus.
TEST(TaskEntityTest, NamesAndPathsAsFarAsShown) {
  for (const testing::LongText& c : testing::longTexts()) {
    SCOPED_TRACE(c.what);
    TaskItem t;
    t.id = "t";
    t.name = c.text;
    t.category = c.text;
    t.project = "P";
    const TaskEntity e = TaskEntity::from(t);
    // The ID comes back whole, as openTask and tasksByID need it to find the task again.
    EXPECT_EQ(e.id, "t");
    EXPECT_TRUE(testing::isShownPartOf(e.name, c.text));
    // Checked against the joined path: with a long category in front, the cut may fall before the
    // project is reached.
    EXPECT_TRUE(testing::isShownPartOf(e.path, c.text + QStringLiteral(" › P")));
  }
}

}  // namespace
}  // namespace nimbrel::ui
