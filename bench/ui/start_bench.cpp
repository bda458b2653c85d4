// ui.start.ready: from starting the app's process to its window's first
// frame with the core ready, on a copy of the 100,000-task fixture, beside
// the core alone from RuvelStart to its ready reply on the same copy. Each
// sample is a process of its own (ui-start-probe); the figures are medians.
//
// Until the core answers the sign-in requests, the app's folders hold no
// session: the window shown is the login view, not the main window.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include "benchkit.h"

namespace {

using nimbrel::bench::Percentile;
using nimbrel::bench::Record;

constexpr int kSamples = 7;

QProcessEnvironment probeEnvironment(const QString& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home + "/data");
  env.insert("XDG_CACHE_HOME", home + "/cache");
  env.insert("NIMBREL_SERVICE_URL", "http://127.0.0.1:9/api/v1");
  if (!env.contains("QT_QPA_PLATFORM")) env.insert("QT_QPA_PLATFORM", "offscreen");
  if (!env.contains("QT_QUICK_BACKEND")) env.insert("QT_QUICK_BACKEND", "software");
  return env;
}

// Runs the probe; the seconds from its start to the line it prints
// (measured here when inner is false, read from the line when true).
double sample(const QString& home, const QStringList& args, bool inner) {
  QProcess p;
  p.setProcessEnvironment(probeEnvironment(home));
  QElapsedTimer t;
  t.start();
  p.start(QStringLiteral(NIMBREL_START_PROBE), args);
  if (!p.waitForReadyRead(60000)) return -1;
  while (!p.canReadLine() && p.waitForReadyRead(60000)) {
  }
  const double outer = static_cast<double>(t.nsecsElapsed()) / 1e9;
  const QByteArray line = p.readLine().trimmed();
  p.waitForFinished(10000);
  if (inner) return line.startsWith("ready ") ? line.mid(6).toDouble() : -1;
  return line.startsWith("shown ") ? outer : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString fixture = QString::fromStdString(nimbrel::bench::Dir()) + "/fixture.sqlite";
  if (!QFile::exists(fixture)) {
    std::fprintf(stderr, "no fixture at %s (make bench makes it)\n", qPrintable(fixture));
    return 1;
  }
  QTemporaryDir home(QString::fromStdString(nimbrel::bench::Dir()) + "/ui-start-XXXXXX");
  QDir().mkpath(home.path() + "/data/nimbrel");
  if (!QFile::copy(fixture, home.path() + "/data/nimbrel/nimbrel.sqlite")) {
    std::fprintf(stderr, "cannot copy the fixture\n");
    return 1;
  }
  // One run of each first: the first opening of the copy may settle it.
  sample(home.path(), {"--core"}, true);
  sample(home.path(), {}, false);
  std::vector<double> app_, core;
  for (int i = 0; i < kSamples; ++i) {
    const double c = sample(home.path(), {"--core"}, true);
    const double a = sample(home.path(), {}, false);
    if (c < 0 || a < 0) {
      std::fprintf(stderr, "a probe failed\n");
      return 1;
    }
    core.push_back(c);
    app_.push_back(a);
  }
  Record({"ui.start.ready", "s", Percentile(app_, 50), "core alone, RuvelStart to ready (median)",
          Percentile(core, 50)});
  return 0;
}
