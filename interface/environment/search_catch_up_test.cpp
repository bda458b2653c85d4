// The desktop search index's catch-up inside AppEnvironment, against a fake
// bridge, a fake indexer and a quiet period the test ends: pages and the
// watermark, restarts, and what switching off and logging out stop. Then
// the item a task becomes, and the real indexer over a file.
#include "environment/search_catch_up.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "environment/app_environment.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/fifos.h"
#include "kit/testing/qt_test_main.h"
#include "records/shown_text.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::spinUntil;

struct FakeIndexer : TaskIndexer {
  struct Page {
    QStringList ids;
    QStringList deleted;
    Done done;
  };
  std::vector<Page> pages;
  int deletes = 0;
  bool madeAnew = false;

  void indexTasks(const QList<TaskItem>& tasks, QObject*, Done done) override {
    Page p;
    for (const TaskItem& t : tasks) (t.deleted ? p.deleted : p.ids).append(t.id);
    p.done = std::move(done);
    pages.push_back(std::move(p));
  }
  void deleteAll() override { ++deletes; }
  bool takeMadeAnew() override { return std::exchange(madeAnew, false); }
  void complete(size_t i, bool ok = true, const QString& error = {}) { pages.at(i).done(ok, error); }
};

struct FakeTimer : QuietTimer {
  std::function<void()> pending;
  std::chrono::milliseconds delay{0};
  int starts = 0;
  void start(std::chrono::milliseconds after, std::function<void()> fn) override {
    delay = after;
    pending = std::move(fn);
    ++starts;
  }
  void stop() override { pending = nullptr; }
  // The quiet period ends.
  bool fire() {
    if (!pending) return false;
    std::exchange(pending, nullptr)();
    return true;
  }
};

struct MemoryWatermark : Watermark {
  std::optional<double> value;
  int writes = 0;
  std::optional<double> read() const override { return value; }
  void write(double v) override {
    value = v;
    ++writes;
  }
  void remove() override { value.reset(); }
};

QByteArray stateWith(const char* extra) {
  Json j = parseJson(testing::stateJSON(true, true, 1), nullptr).value();
  j["dataAccount"] = "a@example.org";
  Json more = Json::parse(extra);
  for (auto it = more.begin(); it != more.end(); ++it) j[it.key()] = it.value();
  return dumpJson(j);
}

// The reply of "changes": n tasks named after their number from first on
// (the deleted ones among them marked), and next.
QByteArray changes(int first, int n, double next, const QStringList& deleted = {}) {
  Json tasks = Json::array();
  for (int i = first; i < first + n; ++i) {
    const QString id = QStringLiteral("t%1").arg(i);
    tasks.push_back({{"id", id.toStdString()}, {"name", "Task " + std::to_string(i)}, {"deleted", deleted.contains(id)}});
  }
  return dumpJson(Json{{"tasks", tasks}, {"next", next}});
}

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_shared<FakeBridge>();
    env = std::make_unique<AppEnvironment>(bridge, AppEnvironment::Options{"/data", "/cache", std::nullopt, false});
    auto i = std::make_unique<FakeIndexer>();
    auto w = std::make_unique<MemoryWatermark>();
    auto t = std::make_unique<FakeTimer>();
    indexer = i.get();
    watermark = w.get();
    timer = t.get();
    auto catchUp = std::make_unique<SearchCatchUp>(env->core(), std::move(i), std::move(w), std::move(t));
    catchUpPtr = catchUp.get();
    env->setSearchIndex(std::move(catchUp));
  }

  void startWith(const QByteArray& state) {
    env->start();
    ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("configure") >= 0; }));
    bridge->replyPayload(bridge->firstPending("configure"), state);
    ASSERT_TRUE(spinUntil([&] { return env->core()->isReady(); }));
    settle();
  }
  // Publishes a state and lets the environment react to it.
  void publish(const QByteArray& state) {
    const qint64 revision = Json::parse(state.toStdString())["revision"].get<qint64>();
    bridge->publish(state);
    ASSERT_TRUE(spinUntil([&] { return env->core()->state().revision == revision; }));
    settle();
  }
  // Runs what the event loop has queued (the state's reaction, replies).
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // The "changes" request waiting for its reply: its since.
  std::optional<double> pendingSince(int waitMs = 200) {
    spinUntil([&] { return bridge->firstPending("changes") >= 0; }, waitMs);
    const int i = bridge->firstPending("changes");
    if (i < 0) return std::nullopt;
    EXPECT_EQ(bridge->requests().at(i).body["limit"], 500);
    return bridge->requests().at(i).body["since"].get<double>();
  }
  void replyChanges(const QByteArray& payload) {
    bridge->replyPayload(bridge->firstPending("changes"), payload);
    settle();
  }

  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<AppEnvironment> env;
  FakeIndexer* indexer = nullptr;
  MemoryWatermark* watermark = nullptr;
  FakeTimer* timer = nullptr;
  SearchCatchUp* catchUpPtr = nullptr;
};

