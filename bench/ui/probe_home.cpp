#include "probe_home.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchkit.h"
#include "testservice/testservice.h"

#ifndef NIMBREL_START_PROBE
#error "the probe's path comes from the build"
#endif

namespace nimbrel::bench {
namespace {

constexpr const char* kEmail = "bench@example.org";

[[noreturn]] void die(const char* what) {
  // quick_exit neither runs destructors nor flushes stdio, hence the explicit flush of the open
  // streams.
  std::fprintf(stderr, "%s\n", what);
  std::fflush(nullptr);
  std::quick_exit(1);
}

bool markAccount(const QString& db, const char* email) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.toUtf8().constData(), &h) != SQLITE_OK) return false;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO meta (key, value) VALUES ('account', ?)", -1, &st, nullptr) ==
            SQLITE_OK;
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so email must outlive the step.
  // When preparing failed, st is still null, which sqlite3_finalize accepts.
  ok = ok && sqlite3_bind_text(st, 1, email, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return ok;
}

}  // namespace

void EnsureThrowawayKeyring(char** argv, const char* name) {
  if (!qEnvironmentVariableIsEmpty("NIMBREL_THROWAWAY_KEYRING")) return;
  const std::string state = Dir() + "/" + name + "-keyring";
  setenv("NIMBREL_SECRET_SERVICE_TIMEOUT", "600", 1);
  // On success execl replaces this process, so the lines after it run only when the wrapper could
  // not be started. Of the command line, only argv[0] is passed on.
  execl(NIMBREL_WITH_SECRET_SERVICE, NIMBREL_WITH_SECRET_SERVICE, state.c_str(), argv[0], static_cast<char*>(nullptr));
  std::perror("with-secret-service");
  std::exit(1);
}

QByteArray ReadLine(QProcess& p, int ms) {
  while (!p.canReadLine()) {
    // ms bounds each wait for more output, not the whole line. A process that ends without a full
    // line also gives the empty result.
    if (!p.waitForReadyRead(ms)) return {};
  }
  return p.readLine().trimmed();
}

const char* ProbeHome::email() { return kEmail; }

ProbeHome::ProbeHome(const QString& name, bool withFixture) : service_(std::make_unique<testservice::Service>()) {
  const QString fixture = QString::fromStdString(FixturePath());
  if (withFixture && !QFile::exists(fixture)) {
    std::fprintf(stderr, "no fixture at %s (make bench makes it)\n", qPrintable(fixture));
    std::exit(1);
  }
  // Start() gives a value that tests true on failure.
  if (service_->Start()) die("the stand-in did not start");
  url_ = QString::fromStdString(service_->BaseURL());
  home_ = QString::fromStdString(Dir()) + "/" + name;
  QDir(home_).removeRecursively();

  // Sign in once over the data folder the probes start on: the session goes
  // into the keyring, kept for that data folder alone.
  QProcess signIn;
  start(signIn, {"--sign-in", kEmail});
  if (ReadLine(signIn) != "code sent") die("the sign-in did not ask for a code");
  const std::optional<std::string> code = service_->LastCode(kEmail);
  if (!code) die("the stand-in sent no code");
  signIn.write(QByteArray::fromStdString(*code) + "\n");
  if (ReadLine(signIn) != "signed in") die("the sign-in failed");
  // The process should be gone before its database files are replaced below.
  signIn.waitForFinished(10000);
  if (!withFixture) return;

  // The fixture's copy in place of the empty database the sign-in made, as
  // that account's data.
  QDir().mkpath(home_ + "/data/nimbrel");
  const QString db = home_ + "/data/nimbrel/nimbrel.sqlite";
  // QFile::copy does not overwrite an existing file, and a write-ahead log left from the old
  // database must not sit beside the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(db + suffix);
  if (!QFile::copy(fixture, db) || !markAccount(db, kEmail)) die("cannot prepare the fixture's copy");
}

ProbeHome::~ProbeHome() { service_->Stop(); }

void ProbeHome::start(QProcess& probe, const QStringList& args) const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home_ + "/data");
  env.insert("XDG_CACHE_HOME", home_ + "/cache");
  env.insert("NIMBREL_SERVICE_URL", url_);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // A backend chosen in the caller's environment is kept, while the platform above is always
  // forced to offscreen.
  if (!env.contains("QT_QUICK_BACKEND")) env.insert("QT_QUICK_BACKEND", "software");
  probe.setProcessEnvironment(env);
  probe.start(QStringLiteral(NIMBREL_START_PROBE), args);
}

}  // namespace nimbrel::bench
