// Quitting waits for the edits under way: the app quits in the same turn in
// which it sent 200 new tasks, and every one of them is in the database when
// the core opens it again; notes typed into the inspector are saved when the
// app is told to end (SIGTERM) before their pause is over; a setting typed
// without Return is saved when the app quits.
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "kit/testing/qt_test_main.h"

#ifndef QUIT_PROBE
#error "the probe's path comes from the build"
#endif

namespace nimbrel::ui {
namespace {

using testing::spinUntil;

// Runs the probe in a fresh home (offline) and then lists, with a core of
// its own, the tasks of the probe's database that match search.
class Quit : public ::testing::Test {
 protected:
  void runProbe(const QString& mode, const char* expectedLine) {
    ASSERT_TRUE(home.isValid());
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("NIMBREL_SERVICE_URL", "http://127.0.0.1:9/api/v1");  // nothing listens: offline
    if (!mode.isEmpty()) env.insert("NIMBREL_QUIT_PROBE", mode);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QUIT_PROBE), {});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    ASSERT_TRUE(p.readAllStandardOutput().contains(expectedLine));
  }

  std::optional<ListReply> list(Core& core, const QString& search) {
    StartOptions opts;
    opts.dataDir = home.filePath("data/nimbrel");
    opts.cacheDir = home.filePath("cache/nimbrel");
    opts.testing = true;
    opts.baseURL = QStringLiteral("http://127.0.0.1:9/api/v1");
    bool started = false;
    core.start(opts, [&] { started = true; });
    // Readiness, not the start's reply: a state the core published before
    // "configure" ended may arrive after the reply and, being of the same
    // revision, be applied; the next state is ready again.
    if (!spinUntil([&] { return started && (core.isReady() || core.hasStartFailed()); }, 20000) ||
        !core.isReady()) {
      ADD_FAILURE() << "the core did not start: " << core.problemText().toStdString();
      return std::nullopt;
    }
    TaskQuery q;
    q.search = search;
    q.limit = 300;
    std::optional<Expected<std::optional<ListReply>>> r;
    core.listTasks(q, nullptr, [&](auto reply) { r = reply; });
    if (!spinUntil([&] { return r.has_value(); }, 10000) || !r->ok()) {
      ADD_FAILURE() << "no list: " << (r ? r->error().description().toStdString() : "no reply");
      return std::nullopt;
    }
    return r->value();
  }

  QTemporaryDir home;
};

// Both probes run over one data folder, which one core then reads (a
// process starts the core once).
TEST_F(Quit, WaitsForTheEditsUnderWayAndSavesTheOpenEditorFirst) {
  runProbe({}, "probe: 200 tasks sent");
  runProbe(QStringLiteral("notes"), "probe: notes typed");
  runProbe(QStringLiteral("settings"), "probe: setting typed as \"Typed before quitting\"");
  Core core(std::make_shared<CoreLink>());
  const std::optional<ListReply> added = list(core, QStringLiteral("saved before quitting"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->total, 200);
  const std::optional<ListReply> typed = list(core, QStringLiteral("Quit while typing"));
  ASSERT_TRUE(typed);
  ASSERT_EQ(typed->tasks.size(), 1);
  EXPECT_EQ(typed->tasks.first().notes, "typed just before quitting");
  EXPECT_EQ(core.state().settings.defaultContext.toStdString(), "Typed before quitting");
}

}  // namespace
}  // namespace nimbrel::ui