TEST_F(CatchUpTest, PagesUntilAnEmptyOneTheWatermarkMovingAfterEachWrittenPage) {
  struct Case {
    int tasks;
    std::vector<int> pages;  // as the core answers them, then an empty one
  };
  // More pages than may be with the indexer at once: the rest wait for
  // pages to be written.
  static_assert(SearchCatchUp::kPagesAhead < 10);
  const Case many{4600, {500, 500, 500, 500, 500, 500, 500, 500, 500, 100}};
  // Pages the core cut short at 8 MiB of tasks (large notes), with more
  // after them: 84 of 92, then 8; and a short page between full ones.
  const Case cut{92, {84, 8}};
  const Case cutBetween{1160, {500, 160, 500}};
  for (const Case& c : {Case{1200, {500, 500, 200}}, Case{500, {500}}, many, cut, cutBetween}) {
    SCOPED_TRACE(c.tasks);
    TearDown();
    SetUp();
    startWith(stateWith("{}"));
    ASSERT_EQ(timer->delay, std::chrono::milliseconds(3000));
    ASSERT_TRUE(timer->fire());
    // The core answers each request with the next page (then an empty
    // one); the indexer writes pages when nothing else is waiting.
    std::vector<double> nexts;  // of the pages handed over
    size_t written = 0;
    int sent = 0;
    bool ended = false;  // the empty page was answered
    for (int step = 0; step < 40; ++step) {
      // A request is waited for only where one is due: after a page with
      // tasks, with room at the indexer (any other one is still seen, and
      // counted below).
      const bool full = indexer->pages.size() - written >= static_cast<size_t>(SearchCatchUp::kPagesAhead);
      const bool due = !full && !ended;
      if (std::optional<double> since = pendingSince(due ? 200 : 0)) {
        EXPECT_EQ(*since, nexts.empty() ? 0 : nexts.back());
        const size_t p = nexts.size();
        const int n = p < c.pages.size() ? c.pages[p] : 0;
        const double next = n > 0 ? 1000 + sent + n : *since;
        replyChanges(changes(sent, n, next));
        sent += n;
        if (n > 0) nexts.push_back(next);
        ended = ended || n == 0;
        // Never more than kPagesAhead pages with the indexer.
        EXPECT_LE(indexer->pages.size() - written, static_cast<size_t>(SearchCatchUp::kPagesAhead));
      } else if (written < indexer->pages.size()) {
        // Not before the page is written.
        EXPECT_EQ(watermark->value, written == 0 ? std::nullopt : std::optional<double>(nexts[written - 1]));
        indexer->complete(written++);
        settle();
        EXPECT_EQ(watermark->value, nexts[written - 1]);
      } else {
        break;
      }
    }
    ASSERT_EQ(indexer->pages.size(), c.pages.size());
    for (size_t p = 0; p < c.pages.size(); ++p) EXPECT_EQ(indexer->pages[p].ids.size(), c.pages[p]);
    EXPECT_EQ(sent, c.tasks) << "every task indexed";
    // After the last page, one more request; its empty answer ends the run.
    EXPECT_EQ(bridge->count("changes"), static_cast<int>(c.pages.size()) + 1);
    EXPECT_EQ(watermark->writes, static_cast<int>(c.pages.size()));
    EXPECT_EQ(watermark->value, nexts.back());
    EXPECT_FALSE(catchUpPtr->isRunning());
  }
}

