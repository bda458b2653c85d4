// ui.start.ready: from starting the app's process to its window's first
// frame showing the main window, with a signed-in session, on a copy of the
// 100,000-task fixture; beside the core alone from RuvelStart to its ready
// reply on the same copy. Each sample is a process of its own
// (ui-start-probe); the figures are medians.
//
// The session lives in the keychain, so the benchmark runs inside a
// throw-away keyring and never touches the user's; it signs in once against
// the service stand-in, over the data folder the probes start on, and the
// fixture's copy there is marked as that account's data, so that signing in
// does not set it aside (probe_home.h).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <vector>

#include "benchkit.h"
#include "probe_home.h"

namespace {

using nimbrel::bench::Percentile;
using nimbrel::bench::ProbeHome;
using nimbrel::bench::ReadLine;
using nimbrel::bench::Record;

const int kSamples = nimbrel::bench::Pick(7, 1);

// Runs the probe; the seconds from its start to its line (measured here),
// or the seconds the line itself reports (inner); -1 when it failed.
double sample(const ProbeHome& home, const QStringList& args, bool inner, QByteArray* line) {
  QProcess p;
  QElapsedTimer t;
  t.start();
  home.start(p, args);
  *line = ReadLine(p);
  const double outer = static_cast<double>(t.nsecsElapsed()) / 1e9;
  p.waitForFinished(10000);
  if (inner) return line->startsWith("ready ") ? line->mid(6).toDouble() : -1;
  return line->startsWith("shown ") ? outer : -1;
}

int inside() {
  ProbeHome home(QStringLiteral("ui-start"));
  QByteArray line;
  sample(home, {"--core"}, true, &line);  // the first opening may settle the copy
  std::vector<double> app, core;
  for (int i = 0; i < kSamples; ++i) {
    const double c = sample(home, {"--core"}, true, &line);
    const double a = sample(home, {}, false, &line);
    if (c < 0 || a < 0 || line != "shown mainWindow") {
      std::fprintf(stderr, "a probe failed (%s)\n", line.constData());
      return 1;
    }
    core.push_back(c);
    app.push_back(a);
  }
  Record({"ui.start.ready", "s", Percentile(app, 50), "core alone, RuvelStart to ready (median)",
          Percentile(core, 50)});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::bench::EnsureThrowawayKeyring(argv, "ui-start");
  QCoreApplication app(argc, argv);
  const int code = inside();
  std::fflush(nullptr);
  std::quick_exit(code);
}
