// ui.start.ready: from starting the app's process to its window's first
// frame showing the main window, with a signed-in session, on a copy of the
// 100,000-task fixture; beside the core alone from RuvelStart to its ready
// reply on the same copy. Each sample is a process of its own
// (ui-start-probe); the figures are medians.
//
// The session lives in the keychain, so the benchmark runs inside a
// throw-away keyring (scripts/with-secret-service, which it starts itself)
// and never touches the user's. It signs in once against the service
// stand-in (nimbrel-testservice), and the fixture's copy is marked as that
// account's data, so that signing in does not set it aside.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "benchkit.h"

namespace {

using nimbrel::bench::Percentile;
using nimbrel::bench::Record;

const int kSamples = nimbrel::bench::Pick(7, 1);
constexpr const char* kEmail = "bench@example.org";

QString benchDir() { return QString::fromStdString(nimbrel::bench::Dir()); }

QProcessEnvironment probeEnvironment(const QString& home, const QString& service) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home + "/data");
  env.insert("XDG_CACHE_HOME", home + "/cache");
  env.insert("NIMBREL_SERVICE_URL", service);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  if (!env.contains("QT_QUICK_BACKEND")) env.insert("QT_QUICK_BACKEND", "software");
  return env;
}

QByteArray readLine(QProcess& p, int ms = 60000) {
  while (!p.canReadLine()) {
    if (!p.waitForReadyRead(ms)) return {};
  }
  return p.readLine().trimmed();
}

// Runs the probe; the seconds from its start to its line (measured here),
// or the seconds the line itself reports (inner); -1 when it failed.
double sample(const QString& home, const QString& service, const QStringList& args, bool inner, QByteArray* line) {
  QProcess p;
  p.setProcessEnvironment(probeEnvironment(home, service));
  QElapsedTimer t;
  t.start();
  p.start(QStringLiteral(NIMBREL_START_PROBE), args);
  *line = readLine(p);
  const double outer = static_cast<double>(t.nsecsElapsed()) / 1e9;
  p.waitForFinished(10000);
  if (inner) return line->startsWith("ready ") ? line->mid(6).toDouble() : -1;
  return line->startsWith("shown ") ? outer : -1;
}

bool markAccount(const QString& db, const char* email) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.toUtf8().constData(), &h) != SQLITE_OK) return false;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO meta (key, value) VALUES ('account', ?)", -1, &st, nullptr) ==
            SQLITE_OK;
  ok = ok && sqlite3_bind_text(st, 1, email, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return ok;
}

int inside() {
  const QString fixture = QString::fromStdString(nimbrel::bench::FixturePath());
  if (!QFile::exists(fixture)) {
    std::fprintf(stderr, "no fixture at %s (make bench makes it)\n", qPrintable(fixture));
    return 1;
  }
  // The stand-in, for the whole run.
  QProcess service;
  service.start(QStringLiteral(NIMBREL_TESTSERVICE), {"--port", "0"});
  const QByteArray listening = readLine(service);
  if (!listening.startsWith("listening on ")) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  const QString url = QString::fromUtf8(listening.mid(13));

  // Sign in once over the data folder the probes start on: the session goes
  // into the keyring, kept for that data folder alone.
  const QString home = benchDir() + "/ui-start";
  QDir(home).removeRecursively();
  QProcess signIn;
  signIn.setProcessEnvironment(probeEnvironment(home, url));
  signIn.start(QStringLiteral(NIMBREL_START_PROBE), {"--sign-in", kEmail});
  if (readLine(signIn) != "code sent") {
    std::fprintf(stderr, "the sign-in did not ask for a code\n");
    return 1;
  }
  const QByteArray codeLine = readLine(service);  // "code for <email>: <code>"
  const QByteArray code = codeLine.mid(codeLine.lastIndexOf(' ') + 1);
  signIn.write(code + "\n");
  if (readLine(signIn) != "signed in") {
    std::fprintf(stderr, "the sign-in failed (%s)\n", codeLine.constData());
    return 1;
  }
  signIn.waitForFinished(10000);

  // The fixture's copy in place of the empty database the sign-in made, as
  // that account's data.
  QDir().mkpath(home + "/data/nimbrel");
  const QString db = home + "/data/nimbrel/nimbrel.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(db + suffix);
  if (!QFile::copy(fixture, db) || !markAccount(db, kEmail)) {
    std::fprintf(stderr, "cannot prepare the fixture's copy\n");
    return 1;
  }

  QByteArray line;
  sample(home, url, {"--core"}, true, &line);  // the first opening may settle the copy
  std::vector<double> app, core;
  for (int i = 0; i < kSamples; ++i) {
    const double c = sample(home, url, {"--core"}, true, &line);
    const double a = sample(home, url, {}, false, &line);
    if (c < 0 || a < 0 || line != "shown mainWindow") {
      std::fprintf(stderr, "a probe failed (%s)\n", line.constData());
      return 1;
    }
    core.push_back(c);
    app.push_back(a);
  }
  service.kill();
  service.waitForFinished();
  Record({"ui.start.ready", "s", Percentile(app, 50), "core alone, RuvelStart to ready (median)",
          Percentile(core, 50)});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("NIMBREL_THROWAWAY_KEYRING")) {
    // Again, inside a keyring of its own.
    const std::string state = nimbrel::bench::Dir() + "/ui-start-keyring";
    setenv("NIMBREL_SECRET_SERVICE_TIMEOUT", "600", 1);
    execl(NIMBREL_WITH_SECRET_SERVICE, NIMBREL_WITH_SECRET_SERVICE, state.c_str(), argv[0], static_cast<char*>(nullptr));
    std::perror("with-secret-service");
    return 1;
  }
  QCoreApplication app(argc, argv);
  return inside();
}