TEST_F(CatchUpTest, EachStateChangeRestartsTheWaitAndOnlyWhileIndexingApplies) {
  startWith(stateWith("{}"));
  EXPECT_EQ(timer->starts, 1);
  publish(stateWith(R"({"revision":2})"));
  EXPECT_EQ(timer->starts, 2);  // a burst of changes: still waiting
  ASSERT_TRUE(timer->fire());
  ASSERT_EQ(pendingSince(), 0);
  // A change while the page is asked for: that run is over, its page is not
  // indexed, and the next run asks again from the same place.
  publish(stateWith(R"({"revision":3})"));
  replyChanges(changes(0, 3, 1003));
  EXPECT_TRUE(indexer->pages.empty());
  EXPECT_EQ(watermark->value, std::nullopt);
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(pendingSince(), 0);
  replyChanges(changes(0, 3, 1003));
  ASSERT_EQ(indexer->pages.size(), 1u);
  indexer->complete(0);
  settle();
  EXPECT_EQ(watermark->value, 1003);

  // Not logged in, a demo, or the setting off: no run starts.
  for (const char* state : {R"({"revision":4,"auth":{"loggedIn":false,"email":"","step":"email","working":false}})",
                            R"({"revision":5,"demo":true})"}) {
    SCOPED_TRACE(state);
    const int starts = timer->starts;
    publish(stateWith(state));
    EXPECT_EQ(timer->starts, starts);
    EXPECT_FALSE(timer->pending);
  }
}

TEST_F(CatchUpTest, SwitchingOffOrLoggingOutLeavesNothingIndexedAfterwards) {
  startWith(stateWith("{}"));
  // Off during the quiet period: nothing is asked, the index is emptied.
  env->setIndexInSpotlight(false);
  EXPECT_FALSE(timer->fire());
  EXPECT_EQ(indexer->deletes, 1);
  settle();
  EXPECT_EQ(bridge->count("changes"), 0);

  // Off while a page is asked for: the page that comes back is dropped.
  env->setIndexInSpotlight(true);
  settle();  // the setting's own state change restarts the wait
  ASSERT_TRUE(timer->fire());
  ASSERT_EQ(pendingSince(), 0);
  env->setIndexInSpotlight(false);
  replyChanges(changes(0, 10, 1010));
  EXPECT_TRUE(indexer->pages.empty());
  EXPECT_EQ(indexer->deletes, 2);

  // Logged out while a page is written: the watermark stays removed, and no
  // further page is asked for.
  env->setIndexInSpotlight(true);
  settle();
  ASSERT_TRUE(timer->fire());
  ASSERT_EQ(pendingSince(), 0);
  replyChanges(changes(0, 500, 1500));
  ASSERT_EQ(indexer->pages.size(), 1u);
  ASSERT_EQ(pendingSince(), 1500);  // the next page is under way too
  publish(stateWith(R"({"revision":9,"dataAccount":null,"auth":{"loggedIn":false,"email":"","step":"email","working":false}})"));
  EXPECT_EQ(indexer->deletes, 3);
  replyChanges(changes(500, 500, 2000));
  indexer->complete(0);
  settle();
  EXPECT_EQ(indexer->pages.size(), 1u);
  EXPECT_EQ(watermark->value, std::nullopt);
  EXPECT_EQ(bridge->firstPending("changes"), -1);
  EXPECT_FALSE(timer->pending);
}

TEST_F(CatchUpTest, AFailedWriteKeepsTheWatermarkAndANewIndexStartsOver) {
  startWith(stateWith("{}"));
  watermark->value = 42;
  ASSERT_TRUE(timer->fire());
  ASSERT_EQ(pendingSince(), 42);
  replyChanges(changes(0, 500, 542));
  ASSERT_EQ(pendingSince(), 542);  // asked for while the first is written
  replyChanges(changes(500, 10, 552));
  ASSERT_EQ(indexer->pages.size(), 2u);
  ASSERT_EQ(pendingSince(), 552);  // and the page after it
  indexer->complete(0, false, "disk I/O error");
  settle();
  indexer->complete(1);  // written, but after a page that was not
  settle();
  replyChanges(changes(510, 5, 557));  // the run has ended: dropped
  EXPECT_EQ(indexer->pages.size(), 2u);
  EXPECT_EQ(watermark->value, 42);  // the pages come again next time
  EXPECT_EQ(watermark->writes, 0);
  EXPECT_FALSE(catchUpPtr->isRunning());

  publish(stateWith(R"({"revision":2})"));
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(pendingSince(), 42);
  replyChanges(changes(0, 0, 42));  // nothing: the run ends, the watermark stays
  EXPECT_EQ(watermark->value, 42);
  EXPECT_FALSE(catchUpPtr->isRunning());

  // The index file was made anew (the cache was cleared): everything again.
  indexer->madeAnew = true;
  publish(stateWith(R"({"revision":3})"));
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(pendingSince(), 0);
}

