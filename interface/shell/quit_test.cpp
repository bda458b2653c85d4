// Quitting waits for the edits under way: the app quits in the same turn in
// which it sent 200 new tasks, and every one of them is in the database when
// the core opens it again.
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

TEST(Quit, WaitsForTheEditsUnderWay) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_CACHE_HOME", home.filePath("cache"));
  env.insert("NIMBREL_SERVICE_URL", "http://127.0.0.1:9/api/v1");  // nothing listens: offline
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(QUIT_PROBE), {});
  ASSERT_TRUE(p.waitForFinished(30000));
  ASSERT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  ASSERT_TRUE(p.readAllStandardOutput().contains("probe: 200 tasks sent"));

  Core core(std::make_shared<CoreLink>());
  StartOptions opts;
  opts.dataDir = home.filePath("data/nimbrel");
  opts.cacheDir = home.filePath("cache/nimbrel");
  opts.testing = true;
  opts.baseURL = QStringLiteral("http://127.0.0.1:9/api/v1");
  bool started = false;
  core.start(opts, [&] { started = true; });
  ASSERT_TRUE(spinUntil([&] { return started; }, 20000));
  ASSERT_TRUE(core.isReady()) << core.problemText().toStdString();
  TaskQuery q;
  q.search = QStringLiteral("saved before quitting");
  q.limit = 300;
  std::optional<Expected<std::optional<ListReply>>> r;
  core.listTasks(q, nullptr, [&](auto reply) { r = reply; });
  ASSERT_TRUE(spinUntil([&] { return r.has_value(); }, 10000));
  ASSERT_TRUE(r->ok() && r->value());
  EXPECT_EQ(r->value()->total, 200);
}

}  // namespace
}  // namespace nimbrel::ui
