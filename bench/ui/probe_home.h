// How the benchmarks of the app as a process of its own (bench-ui-start,
// bench-ui-memory) prepare it: a throw-away keyring, the service stand-in in
// the benchmark's process (not the measured one), and a home whose data
// folder holds a copy of the fixture as the data of an account signed in
// over that very folder (the session is kept per data folder). Each sample
// is then a run of ui-start-probe over that home.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace nimbrel::testservice {
class Service;
}

namespace nimbrel::bench {

// Runs the program again inside a throw-away keyring of its own
// (scripts/with-secret-service, its state in <Dir()>/<name>-keyring) unless
// it already runs inside one; returns only inside it.
void EnsureThrowawayKeyring(char** argv, const char* name);

// The next line a process writes, trimmed; empty when none came within ms.
QByteArray ReadLine(QProcess& p, int ms = 60000);

class ProbeHome {
 public:
  // Starts the stand-in; makes <Dir()>/<name> afresh, signs in over its data
  // folder, and puts the fixture's copy there as that account's data (or,
  // without the fixture, keeps the empty data the sign-in made). Stops the
  // program when a step fails.
  explicit ProbeHome(const QString& name, bool fixture = true);

  // The account the probes are signed in to.
  static const char* email();
  ~ProbeHome();

  testservice::Service& service() { return *service_; }
  const QString& path() const { return home_; }

  // Starts ui-start-probe with args over the home; the caller reads its lines.
  void start(QProcess& probe, const QStringList& args) const;

 private:
  std::unique_ptr<testservice::Service> service_;
  QString home_;
  QString url_;
};

}  // namespace nimbrel::bench