// The watermark in the settings file, and a FIFO in its place (which would
// hold the main thread at the open): no watermark, nothing written, no
// wait; the next catch-up is then a whole one.
TEST(SettingsWatermarkTest, KeptInTheSettingsFileAndNeverWaitsOnAFifo) {
  QTemporaryDir dir;
  const QString conf = dir.filePath("nimbrel.conf");
  SettingsWatermark mark(conf, "/index");
  EXPECT_EQ(mark.read(), std::nullopt);
  mark.write(42.5);
  EXPECT_EQ(mark.read(), 42.5);
  EXPECT_EQ(SettingsWatermark(conf, "/another-index").read(), std::nullopt);
  mark.remove();
  EXPECT_EQ(mark.read(), std::nullopt);

  ASSERT_TRUE(QFile::remove(conf));
  testing::Fifos fifos;
  ASSERT_TRUE(fifos.make(conf));
  mark.write(7);
  EXPECT_EQ(mark.read(), std::nullopt);
  mark.remove();
  EXPECT_FALSE(fifos.opened()) << "the settings file was opened as a FIFO";
}

TEST(IndexItemForTask, TheItemOfATask) {
  auto task = [](auto edit) {
    TaskItem t;
    t.id = "t";
    t.name = "Dentist";
    t.context = "Home";
    t.category = "Health";
    t.project = "Visits";
    edit(t);
    return IndexItemForTask(t);
  };
  const Date due = Date::fromSecs(1'767'258'000), start = Date::fromSecs(1'767'254'400);

  const searchindex::IndexItem plain = task([](TaskItem&) {});
  EXPECT_EQ(plain.title, "Dentist");
  EXPECT_EQ(plain.description, QStringLiteral("Health › Visits"));
  EXPECT_EQ(plain.keywords, (QStringList{"Home", "Health", "Visits"}));
  EXPECT_FALSE(plain.startDate || plain.endDate || plain.latitude || plain.longitude);

  EXPECT_EQ(task([](TaskItem& t) { t.category = t.project = t.context = ""; }).description, QStringLiteral(" › "));
  EXPECT_EQ(task([](TaskItem& t) { t.category = t.project = t.context = ""; }).keywords, (QStringList{"", "", ""}));
  EXPECT_EQ(task([](TaskItem& t) { t.notes = "Bring the card"; }).description,
            QStringLiteral("Health › Visits\nBring the card"));

  // The notes are cut after 1,000 characters as a reader counts them: an e
  // with a combining accent is one.
  const QString accented = QStringLiteral("e\u0301");
  const searchindex::IndexItem longNotes = task([&](TaskItem& t) { t.notes = accented.repeated(1001); });
  EXPECT_EQ(longNotes.description, QStringLiteral("Health › Visits\n") + accented.repeated(1000));

  // A long name: its part a result shows, as every view shows it.
  const QString longName = QStringLiteral("Lorem ipsum dolor ").repeated(1000);
  const searchindex::IndexItem named = task([&](TaskItem& t) { t.name = longName; });
  EXPECT_EQ(named.title, shownText(longName));
  EXPECT_LE(named.title.size(), kShownTextChars);

  const searchindex::IndexItem dueOnly = task([&](TaskItem& t) { t.dueDate = due; });
  EXPECT_EQ(dueOnly.startDate, 0.0);  // the unset epoch
  EXPECT_EQ(dueOnly.endDate, due.secs());
  const searchindex::IndexItem both = task([&](TaskItem& t) {
    t.startDate = start;
    t.dueDate = due;
  });
  EXPECT_EQ(both.startDate, start.secs());
  const searchindex::IndexItem startOnly = task([&](TaskItem& t) { t.startDate = start; });
  EXPECT_FALSE(startOnly.startDate || startOnly.endDate);

  EXPECT_FALSE(task([](TaskItem& t) { t.altitude = 30; }).latitude);
  const searchindex::IndexItem east = task([](TaskItem& t) { t.longitude = 13.4; });
  EXPECT_EQ(east.latitude, 0.0);
  EXPECT_EQ(east.longitude, 13.4);
}

