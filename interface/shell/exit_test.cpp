// Quitting while the core's threads are blocked ends the process cleanly:
// each probe run exits at once with code 0, no terminate, no crash.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef EXIT_PROBE_TEST_CORE
#error "the probes' paths come from the build"
#endif

namespace nimbrel::ui {
namespace {


struct Run {
  // Stays -1 when the program did not end in time, so the check for 0 fails although crashed is
  // still false.
  int code = -1;
  bool crashed = false;
  QString out, err;
};

Run runProbe(const QString& program, const QString& home) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home + "/data");
  env.insert("XDG_CACHE_HOME", home + "/cache");
  p.setProcessEnvironment(env);
  p.start(program, {});
  Run r;
  if (!p.waitForFinished(20000)) {
    p.kill();
    // Waits for the killed process to go, so that whatever it had printed can be read into the
    // failure message.
    p.waitForFinished();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = "did not end within 20 s; its error output: " + QString::fromUtf8(p.readAllStandardError());
    return r;
  }
  r.code = p.exitCode();
  r.crashed = p.exitStatus() == QProcess::CrashExit;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// The runs share one home, so later ones start with the data and cache that earlier ones left. The
// first failed assertion returns from here and skips the remaining runs.
void expectCleanRuns(const QString& program, const QString& reached, int runs) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  for (int i = 0; i < runs; ++i) {
    Run r = runProbe(program, home.path());
    ASSERT_FALSE(r.crashed) << "run " << i << ": " << r.err.toStdString();
    ASSERT_EQ(r.code, 0) << "run " << i << ": " << r.out.toStdString() << r.err.toStdString();
    // Exit code 0 alone would also pass for a probe that quit too early; the marker in its output
    // shows that it got to the state under test.
    ASSERT_TRUE(r.out.contains(reached)) << "run " << i << ": " << r.out.toStdString() << r.err.toStdString();
    ASSERT_FALSE(r.err.contains("terminate")) << r.err.toStdString();
  }
}

TEST(Exit, QuitsWithRequestThreadsBlockedInTheCore) {
  expectCleanRuns(EXIT_PROBE_TEST_CORE, "probe: 8 requests blocked in the core", 25);
}

TEST(Exit, StartSignInQuit) {
  // The marker spans two lines, so both must be printed directly after each other and in this
  // order.
  expectCleanRuns(EXIT_PROBE_REAL_CORE, "probe: signed in\nprobe: 32 requests sent", 50);
}

}  // namespace
}  // namespace nimbrel::ui
