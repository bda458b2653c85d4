// The desktop search on the 100,000-task fixture:
//
//   search.index.catchup   the catch-up indexing every task from the start
//                          (pages of 500 of "changes" through the Core client,
//                          written into a new index), beside reading the same
//                          pages of "changes" alone through the same client.
//   search.provider.query  a GetInitialResultSet of the search provider
//                          program over that index, timed over D-Bus from
//                          the call to its reply (p50), beside the 20 ms it
//                          must stay within.
//
// The core runs in this process on a copy of the fixture. The fixture's
// database belongs to no signed-in session, and indexing applies only while
// one is: the published state reaches the client marked logged in. The
// provider runs as its own program on a session bus of this benchmark's own.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchkit.h"
#include "client/core.h"
#include "client/core_link.h"
#include "environment/search_catch_up.h"
#include "searchindex/index_file.h"

#ifndef NIMBREL_SEARCH_PROVIDER
#error "the provider's path comes from the build"
#endif

namespace {

namespace ui = nimbrel::ui;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::SampleMicros;

// Three rounds, the median of each side: one round on a busy machine can
// land on a burst of load on either side.
const int kRounds = nimbrel::bench::Pick(3, 1);
// A word of the fixture's vocabulary, in about 1 % of its task names (and
// in some notes); the row fails if it finds nothing.
constexpr const char* kTerm = "recipe";

// What the benchmark leaves behind unless it ends it itself, since
// quick_exit runs no destructors: the copy of the fixture and the index
// (most of a gigabyte), the session bus and the provider.
QTemporaryDir* home = nullptr;
std::vector<QProcess*> children;

void endEverything() {
  for (QProcess* p : children) {
    p->kill();
    p->waitForFinished();
  }
  if (home) home->remove();
}

[[noreturn]] void die(const QString& why) {
  endEverything();
  std::fprintf(stderr, "bench-search: %s\n", qUtf8Printable(why));
  std::fflush(nullptr);
  std::quick_exit(1);
}

// Waits for events rather than polling for them: processEvents with a time
// limit never blocks, and a main thread spinning at full speed takes a core
// from the threads being measured. The tick bounds how late the time limit
// is noticed.
bool spin(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.start(50);
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The core's bridge, with every published state marked logged in.
class LoggedIn final : public ui::Bridge {
 public:
  explicit LoggedIn(std::shared_ptr<Bridge> inner) : inner_(std::move(inner)) {}
  ui::Expected<void> start() override { return inner_->start(); }
  void call(const QByteArray& name, const QByteArray& body, Completion done) override {
    inner_->call(name, body, std::move(done));
  }
  Stop startEvents(StateSink sink) override {
    return inner_->startEvents([sink = std::move(sink)](const QByteArray& state) {
      ui::Json j = ui::Json::parse(state.toStdString(), nullptr, false);
      if (j.is_object() && j["auth"].is_object()) j["auth"]["loggedIn"] = true;
      sink(QByteArray::fromStdString(j.dump()));
    });
  }

 private:
  std::shared_ptr<Bridge> inner_;
};

struct NoWatermark : ui::Watermark {
  std::optional<double> read() const override { return std::nullopt; }
  void write(double) override {}
  void remove() override {}
};

struct ManualTimer : ui::QuietTimer {
  std::function<void()> pending;
  void start(std::chrono::milliseconds, std::function<void()> fn) override { pending = std::move(fn); }
  void stop() override { pending = nullptr; }
};

// Every page of "changes" from the start, nothing done with them; tasks read.
int readPages(ui::Core& core) {
  double since = 0;
  int tasks = 0;
  for (;;) {
    std::optional<ui::ChangesReply> page;
    bool done = false;
    core.fetchChanges(since, ui::SearchCatchUp::kPage, nullptr,
                      [&](ui::Expected<std::optional<ui::ChangesReply>> r) {
                        if (r.ok() && r.value()) page = *r.value();
                        done = true;
                      });
    if (!spin([&] { return done; }, 60000) || !page) die("a page of changes failed");
    tasks += static_cast<int>(page->tasks.size());
    if (page->tasks.size() < ui::SearchCatchUp::kPage) return tasks;
    since = page->next;
  }
}

// The catch-up from the start into the new index at path.
void catchUp(ui::Core& core, const QString& path) {
  auto timer = std::make_unique<ManualTimer>();
  ManualTimer* t = timer.get();
  auto indexer = std::make_unique<ui::LocalTaskIndexer>(path);
  ui::LocalTaskIndexer* written = indexer.get();
  ui::SearchCatchUp run(&core, std::move(indexer), std::make_unique<NoWatermark>(), std::move(timer));
  bool ended = false;
  QObject::connect(&run, &ui::SearchCatchUp::runEnded, [&] { ended = true; });
  run.restartIndexing();
  if (!t->pending) die("indexing does not apply");
  std::exchange(t->pending, nullptr)();
  if (!spin([&] { return ended; }, 600000)) die("the catch-up did not end");
  written->waitForJobs();
}

// The tasks the index at path holds.
qint64 indexedTasks(const QString& path) {
  auto index = nimbrel::searchindex::IndexFile::Open(path, nimbrel::searchindex::IndexFile::Mode::Read, nullptr);
  return index ? index->Count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const QString dir = QString::fromStdString(nimbrel::bench::Dir());
  const QString fixture = QString::fromStdString(nimbrel::bench::FixturePath());
  if (!QFile::exists(fixture)) die("no fixture at " + fixture + " (make bench makes it)");
  QTemporaryDir made(dir + "/search-XXXXXX");
  home = &made;
  QDir().mkpath(made.filePath("data"));
  if (!QFile::copy(fixture, made.filePath("data/nimbrel.sqlite"))) die("cannot copy the fixture");
  // The copy's half a gigabyte goes to disk now, not while the index's own
  // writes are timed.
  ::sync();

  // A session bus of the benchmark's own, before Qt's D-Bus layer looks for one.
  QProcess bus;
  children.push_back(&bus);
  bus.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address"});
  if (!bus.waitForReadyRead(10000)) die("dbus-daemon did not start");
  const QByteArray address = bus.readLine().trimmed();
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);

  QCoreApplication app(argc, argv);
  ui::Core core(std::make_shared<LoggedIn>(std::make_shared<ui::CoreLink>()));
  ui::StartOptions opts;
  opts.dataDir = made.filePath("data");
  opts.cacheDir = made.filePath("cache");
  opts.testing = true;
  opts.baseURL = QStringLiteral("http://127.0.0.1:9/api/v1");
  bool started = false;
  core.start(opts, [&] { started = true; });
  // A state published before "configure" ended may come after its reply
  // and, of the same revision, be applied: the next one is ready again.
  auto up = [&] { return core.isReady() && core.state().auth.loggedIn; };
  if (!spin([&] { return started && (up() || core.hasStartFailed()); }, 120000) || !up()) {
    die("the core did not start: " + core.problemText());
  }

  // ---- search.index.catchup, rounds taking turns with the anchor
  const QString index = made.filePath("cache/search-index.sqlite");
  std::vector<double> ours, anchor;
  int tasks = 0;
  qint64 indexed = 0;
  readPages(core);  // warm the database's pages
  for (int round = 0; round < kRounds; ++round) {
    anchor.push_back(nimbrel::bench::TimeSeconds([&] { tasks = readPages(core); }));
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(index + suffix);
    ours.push_back(nimbrel::bench::TimeSeconds([&] { catchUp(core, index); }));
    indexed = indexedTasks(index);
    // A catch-up that indexed less than the feed holds timed less work.
    if (indexed != tasks) die(QStringLiteral("the index holds %1 of %2 tasks").arg(indexed).arg(tasks));
  }
  std::printf("  (%d tasks in the feed, %lld in the index, %s)\n", tasks, static_cast<long long>(indexed),
              qUtf8Printable(QString::number(QFileInfo(index).size() / 1e6, 'f', 1) + " MB"));
  Record({"search.index.catchup", "s", Percentile(ours, 50), "the same pages of \"changes\" alone, median",
          Percentile(anchor, 50)});

  // ---- search.provider.query
  QProcess provider;
  children.insert(children.begin(), &provider);
  provider.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  provider.start(NIMBREL_SEARCH_PROVIDER, {"--index", index});
  QDBusConnection session = QDBusConnection::sessionBus();
  if (!spin([&] { return session.interface()->isServiceRegistered("com.nimbrel.nimbrel.SearchProvider").value(); },
            10000)) {
    die("the provider did not start");
  }
  QDBusInterface search("com.nimbrel.nimbrel.SearchProvider", "/com/nimbrel/nimbrel/SearchProvider",
                        "org.gnome.Shell.SearchProvider2", session);
  int hits = -1;
  auto query = [&] {
    QDBusReply<QStringList> r = search.call("GetInitialResultSet", QStringList{kTerm});
    if (!r.isValid()) die("GetInitialResultSet: " + r.error().message());
    hits = static_cast<int>(r.value().size());
  };
  for (int i = 0; i < nimbrel::bench::Pick(20, 0); ++i) query();
  std::vector<double> calls = SampleMicros(nimbrel::bench::Pick(200, 1), query);
  std::printf("  (\"%s\" gives %d results; p95 %.2f ms)\n", kTerm, hits, Percentile(calls, 95) / 1000);
  // A search that finds nothing would time an empty answer.
  if (hits <= 0) die(QStringLiteral("\"%1\" finds nothing in the index").arg(QLatin1String(kTerm)));
  Record({"search.provider.query", "ms", Percentile(calls, 50) / 1000, "the 20 ms target", 20});

  endEverything();
  std::fflush(nullptr);
  std::quick_exit(0);
}
