// Core against a fake bridge: start-up, the published state, the generic and
// typed requests with their exact bodies, undo chains, stale replies.
#include "client/core.h"

#include <QSignalSpy>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "client/generation.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::spinFor;
using testing::spinUntil;

// Sets only the two directories. The other options keep their defaults, which is why the
// "configure" body expected below has testing false and neither demoTasks nor baseURL.
StartOptions dirs(const char* data, const char* cache) {
  StartOptions o;
  o.dataDir = data;
  o.cacheDir = cache;
  return o;
}

// Each test gets its own FakeBridge and Core, so request counts and indexes begin at zero in each.
// The fake records what Core sends and the test plays the core by answering. Answers reach the
// callbacks through the event loop, so a test spins before it looks at their effect.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_shared<FakeBridge>();
    core = std::make_unique<Core>(bridge);
    // The start retries "configure" with a pause between attempts. One millisecond keeps the test
    // that goes through all fifty attempts short.
    core->setConfigurePause(std::chrono::milliseconds(1));
  }

  // Starts the core and answers "configure" with a ready state.
  void startReady(bool loggedIn = true) {
    bool done = false;
    // The "configure" request is looked up straight after start() without spinning, so this also
    // relies on start() sending it before it returns. Only the handling of the answer needs the
    // event loop.
    core->start(dirs("/d", "/c"), [&] { done = true; });
    int i = bridge->firstPending("configure");
    // A failed ASSERT returns from this helper only, not from the test that called it. The test
    // then goes on with a Core that isn't ready, so the first failure reported is the one to read.
    ASSERT_GE(i, 0);
    bridge->replyPayload(i, testing::stateJSON(true, loggedIn));
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(core->isReady());
  }

  // The body of the last request of that name, as written.
  QByteArray lastBody(const QString& name) {
    // Searches from the newest request back, so a name sent several times gives its latest body.
    // Use requests() with an index to see an earlier one.
    for (auto it = bridge->requests().rbegin(); it != bridge->requests().rend(); ++it) {
      if (it->name == name) return it->bodyBytes;
    }
    // No request body can equal this, so a comparison fails with a readable value when the request
    // was never sent.
    return "<none>";
  }

  // n is the total sent under that name since the test began, not the number of new ones. A test
  // that repeats a name passes the earlier count plus one, or the wait ends at once on the old
  // request.
  bool spinSent(const QString& name, int n = 1) {
    return spinUntil([&] { return bridge->count(name) >= n; }, 2000);
  }

  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<Core> core;
};