TEST(LocalTaskIndexer, WritesInOrderOnItsOwnThread) {
  QTemporaryDir dir;
  const QString path = dir.filePath("cache/nimbrel/search-index.sqlite");
  LocalTaskIndexer indexer(path);
  EXPECT_TRUE(indexer.takeMadeAnew());
  EXPECT_FALSE(indexer.takeMadeAnew());

  auto task = [](const char* id, const char* name, bool deleted = false) {
    TaskItem t;
    t.id = id;
    t.name = name;
    t.deleted = deleted;
    return t;
  };
  QObject ctx;
  std::vector<bool> done;
  auto record = [&](bool ok, const QString& error) {
    EXPECT_TRUE(ok) << error.toStdString();
    done.push_back(ok);
  };
  indexer.indexTasks({task("a", "Buy milk"), task("b", "Walk the dog")}, &ctx, record);
  indexer.indexTasks({task("a", "Buy milk", true), task("c", "Milk the cow")}, &ctx, record);
  ASSERT_TRUE(spinUntil([&] { return done.size() == 2; }));
  {
    auto reader = searchindex::IndexFile::Open(path, searchindex::IndexFile::Mode::Read, nullptr);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Search({"milk"}, 10), QStringList{"c"});
    EXPECT_EQ(reader->Count(), 2);
  }

  // A deletion asked for right after a page runs after it: nothing stays.
  indexer.indexTasks({task("d", "Milk again")}, &ctx, record);
  indexer.deleteAll();
  indexer.waitForJobs();
  auto reader = searchindex::IndexFile::Open(path, searchindex::IndexFile::Mode::Read, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Count(), 0);
  ASSERT_TRUE(spinUntil([&] { return done.size() == 3; }));
}

TEST(LocalTaskIndexer, ADamagedIndexFailsItsPagesThenStartsAnew) {
  QTemporaryDir dir;
  const QString path = dir.filePath("cache/nimbrel/search-index.sqlite");
  auto task = [](const char* id, const char* name) {
    TaskItem t;
    t.id = id;
    t.name = name;
    return t;
  };
  QObject ctx;
  std::vector<std::pair<bool, QString>> done;
  auto record = [&](bool ok, const QString& error) { done.emplace_back(ok, error); };
  {
    LocalTaskIndexer indexer(path);
    indexer.indexTasks({task("a", "Buy milk"), task("b", "Walk the dog")}, &ctx, record);
    ASSERT_TRUE(spinUntil([&] { return done.size() == 1; }));
    ASSERT_TRUE(done[0].first) << done[0].second.toStdString();
  }
  // Everything past the file's first page overwritten.
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_GT(f.size(), 16384);
    ASSERT_TRUE(f.seek(16384));
    ASSERT_EQ(f.write(QByteArray(f.size() - 16384, '\xff')), f.size() - 16384);
  }
  LocalTaskIndexer indexer(path);
  indexer.takeMadeAnew();
  indexer.indexTasks({task("c", "Milk the cow")}, &ctx, record);
  ASSERT_TRUE(spinUntil([&] { return done.size() == 2; }));
  EXPECT_FALSE(done[1].first);
  EXPECT_FALSE(done[1].second.isEmpty());
  // A new index is there by the time the failure is told, and says it was
  // made anew (so the next catch-up starts from the beginning).
  EXPECT_TRUE(indexer.takeMadeAnew());
  indexer.indexTasks({task("c", "Milk the cow")}, &ctx, record);
  ASSERT_TRUE(spinUntil([&] { return done.size() == 3; }));
  EXPECT_TRUE(done[2].first) << done[2].second.toStdString();
  auto reader = searchindex::IndexFile::Open(path, searchindex::IndexFile::Mode::Read, nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Search({"milk"}, 10), QStringList{"c"});
  EXPECT_EQ(reader->Count(), 1);
}

}  // namespace
}  // namespace nimbrel::ui