TEST_F(CoreTest, StartSendsConfigureOnceWithItsKeys) {
  core->start(dirs("/data", "/cache"));
  ASSERT_EQ(bridge->count("configure"), 1);
  EXPECT_EQ(lastBody("configure"), R"({"dataDir":"/data","cacheDir":"/cache","testing":false})");
  EXPECT_TRUE(bridge->listening());

  bool again = false;
  // The first "configure" is still unanswered here, so the callback of a second start() says
  // nothing about readiness. The new directories are dropped: startCalls and the "configure" count
  // both stay at 1.
  core->start(dirs("/x", "/y"), [&] { again = true; });
  EXPECT_TRUE(again);  // returns at once and calls nothing
  EXPECT_EQ(bridge->startCalls, 1);
  EXPECT_EQ(bridge->count("configure"), 1);

  auto other = std::make_shared<FakeBridge>();
  Core c2(other);
  // Optional keys appear once they are set: demoTasks 5 and baseURL are now in the body, in this
  // fixed order, while the first start above left both out.
  c2.start(StartOptions{"/d", "/c", 5, true, "http://127.0.0.1:1/api/v1"});
  EXPECT_EQ(other->requests().front().bodyBytes,
            R"({"dataDir":"/d","cacheDir":"/c","demoTasks":5,"testing":true,"baseURL":"http://127.0.0.1:1/api/v1"})");
}

TEST_F(CoreTest, ConfigureIsRetriedWhileTheCoreIsNotRunning) {
  // The test reads and then lowers the counter, so 4, 3, 2 and 1 are refused and the fifth attempt
  // finds 0 and gets the state. That makes five requests, and revision 3 shows the state in the
  // reply was applied.
  int notRunning = 4;
  bridge->autoReply = [&](const QString& name, const Json&) -> std::optional<Bridge::Reply> {
    if (name != "configure") return std::nullopt;
    if (notRunning-- > 0) return Bridge::Reply(CoreError::notRunning());
    return Bridge::Reply(testing::stateJSON(true, false, 3));
  };
  bool done = false;
  core->start(dirs("/d", "/c"), [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(bridge->count("configure"), 5);
  EXPECT_TRUE(core->isReady());
  EXPECT_EQ(core->state().revision, 3);
  EXPECT_FALSE(core->hasStartFailed());
}

TEST_F(CoreTest, ConfigureGivesUpAfterFiftyAttempts) {
  // Answers every attempt the same way, so the only way out is the limit. The start callback runs
  // on failure too: done means the start has ended, and hasStartFailed() tells how. The words of
  // the refusal become the problem.
  bridge->autoReply = [](const QString&, const Json&) { return std::optional(Bridge::Reply(CoreError::notRunning())); };
  bool done = false;
  core->start(dirs("/d", "/c"), [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(bridge->count("configure"), 50);
  EXPECT_TRUE(core->hasStartFailed());
  EXPECT_EQ(core->problem(), QString("nimbrel is starting."));
}

TEST_F(CoreTest, FailedStartsAreFinalAndReported) {
  // Has to be set before start(), which reads the result during the call. The checks below need no
  // spinning because this failure is known when start() returns: nothing listens and no
  // "configure" goes out.
  bridge->startResult = CoreError::refused("already started");
  core->start(dirs("/d", "/c"));
  EXPECT_TRUE(core->hasStartFailed());
  EXPECT_EQ(core->problem(), QString("already started"));
  EXPECT_FALSE(bridge->listening());
  EXPECT_EQ(bridge->count("configure"), 0);

  // A refused "configure" fails the start with the core's words.
  auto b2 = std::make_shared<FakeBridge>();
  Core c2(b2);
  c2.start(dirs("/d", "/c"));
  // Request 0 is the "configure", the first thing sent on this bridge. One refusal of this kind
  // ends the start, whereas a "not running" answer is tried again.
  b2->reply(0, CoreError::refused("cannot open the database"));
  ASSERT_TRUE(spinUntil([&] { return c2.hasStartFailed(); }));
  EXPECT_EQ(c2.problem(), QString("cannot open the database"));
}

TEST_F(CoreTest, WaitUntilReadyReturnsAtOnceWhenWaitingMakesNoSense) {
  bool ran = false;
  // The callback has to run before waitUntilReady() returns, as the check follows without
  // spinning. No state will arrive for a Core that was never started, so a real wait would hold
  // the caller for nothing.
  core->waitUntilReady(nullptr, [&] { ran = true; });
  EXPECT_TRUE(ran);  // never started

  bridge->startResult = CoreError::failed("no reply");
  core->start(dirs("/d", "/c"));
  // Cleared so that the second check can't pass on the first callback. By now start() has failed,
  // which is final, so there is again nothing to wait for.
  ran = false;
  core->waitUntilReady(nullptr, [&] { ran = true; });
  EXPECT_TRUE(ran);  // the start failed
}

TEST_F(CoreTest, RequestsWaitForReadinessButConfigureDoesNot) {
  core->start(dirs("/d", "/c"));
  EXPECT_EQ(bridge->names(), QStringList{"configure"});
  bool replied = false;
  core->fetchSidebar("", nullptr, [&](auto) { replied = true; });
  // That something is not sent can only be shown by giving it time to happen. The "configure" is
  // unanswered, so Core isn't ready and the sidebar request must still be held after this spin.
  spinFor(80);
  EXPECT_EQ(bridge->count("sidebar"), 0);  // waiting for the state to say ready

  // Readiness comes from a published state here, while the reply to "configure" is still
  // outstanding. Either way of learning the state must release the requests that wait.
  bridge->publish(testing::stateJSON(true, true));
  ASSERT_TRUE(spinSent("sidebar"));
  bridge->replyPayload(bridge->indexOf("sidebar"), R"({"flagged":1})");
  EXPECT_TRUE(spinUntil([&] { return replied; }));
}

TEST_F(CoreTest, TheWaitForReadinessIsBounded) {
  // Shortened before the request is made so that its wait uses the new limit. The "configure" is
  // never answered in this test, so only the time limit can let "tasks.list" go.
  core->setReadyTimeout(std::chrono::milliseconds(100));
  core->start(dirs("/d", "/c"));
  core->listTasks(TaskQuery{}, nullptr, [](auto) {});
  EXPECT_EQ(bridge->count("tasks.list"), 0);
  EXPECT_TRUE(spinSent("tasks.list"));  // sent anyway once the wait ran out; the core's answer decides
}

TEST_F(CoreTest, ApplyingPublishedStates) {
  startReady();
  CoreState s = core->state();
  // Sets the mark for the steps below: revision 10 is current, and each later state is compared
  // with it.
  s.revision = 10;
  core->apply(s);

  // Lower revision, same readiness, account, sync and settings: dropped,
  // even with another pending count and a notice.
  CoreState older = s;
  // An older revision counts as out of date when only the pending count and the notice differ. So
  // 9 after 10 is dropped whole, and its notice must not reach the problem either.
  older.revision = 9;
  older.pending = 4;
  older.notice = "ignored";
  older.noticeID = 1;
  core->apply(older);
  EXPECT_EQ(core->state().revision, 10);
  EXPECT_FALSE(core->hasProblem());

  // Lower revision with another sync status: applied, revision goes back.
  older.sync.state = "syncing";
  // The same record with another sync status gets through: the revision falls from 10 to 9 and the
  // notice it still carries, with ID 1, becomes the problem.
  core->apply(older);
  EXPECT_EQ(core->state().revision, 9);
  EXPECT_EQ(core->state().sync.state, "syncing");
  EXPECT_EQ(core->problem(), QString("ignored"));

  // The same notice again, after the user dismissed it: not shown again.
  core->dismissProblem();
  // Copied after the apply above, so it holds revision 9 and notice ID 1. The new pending count
  // makes it a different state, yet a notice whose ID was already shown must not come back after
  // the user closed it.
  CoreState again = core->state();
  again.pending = 7;
  core->apply(again);
  EXPECT_FALSE(core->hasProblem());

  // An equal state notifies nobody.
  QSignalSpy spy(core.get(), &Core::stateChanged);
  core->apply(core->state());
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(CoreTest, NoticeWithIDZeroIsNotShownAndProblemNotifiesOnChangeOnly) {
  // noticeID keeps its default of zero, which marks a notice that is not to be shown, even though
  // it has text.
  CoreState s;
  s.notice = "at start";
  core->apply(s);
  EXPECT_FALSE(core->hasProblem());

  QSignalSpy spy(core.get(), &Core::problemChanged);
  // The first call goes from no problem to "x" and notifies. The second sets the same text and
  // must stay silent, so the count is 1.
  core->setProblem(QString("x"));
  core->setProblem(QString("x"));
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(CoreTest, PublishedStatesThatDoNotReadAreDropped) {
  startReady();
  const qint64 rev = core->state().revision;
  // A list can't be read as a state and must be dropped without harm to the listener. The good
  // state sent right behind it proves that: its revision, five higher, still arrives.
  bridge->publish("[1,2]");
  bridge->publish(testing::stateJSON(true, true, rev + 5));
  EXPECT_TRUE(spinUntil([&] { return core->state().revision == rev + 5; }));
}

TEST_F(CoreTest, RepliesThatDoNotReadFailAsDecodingErrors) {
  startReady();
  // The outer optional only records that the callback ran. Expected then tells success from
  // failure, so a missing callback and a failed reply can't be mistaken for each other.
  std::optional<Expected<PathReply>> got;
  core->fileRendition("f", "download", nullptr, [&](Expected<PathReply> r) { got = r; });
  bridge->replyPayload(bridge->indexOf("file.rendition"), "null");  // null for a plain record
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().kind, CoreError::Kind::Decoding);

  // Three layers: the callback ran, the reply could be read, and a value was there. A null reply
  // fills the first two and leaves the innermost empty, which is success without data.
  std::optional<Expected<std::optional<SidebarData>>> sidebar;
  core->fetchSidebar("", nullptr, [&](auto r) { sidebar = r; });
  bridge->replyPayload(bridge->indexOf("sidebar"), "null");  // null for an optional: absent
  ASSERT_TRUE(spinUntil([&] { return sidebar.has_value(); }));
  ASSERT_TRUE(sidebar->ok());
  EXPECT_FALSE(sidebar->value().has_value());

  // The optional excuses null only. An empty payload is read as an empty object, and an object
  // where a list is expected is still an error.
  std::optional<Expected<std::optional<QList<SyncProblem>>>> problems;
  core->fetchSyncProblems(nullptr, [&](auto r) { problems = r; });
  bridge->replyPayload(bridge->indexOf("problems"), "");  // "{}" asked for as a list
  ASSERT_TRUE(spinUntil([&] { return problems.has_value(); }));
  EXPECT_FALSE(problems->ok());
}

TEST_F(CoreTest, RepliesComeBackInAnyOrderAndGoneContextsHearNothing) {
  startReady();
  QStringList order;
  core->fetchTasks({"a"}, nullptr, [&](QList<TaskItem> t) { order << t.value(0).id; });
  core->fetchTasks({"b"}, nullptr, [&](QList<TaskItem> t) { order << t.value(0).id; });
  auto gone = std::make_unique<QObject>();
  bool heard = false;
  core->fetchTasks({"c"}, gone.get(), [&](QList<TaskItem>) { heard = true; });
  // The second number of indexOf() counts from zero among requests of that name, so 1 is the
  // request for "b". Answering it before "a" shows that each reply finds its own callback and
  // isn't matched by arrival.
  bridge->replyPayload(bridge->indexOf("tasks.get", 1), R"([{"id":"b"}])");
  bridge->replyPayload(bridge->indexOf("tasks.get", 0), R"([{"id":"a"}])");
  // The context dies while its request is still out, so the reply below has nobody to go to.
  // Without that link to the context the callback would run for an owner that no longer exists.
  gone.reset();
  bridge->replyPayload(bridge->indexOf("tasks.get", 2), R"([{"id":"c"}])");
  ASSERT_TRUE(spinUntil([&] { return order.size() == 2; }));
  // The list is complete before this, but the reply for "c" was delivered last. The extra time
  // lets a wrong callback show itself.
  spinFor(20);
  EXPECT_EQ(order, (QStringList{"b", "a"}));
  EXPECT_FALSE(heard);
}

TEST_F(CoreTest, StaleRepliesOfASupersededLoadAreDropped) {
  startReady();
  Generation generation;
  QStringList applied;
  auto load = [&](const QString& search) {
    // Each load takes a new ticket, which retires the earlier ones, and the callback keeps its own
    // copy. This is the pattern for callers: Core delivers both replies, and the ticket check
    // decides which may be applied.
    Generation::Ticket t = generation.next();
    TaskQuery q;
    q.search = search;
    core->listTasks(q, nullptr, [&, t](Expected<std::optional<ListReply>> r) {
      if (!generation.isCurrent(t) || !r || !r.value()) return;
      applied << r.value()->tasks.value(0).id;
    });
  };
  // "old" holds the first ticket and "new" the second. The replies come in reverse, so "new" is
  // applied first and "old" then finds its ticket out of date. Without the check the older result
  // would be left on show.
  load("old");
  load("new");
  bridge->replyPayload(bridge->indexOf("tasks.list", 1), R"({"tasks":[{"id":"new"}],"total":1})");
  bridge->replyPayload(bridge->indexOf("tasks.list", 0), R"({"tasks":[{"id":"old"}],"total":1})");
  spinFor(30);
  EXPECT_EQ(applied, QStringList{"new"});
}

TEST_F(CoreTest, SendReportsFailuresInProblem) {
  core->syncNow();
  EXPECT_EQ(bridge->count("sync.now"), 0);  // returns before anything is built
  ASSERT_TRUE(spinSent("sync.now"));  // never started: sent at once
  bridge->reply(bridge->indexOf("sync.now"), CoreError::notRunning());
  ASSERT_TRUE(spinUntil([&] { return core->hasProblem(); }));
  EXPECT_EQ(core->problem(), QString("nimbrel is starting."));

  // A refusal without words shows a sentence, never an empty alert.
  core->retryUploads();
  ASSERT_TRUE(spinSent("sync.retryUploads"));
  bridge->reply(bridge->indexOf("sync.retryUploads"), CoreError::refused(""));
  // The problem already holds the text of the first failure, so hasProblem() would be true at
  // once. Waiting for the text to change is what shows that the second failure arrived.
  ASSERT_TRUE(spinUntil([&] { return core->problemText() != "nimbrel is starting."; }));
  EXPECT_EQ(core->problem(), QString("nimbrel couldn't complete that request."));
}

// Compares bodies byte for byte, so key order counts as well as content. Values that are absent
// leave out their key: a placement without a list sends "{}", and map tasks without a box send no
// "box". Dates are written in UTC with milliseconds: 1735776000.5 becomes
// 2025-01-02T00:00:00.500Z. Add a row for each new request.
TEST_F(CoreTest, RequestBodiesHaveExactlyTheirKeys) {
  startReady();
  Placement p{"Home", "Inbox", "Inbox", std::nullopt};
  GeoBox box{1, 2, 3, 4};
  SyncProblem problem{"tasks", "t1", "n", "e", 2, false};
  // A generic lambda, so that one callback fits every reply type in the table.
  auto ignore = [](auto) {};
  struct Case {
    QString name;
    std::function<void()> send;
    QByteArray body;
  } cases[] = {
      {"tasks.get", [&] { core->fetchTasks({"a", "b"}, nullptr, ignore); }, R"({"ids":["a","b"]})"},
      {"tasks.setCompleted", [&] { core->setCompleted({"a"}, true, nullptr); }, R"({"ids":["a"],"value":true})"},
      {"tasks.setFlagged", [&] { core->setFlagged({}, false, nullptr); }, R"({"ids":[],"value":false})"},
      {"tasks.delete", [&] { core->deleteTasks({"a"}, nullptr); }, R"({"ids":["a"]})"},
      {"tasks.copy", [&] { core->copyTasks({"a"}, p, nullptr, nullptr, ignore); },
       R"({"ids":["a"],"placement":{"context":"Home","category":"Inbox","project":"Inbox"},"keepContext":false})"},
      {"tasks.move", [&] { core->moveTasks({"a"}, p, true, nullptr, ignore); },
       R"({"ids":["a"],"placement":{"context":"Home","category":"Inbox","project":"Inbox"},"keepContext":true})"},
      {"placement", [&] { core->fetchPlacement(std::nullopt, nullptr, ignore); }, "{}"},
      {"placement", [&] { core->fetchPlacement(SidebarItem::flagged(), nullptr, ignore); },
       R"({"list":{"kind":"flagged"}})"},
      {"file.cached", [&] { core->cachedFile("f", "thumb", nullptr, ignore); }, R"({"id":"f","kind":"thumb"})"},
      {"file.rendition", [&] { core->fileRendition("f", "", nullptr, ignore); }, R"({"id":"f","kind":""})"},
      {"file.rename", [&] { core->renameFile("f", "b.jpg", nullptr); }, R"({"id":"f","name":"b.jpg"})"},
      {"files.add", [&] { core->addFiles({"/a.jpg"}, "t", nullptr); }, R"({"taskID":"t","paths":["/a.jpg"]})"},
      {"files.delete", [&] { core->deleteFiles({"f"}, nullptr); }, R"({"ids":["f"]})"},
      {"files.summaries", [&] { core->fileSummaries({"t"}, nullptr, ignore); }, R"({"ids":["t"]})"},
      {"intake.files", [&] { core->intakeFiles({"/x.txt"}); }, R"({"paths":["/x.txt"]})"},
      {"intake.text", [&] { core->intakeText("hello", nullptr, ignore); }, R"({"text":"hello"})"},
      {"tasks.contains", [&] { core->listContainsTask("t", TaskQuery{}, nullptr, ignore); },
       R"({"id":"t","query":{"context":""}})"},
      {"projects", [&] { core->fetchProjects("Work", "", 50, nullptr, ignore); },
       R"({"category":"Work","context":"","limit":50})"},
      {"suggestions", [&] { core->fetchSuggestions("project", "Pl", "Work", nullptr, ignore); },
       R"({"column":"project","text":"Pl","category":"Work"})"},
      {"events",
       [&] { core->fetchEvents("", "", Date::fromSecs(1735689600), Date::fromSecs(1735776000.5), nullptr, ignore); },
       R"({"context":"","search":"","from":"2025-01-01T00:00:00.000Z","to":"2025-01-02T00:00:00.500Z"})"},
      {"map.tasks", [&] { core->fetchMapTasks("", "s", std::nullopt, 500, nullptr, ignore); },
       R"({"context":"","search":"s","limit":500})"},
      {"map.files", [&] { core->fetchMapFiles("", "", box, 10, nullptr, ignore); },
       R"({"context":"","search":"","box":{"minLatitude":1,"maxLatitude":2,"minLongitude":3,"maxLongitude":4},"limit":10})"},
      {"changes", [&] { core->fetchChanges(1.5, 100, nullptr, ignore); }, R"({"since":1.5,"limit":100})"},
      {"sidebar", [&] { core->fetchSidebar("Home", nullptr, ignore); }, R"({"text":"Home"})"},
      {"files.forTask", [&] { core->fetchTaskFiles("t", nullptr, ignore); }, R"({"text":"t"})"},
      {"files.list", [&] { core->listFiles(FileQuery{"", "image", std::nullopt, 240}, nullptr, ignore); },
       R"({"context":"","kind":"image","limit":240})"},
      {"file.streamURL", [&] { core->fileStreamURL("f", nullptr, ignore); }, R"({"text":"f"})"},
      {"calendarPassword", [&] { core->fetchCalendarPassword(nullptr, ignore); }, "{}"},
      {"problems", [&] { core->fetchSyncProblems(nullptr, ignore); }, "{}"},
      {"task.add", [&] { core->addTask("Milk", p, TaskFields{}, nullptr, ignore); },
       R"({"name":"Milk","placement":{"context":"Home","category":"Inbox","project":"Inbox"},"fields":{}})"},
      {"rename", [&] { core->rename("category", std::nullopt, "A", "B", "", nullptr, ignore); },
       R"({"field":"category","from":"A","to":"B","context":""})"},
      {"rename", [&] { core->rename("project", QString("Work"), "A", "B", "Home", nullptr, ignore); },
       R"({"field":"project","category":"Work","from":"A","to":"B","context":"Home"})"},
      {"logout", [&] { core->logOut(nullptr, ignore); }, "{}"},
      {"deleteAccount", [&] { core->deleteAccount(nullptr, ignore); }, "{}"},
      {"import", [&] { core->importArchive("/a.zip", nullptr, ignore); }, R"({"text":"/a.zip"})"},
      {"export.url", [&] { core->exportURL(nullptr, ignore); }, "{}"},
      {"settings.update", [&] { core->updateSettings(CoreSettings{}); },
       R"({"defaultContext":"General","defaultCategory":"Inbox","defaultProject":"Inbox","inboxCategory":"Inbox",)"
       R"("inboxTextProject":"Inbox","inboxLinksProject":"Links","inboxMediaProject":"Media","inboxEmailsProject":"Emails",)"
       R"("inboxFilesProject":"Files","inboxEventsProject":"Events","attachLocation":true,"indexInSpotlight":true,)"
       R"("syncInterval":60,"recentProjectCount":8,"sortOrder":"manual","viewType":"open","context":""})"},
      {"sync.now", [&] { core->syncNow(); }, "{}"},
      {"sync.reconnected", [&] { core->reportReconnected(); }, "{}"},
      {"sync.retryUploads", [&] { core->retryUploads(); }, "{}"},
      {"login.startOver", [&] { core->startLoginOver(); }, "{}"},
      {"login.sendCode", [&] { core->sendLoginCode(" Me@Example.org "); }, R"({"text":" Me@Example.org "})"},
      {"login.verify", [&] { core->verifyLoginCode("123456"); }, R"({"text":"123456"})"},
      {"problems.retry", [&] { core->retryProblems(std::nullopt); }, "{}"},
      {"problems.retry", [&] { core->retryProblems(QList<SyncProblem>{problem}); },
       R"({"items":[{"table":"tasks","id":"t1","name":"n","error":"e","attempts":2,"blocked":false}]})"},
      {"problems.discard", [&] { core->discardProblem(problem); },
       R"({"table":"tasks","id":"t1","name":"n","error":"e","attempts":2,"blocked":false})"},
  };
  for (const Case& c : cases) {
    // Some names occur in several rows, so the count is taken first. For the second "placement"
    // row before is 1: the wait is for a total of 2, and the request to answer has index 1.
    const int before = bridge->count(c.name);
    c.send();
    ASSERT_TRUE(spinSent(c.name, before + 1)) << c.name.toStdString();
    EXPECT_EQ(lastBody(c.name), c.body) << c.name.toStdString();
    // Answered, so that an edit behind it goes out (edits go one at a time).
    bridge->reply(bridge->indexOf(c.name, before), CoreError::refused("answered"));
  }
}

TEST_F(CoreTest, ReadsFallBackQuietly) {
  startReady();
  // Starts with one element so that an empty list afterwards proves the callback ran. With no ids
  // there is nothing to ask, so it runs at once and no request is sent.
  QList<TaskItem> tasks{TaskItem{}};
  core->fetchTasks({}, nullptr, [&](QList<TaskItem> t) { tasks = t; });
  EXPECT_TRUE(tasks.isEmpty());
  QMap<QString, FileSummary> summaries{{"x", {}}};
  core->fileSummaries({}, nullptr, [&](auto m) { summaries = m; });
  EXPECT_TRUE(summaries.isEmpty());
  EXPECT_EQ(bridge->count("tasks.get") + bridge->count("files.summaries"), 0);

  tasks = {TaskItem{}};
  core->fetchTasks({"a"}, nullptr, [&](QList<TaskItem> t) { tasks = t; });
  bridge->replyPayload(bridge->indexOf("tasks.get"), "null");
  ASSERT_TRUE(spinUntil([&] { return tasks.isEmpty(); }));

  CoreSettings s;
  // With no context chosen, the fallback placement takes its context from defaultContext. The
  // refusal below therefore gives Work, Cat and Proj out of the settings, and no problem is raised
  // for a read.
  s.context = "";
  s.defaultContext = "Work";
  s.defaultCategory = "Cat";
  s.defaultProject = "Proj";
  core->setSettings(s);
  std::optional<Placement> placement;
  core->fetchPlacement(std::nullopt, nullptr, [&](Placement p) { placement = p; });
  bridge->reply(bridge->indexOf("placement"), CoreError::refused("no"));
  ASSERT_TRUE(spinUntil([&] { return placement.has_value(); }));
  EXPECT_EQ(*placement, (Placement{"Work", "Cat", "Proj", std::nullopt}));
  EXPECT_FALSE(core->hasProblem());

  // The outer optional says the callback ran, the inner one whether there is a file. An empty path
  // in the reply has to come out as no file, not as a path of no length.
  std::optional<std::optional<QString>> cached;
  core->cachedFile("f", "download", nullptr, [&](auto p) { cached = p; });
  bridge->replyPayload(bridge->indexOf("file.cached"), R"({"path":""})");
  ASSERT_TRUE(spinUntil([&] { return cached.has_value(); }));
  EXPECT_FALSE(cached->has_value());

  std::optional<Expected<QUrl>> link;
  core->exportURL(nullptr, [&](Expected<QUrl> r) { link = r; });
  bridge->replyPayload(bridge->indexOf("export.url"), R"({"text":""})");
  ASSERT_TRUE(spinUntil([&] { return link.has_value(); }));
  ASSERT_FALSE(link->ok());
  EXPECT_EQ(link->error().description(), "bad export link");

  // A null reply to the intake means there is no task to hand over. The callback still runs, and
  // no problem is raised.
  std::optional<std::optional<TaskItem>> intake;
  core->intakeText("x", nullptr, [&](auto t) { intake = t; });
  bridge->replyPayload(bridge->indexOf("intake.text"), "null");
  ASSERT_TRUE(spinUntil([&] { return intake.has_value(); }));
  EXPECT_FALSE(intake->has_value());
  EXPECT_FALSE(core->hasProblem());
}

TEST_F(CoreTest, EditsReportFailuresAndCopiesComeBackEmpty) {
  startReady();
  QUndoStack undo;
  std::optional<QList<TaskItem>> copies;
  // A failed copy must still call back, with an empty list, or the caller would wait for ever. The
  // reason goes to the problem, and the undo stack gets no step because nothing was changed.
  core->copyTasks({"a"}, Placement{}, &undo, nullptr, [&](QList<TaskItem> t) { copies = t; });
  bridge->reply(bridge->indexOf("tasks.copy"), CoreError::refused("that task no longer exists"));
  ASSERT_TRUE(spinUntil([&] { return copies.has_value(); }));
  EXPECT_TRUE(copies->isEmpty());
  EXPECT_EQ(core->problem(), QString("that task no longer exists"));
  EXPECT_EQ(undo.count(), 0);

  bool done = false;
  // A partly failed request does both things: action 9 becomes an undo step for what was added,
  // and of the two problems in the reply only the first is shown.
  core->addFiles({"/a", "/b", "/c"}, "t", &undo, [&] { done = true; });
  bridge->replyPayload(bridge->indexOf("files.add"),
                       R"({"action":{"id":9,"name":"Add Files"},"problems":["Couldn't add b: gone","Couldn't add c: gone"]})");
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(undo.count(), 1);
  EXPECT_EQ(undo.undoText(), "Add Files");
  EXPECT_EQ(core->problem(), QString("Couldn't add b: gone"));
}

TEST_F(CoreTest, SettingsReplyReplacesOnlyWhatWasSent) {
  startReady();
  CoreSettings sent = core->state().settings;
  // A value the core won't keep as it is. The reply brings it back as 0, and since the settings
  // are still the ones that were sent, the reply replaces them.
  sent.recentProjectCount = -3;
  core->setSettings(sent);
  core->updateSettings(sent);
  CoreSettings normalised = sent;
  normalised.recentProjectCount = 0;
  bridge->replyPayload(bridge->indexOf("settings.update"), dumpJson(toJson(normalised)));
  ASSERT_TRUE(spinUntil([&] { return core->state().settings.recentProjectCount == 0; }));

  CoreSettings first = core->state().settings;
  first.viewType = "all";
  core->setSettings(first);
  core->updateSettings(first);
  CoreSettings second = first;
  second.viewType = "completed";
  // The settings now say "completed" while the request on its way said "all". When that reply
  // arrives the current record no longer equals the sent one, so it is ignored. Taking it would
  // undo the user's newer choice.
  core->setSettings(second);  // changed again before the reply
  bridge->replyPayload(bridge->indexOf("settings.update", 1), dumpJson(toJson(first)));
  spinFor(30);
  EXPECT_EQ(core->state().settings.viewType, "completed");
}

// The core publishes states (a sync round's, say) while a choice is on its
// way; they carry the record it replaces, and the views never fall back to
// it: the choice stays, and the reply lands.
TEST_F(CoreTest, AStatePublishedWhileSettingsAreOnTheirWayKeepsTheChoice) {
  startReady();
  const qint64 rev = core->state().revision;
  CoreSettings chosen = core->state().settings;
  chosen.defaultContext = "Cabin";
  // The two calls belong together: setSettings() changes the record the views see at once, and
  // updateSettings() sends it to the core. The choice is therefore visible before any answer.
  core->setSettings(chosen);
  core->updateSettings(chosen);
  ASSERT_TRUE(spinSent("settings.update", 1));
  bridge->publish(testing::stateJSON(true, true, rev + 1));  // the old "General"
  // The revision shows the published state was applied. Only its settings are held back while a
  // record is on its way, so the rest of the state stays current.
  ASSERT_TRUE(spinUntil([&] { return core->state().revision == rev + 1; }));
  EXPECT_EQ(core->state().settings.defaultContext, "Cabin");
  // The reply ends the time in which the choice is protected. After it the next published state
  // may change the settings again, as the last step checks.
  bridge->replyPayload(bridge->indexOf("settings.update"), dumpJson(toJson(chosen)));
  spinFor(30);
  EXPECT_EQ(core->state().settings.defaultContext, "Cabin");
  // With nothing on its way, a published state is taken as it stands.
  bridge->publish(testing::stateJSON(true, true, rev + 2));
  ASSERT_TRUE(spinUntil([&] { return core->state().revision == rev + 2; }));
  EXPECT_EQ(core->state().settings.defaultContext, "General");
}

// The core runs requests side by side, so two edits of one task sent at
// once could land in either order: each edit goes once the one before has
// its answer (a failed one too), while reads go at once.
TEST_F(CoreTest, EditsGoOneAtATimeInTheOrderMadeWhileReadsGoAtOnce) {
  startReady();
  QUndoStack undo;
  // Three edits are made before any answer. The delete concerns another task but still waits its
  // turn, so the queue is one for all edits and not one for each task.
  core->setCompleted({"t"}, true, &undo);
  core->setCompleted({"t"}, false, &undo);
  core->deleteTasks({"u"}, &undo);
  ASSERT_TRUE(spinSent("tasks.setCompleted", 1));
  core->fetchTasks({"t"}, nullptr, [](QList<TaskItem>) {});
  ASSERT_TRUE(spinSent("tasks.get", 1)) << "a read waits for no edit";
  spinFor(30);
  EXPECT_EQ(bridge->count("tasks.setCompleted"), 1);
  EXPECT_EQ(bridge->count("tasks.delete"), 0);
  EXPECT_EQ(lastBody("tasks.setCompleted"), R"({"ids":["t"],"value":true})");
  bridge->replyPayload(bridge->indexOf("tasks.setCompleted", 0), R"({"id":1,"name":"Mark as Done"})");
  ASSERT_TRUE(spinSent("tasks.setCompleted", 2));
  EXPECT_EQ(lastBody("tasks.setCompleted"), R"({"ids":["t"],"value":false})");
  spinFor(30);
  EXPECT_EQ(bridge->count("tasks.delete"), 0);
  bridge->reply(bridge->indexOf("tasks.setCompleted", 1), CoreError::refused("the core is busy"));
  ASSERT_TRUE(spinSent("tasks.delete", 1)) << "a failed edit lets the next one go";
  bridge->replyPayload(bridge->indexOf("tasks.delete", 0), R"({"id":2,"name":"Delete"})");
  // Of three edits two leave a step: the first with action 1 and the delete with action 2. The
  // refused one in between leaves none, so "Delete" is on top of a stack of two.
  ASSERT_TRUE(spinUntil([&] { return undo.count() == 2; }));
  EXPECT_EQ(undo.undoText(), "Delete");
}

// The request pool may run two calls at once in either order: a record
// chosen while another is on its way waits for it, so none overtakes another.
TEST_F(CoreTest, SettingsRecordsGoOneAtATimeInTheOrderChosen) {
  startReady();
  auto choose = [&](const char* project) {
    // Starts from the current settings, which already hold the choice made before, so each record
    // builds on the last. setSettings() has to come before the next call for that to work.
    CoreSettings s = core->state().settings;
    s.inboxEmailsProject = project;
    core->setSettings(s);
    core->updateSettings(s);
    return s;
  };
  // Gives an empty string when the request was not sent, so the comparison fails instead of
  // reading outside the list.
  auto sentProject = [&](int nth) {
    const int i = bridge->indexOf("settings.update", nth);
    return i < 0 ? std::string() : bridge->requests()[static_cast<size_t>(i)].body["inboxEmailsProject"].get<std::string>();
  };
  // The elements of a braced list are evaluated from left to right, so the order is certain. All
  // three are chosen before any answer: the first goes out and the other two wait.
  const CoreSettings sent[] = {choose("Mail"), choose("Letters"), choose("Post")};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(spinSent("settings.update", i + 1));
    spinFor(30);
    EXPECT_EQ(bridge->count("settings.update"), i + 1) << "only one on its way";
    EXPECT_EQ(sentProject(i), sent[i].inboxEmailsProject.toStdString());
    // Each answer releases the next record. The answers for "Mail" and "Letters" come when the
    // settings already say "Post", so they must not replace them, and "Post" is what remains at
    // the end.
    bridge->replyPayload(bridge->indexOf("settings.update", i), dumpJson(toJson(sent[i])));
  }
  spinFor(30);
  EXPECT_EQ(bridge->count("settings.update"), 3);
  EXPECT_EQ(core->state().settings.inboxEmailsProject, "Post");
}

// Adds an undo stack to the fixture. As a member of the derived class it is destroyed before the
// Core and the bridge, so its steps are gone while those still exist.
class UndoTest : public CoreTest {
 protected:
  // Flags a task and answers with the action; returns once the step is on the stack.
  void flag(qint64 actionID, const char* name = "Flag") {
    core->setFlagged({"t"}, true, &undo);
    // Takes the first unanswered request, not the first of that name, so the helper also works
    // after an earlier flag in the same test.
    bridge->replyPayload(bridge->firstPending("tasks.setFlagged"),
                         QByteArray(R"({"id":)") + QByteArray::number(actionID) + R"(,"name":")" + name + R"("})");
    // Waits for exactly one step, so the stack must be empty when the helper is called. Clear it
    // before a second use.
    ASSERT_TRUE(spinUntil([&] { return undo.count() == 1; }));
  }

  // Gives the action id in the nth "undo" request, counted from zero, or -1 if there is none. The
  // ids used in these tests are positive, so -1 can't be mistaken for one.
  qint64 undoID(int nth) {
    int i = bridge->indexOf("undo", nth);
    return i < 0 ? -1 : bridge->requests()[static_cast<size_t>(i)].body["id"].get<qint64>();
  }

  QUndoStack undo;
};

TEST_F(UndoTest, UndoThenRedoChainsTheCoresActions) {
  startReady();
  flag(42);
  EXPECT_EQ(undo.undoText(), "Flag");
  // Undoing action 42 is itself an action of the core, here 43. The redo therefore sends another
  // "undo" request, with 43, and the step has to remember the latest id and not the one it was
  // made with.
  undo.undo();
  ASSERT_TRUE(spinSent("undo"));
  EXPECT_EQ(undoID(0), 42);
  EXPECT_EQ(undo.redoText(), "Flag");
  bridge->replyPayload(bridge->indexOf("undo", 0), R"({"id":43,"name":"Flag"})");
  spinFor(10);
  undo.redo();
  ASSERT_TRUE(spinSent("undo", 2));
  EXPECT_EQ(undoID(1), 43);
  EXPECT_EQ(undo.undoText(), "Flag");
}

TEST_F(UndoTest, RedoBeforeTheUndoIsAnsweredWaitsForItsID) {
  startReady();
  flag(42);
  undo.undo();
  // Called before the id of the undoing action is known. Sending 42 again would be wrong, so the
  // redo is held until the answer brings 77, and then goes out with that.
  undo.redo();
  ASSERT_TRUE(spinSent("undo"));
  spinFor(30);
  EXPECT_EQ(bridge->count("undo"), 1);  // the redo waits for the undo's answer
  bridge->replyPayload(bridge->indexOf("undo", 0), R"({"id":77,"name":"Flag"})");
  ASSERT_TRUE(spinSent("undo", 2));
  EXPECT_EQ(undoID(1), 77);
}

TEST_F(UndoTest, ARefusedOrEmptyUndoEndsTheChain) {
  // Two ways for the chain to end: a refusal, which the user is told about, and a reply with id 0,
  // which means nothing was recorded and stays quiet. In both there is no id left for a redo to
  // send.
  struct Case {
    Bridge::Reply answer;
    bool problem;
  } cases[] = {{Bridge::Reply(CoreError::refused("that can no longer be undone")), true},
               {Bridge::Reply(QByteArray(R"({"id":0,"name":"Flag"})")), false}};
  startReady();
  for (const Case& c : cases) {
    // Both are left over from the round before. The step would break the count that flag() waits
    // for, and the old problem would make the quiet case look like a failure.
    undo.clear();
    core->dismissProblem();
    const int before = bridge->count("undo");
    flag(5);
    undo.undo();
    ASSERT_TRUE(spinSent("undo", before + 1));
    bridge->reply(bridge->indexOf("undo", before), c.answer);
    spinFor(20);
    EXPECT_EQ(core->hasProblem(), c.problem);
    // QUndoStack still allows this redo, since it knows nothing of the answer. The step itself has
    // to notice that it has no id and send nothing.
    undo.redo();
    spinFor(30);
    EXPECT_EQ(bridge->count("undo"), before + 1);  // the redo sends nothing
  }
  EXPECT_EQ(core->problem(), std::nullopt);
}

TEST_F(UndoTest, NothingToUndoRegistersNoStep) {
  startReady();
  core->setFlagged({"t"}, true, &undo);
  // Id 0 says the edit changed nothing, so a step for it would be an undo without effect in the
  // menu.
  bridge->replyPayload(bridge->indexOf("tasks.setFlagged"), R"({"id":0,"name":"Flag"})");
  // The reverse case: the core records action 8, but no stack was given, so there is nowhere to
  // register it. As edits go one at a time, this one is sent only after the answer above.
  core->setFlagged({"t"}, true, nullptr);
  ASSERT_TRUE(spinSent("tasks.setFlagged", 2));
  bridge->replyPayload(bridge->indexOf("tasks.setFlagged", 1), R"({"id":8,"name":"Flag"})");
  spinFor(30);
  EXPECT_EQ(undo.count(), 0);

  // A task the core no longer has: its words in problem, no step.
  core->updateTask(TaskItem{}, &undo);
  bridge->reply(bridge->indexOf("task.update"), CoreError::refused("that task no longer exists"));
  ASSERT_TRUE(spinUntil([&] { return core->hasProblem(); }));
  EXPECT_EQ(core->problem(), QString("that task no longer exists"));
  EXPECT_EQ(undo.count(), 0);
}

TEST(PendingAction, ResolveWakesEveryWaiterInOrder) {
  auto p = PendingAction::unresolved();
  std::vector<std::pair<int, std::optional<qint64>>> woke;
  // Waiters are kept in the order they asked, and resolve() calls them before it returns, so the
  // test needs no event loop. Both get the same id: 9 goes to 1 and then to 2.
  p->value([&](std::optional<qint64> id) { woke.push_back({1, id}); });
  p->value([&](std::optional<qint64> id) { woke.push_back({2, id}); });
  EXPECT_TRUE(woke.empty());
  p->resolve(9);
  EXPECT_EQ(woke, (std::vector<std::pair<int, std::optional<qint64>>>{{1, 9}, {2, 9}}));
  bool atOnce = false;
  // Asked after the answer is known, so the callback runs within the call. A late waiter must not
  // be queued, as no further resolve() would come to wake it.
  p->value([&](std::optional<qint64> id) { atOnce = id == 9; });
  EXPECT_TRUE(atOnce);
}

}  // namespace
}  // namespace nimbrel::ui
