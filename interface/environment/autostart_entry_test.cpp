// Open at login: the autostart entry as the desktop reads it (checked with
// desktop-file-validate, and started by the real launchers: gio, and
// systemd's autostart generator with systemd's own check of the unit), its
// Exec line for awkward program paths and the settings it carries, the paths
// a launcher refuses, what counts as on, and removal.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "environment/autostart_entry.h"

namespace nimbrel::ui {
namespace {

QString validate(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("desktop-file-validate"), {path});
  if (!p.waitForFinished(10000)) return QStringLiteral("desktop-file-validate did not run");
  const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
  if (p.exitCode() != 0) return out.isEmpty() ? QStringLiteral("exit %1").arg(p.exitCode()) : out;
  return out;  // hints only
}

// A program at path that records how it was started: the service address
// it was given, then its arguments, one a line, in record.
void writeRecorder(const QString& path) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\nprintf '%s\\n' \"$NIMBREL_SERVICE_URL\" \"$@\" > \"$0.record\"\n");
  f.close();
  ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct Run {
  bool ran = false;
  int code = -1;
  QString out;
};

Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
  QProcess p;
  if (!env.isEmpty()) p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  Run r;
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.ran = p.exitStatus() == QProcess::NormalExit;
  r.code = p.exitCode();
  r.out = QString::fromUtf8(p.readAll()).trimmed();
  return r;
}

// What gio makes of the entry: the recorder's record when it started it
// (empty when it refused the entry or never ran it).
QString startedByGio(const QString& entry, const QString& record) {
  QFile::remove(record);
  const Run r = run("gio", {"launch", entry});
  if (!r.ran || r.code != 0) return {};
  for (int i = 0; i < 300 && !QFile::exists(record); ++i) QThread::msleep(100);  // guards a hang only
  QThread::msleep(100);
  return readAll(record);
}

constexpr const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

// What systemd makes of the autostart folder's entry: "" when its generator
// writes a unit that systemd itself accepts, else what either said.
QString refusedBySystemd(const QString& autostartFolder) {
  QTemporaryDir out;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", QFileInfo(autostartFolder).path());
  env.insert("XDG_CONFIG_DIRS", "/nonexistent");
  const Run gen = run(kGenerator, {out.path(), out.path(), out.path()}, env);
  const QString unit = out.filePath("app-nimbrel@autostart.service");
  if (!QFile::exists(unit)) return "no unit: " + gen.out;
  const Run verify = run("systemd-analyze", {"verify", unit});
  if (!verify.ran || verify.code != 0) return "unit refused: " + verify.out;
  return {};
}

TEST(AutostartEntryTest, WritesAValidEntryThatStartsTheAppInTheTray) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath("config/autostart");
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/nimbrel", "Exec=/usr/bin/nimbrel --autostart"},
      {"/opt/my apps/nimbrel", R"(Exec="/opt/my apps/nimbrel" --autostart)"},
      {"/opt/a&b;(c)#d~/nimbrel", R"(Exec="/opt/a&b;(c)#d~/nimbrel" --autostart)"},
      {"/opt/café/nimbrel", "Exec=/opt/café/nimbrel --autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    AutostartEntry entry(folder, QString::fromUtf8(c.program));
    EXPECT_FALSE(entry.isEnabled());
    ASSERT_EQ(entry.setEnabled(true), std::nullopt);
    EXPECT_TRUE(entry.isEnabled());
    EXPECT_EQ(entry.path(), folder + "/nimbrel.desktop");
    QFile f(entry.path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    EXPECT_TRUE(lines.contains(QString::fromUtf8(c.exec))) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.first(), "[Desktop Entry]");
    EXPECT_EQ(validate(entry.path()), "");
    // Written again over itself, then removed.
    ASSERT_EQ(entry.setEnabled(true), std::nullopt);
    ASSERT_EQ(entry.setEnabled(false), std::nullopt);
    EXPECT_FALSE(QFile::exists(entry.path()));
    EXPECT_FALSE(entry.isEnabled());
    ASSERT_EQ(entry.setEnabled(false), std::nullopt) << "removing what is gone is no failure";
  }
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList()) << "no temporary file is left";
}

TEST(AutostartEntryTest, AnEntryTheDesktopWasToldToSkipIsOff) {
  QTemporaryDir dir;
  AutostartEntry entry(dir.path(), "/usr/bin/nimbrel");
  for (const char* extra : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    QFile f(entry.path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nName=nimbrel\nExec=/usr/bin/nimbrel --autostart\n");
    f.write(extra);
    f.close();
    EXPECT_FALSE(entry.isEnabled()) << extra;
    // Turning it on writes an entry that is on.
    ASSERT_EQ(entry.setEnabled(true), std::nullopt);
    EXPECT_TRUE(entry.isEnabled());
  }
  // A program path that is not absolute cannot start at login.
  EXPECT_NE(AutostartEntry(dir.path(), "nimbrel").setEnabled(true), std::nullopt);
}

// Each entry Open at login writes is started by the real launchers, with
// the settings the app was started with; a program path that one of them
// refuses is never written: turning it on says why. Each refused path is
// shown refused by the launchers themselves, from the entry as it would be.
TEST(AutostartEntryTest, TheLaunchersStartWhatItWritesAndItWritesNoneTheyRefuse) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const bool systemd = QFileInfo(kGenerator).isExecutable();
  if (!systemd) std::cerr << "no systemd autostart generator here: checked with gio alone\n";
  const QStringList settings{"NIMBREL_SERVICE_URL=http://127.0.0.1:5/api/v1", "NIMBREL_SESSION_FILE=1"};
  const struct {
    const char* folder;  // of the program, under dir
    bool refused;
    bool bySettings = false;  // refused only in front of the settings (env)
  } cases[] = {
      {"plain", false},
      {"with blanks", false},
      {"a&b;c#d(e)~f", false},
      {"café", false},
      {"100%", true},
      {"back\\slash", true},
      {"double\"quote", true},
      {"single'quote", true},
      {"dollar$HOME", true},
      {"back`tick", true},
      {"equals=sign", true, true},
      {"tab\there", true},
      {"new\nline", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const QString program = dir.filePath(QString::fromUtf8(c.folder)) + "/nimbrel";
    writeRecorder(program);
    const QString folder = dir.filePath(QStringLiteral("config%1/autostart").arg(i++));
    AutostartEntry entry(folder, program, settings);
    const std::optional<QString> error = entry.setEnabled(true);
    if (c.refused) {
      ASSERT_NE(error, std::nullopt);
      EXPECT_TRUE(error->startsWith("the app's path " + program + " holds ")) << error->toStdString();
      EXPECT_FALSE(QFile::exists(entry.path())) << "nothing written";
      EXPECT_FALSE(entry.isEnabled());
      if (c.bySettings) {
        // The entry's command as every launcher splits it: env takes the
        // program's path for one more setting, and never starts it.
        QFile::remove(program + ".record");
        const auto r = run("env", settings + QStringList{program, "--autostart"});
        EXPECT_TRUE(r.ran && r.code != 0) << r.out.toStdString();
        EXPECT_FALSE(QFile::exists(program + ".record"));
        continue;
      }
      // Written all the same (the program first, as without settings to
      // carry): a launcher refuses it.
      ASSERT_TRUE(QDir().mkpath(folder));
      QFile f(entry.path());
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(AutostartEntry(folder, program).contents());
      f.close();
      const bool gio = !startedByGio(entry.path(), program + ".record").isEmpty();
      if (gio && systemd) EXPECT_NE(refusedBySystemd(folder), "") << "gio and systemd both start it";
      if (!systemd) EXPECT_FALSE(gio) << "gio starts it";
      continue;
    }
    ASSERT_EQ(error, std::nullopt) << error->toStdString();
    EXPECT_EQ(validate(entry.path()), "");
    EXPECT_EQ(startedByGio(entry.path(), program + ".record"), "http://127.0.0.1:5/api/v1\n--autostart\n");
    if (systemd) EXPECT_EQ(refusedBySystemd(folder), "");
  }
}

// The entry the app writes carries the service address and the session-file
// setting it was started with, and only those; a setting that would need
// quoting in the entry is refused rather than written for some launchers.
TEST(AutostartEntryTest, TheEntryCarriesTheSettingsTheAppWasStartedWith) {
  const struct {
    const char* url;      // NIMBREL_SERVICE_URL; nullptr: unset
    const char* session;  // NIMBREL_SESSION_FILE; nullptr: unset
    QStringList pairs;
  } cases[] = {
      {nullptr, nullptr, {}},
      {" http://127.0.0.1:8080/api/v1 ", "1",
       {"NIMBREL_SERVICE_URL=http://127.0.0.1:8080/api/v1", "NIMBREL_SESSION_FILE=1"}},
      {"", "0", {}},
      {"https://tasks.example.org/api/v1", nullptr, {"NIMBREL_SERVICE_URL=https://tasks.example.org/api/v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "unset");
    c.url ? qputenv("NIMBREL_SERVICE_URL", c.url) : qunsetenv("NIMBREL_SERVICE_URL");
    c.session ? qputenv("NIMBREL_SESSION_FILE", c.session) : qunsetenv("NIMBREL_SESSION_FILE");
    EXPECT_EQ(AutostartEntry::startEnvironment(), c.pairs);
  }
  qunsetenv("NIMBREL_SERVICE_URL");
  qunsetenv("NIMBREL_SESSION_FILE");

  QTemporaryDir dir;
  AutostartEntry carried(dir.path(), "/usr/bin/nimbrel",
                         {"NIMBREL_SERVICE_URL=http://127.0.0.1:8080/api/v1", "NIMBREL_SESSION_FILE=1"});
  EXPECT_TRUE(QString::fromUtf8(carried.contents())
                  .split(u'\n')
                  .contains("Exec=env NIMBREL_SERVICE_URL=http://127.0.0.1:8080/api/v1 NIMBREL_SESSION_FILE=1 "
                            "/usr/bin/nimbrel --autostart"));
  for (const char* url : {"http://x/api?a=1&b=2", "http://x/a%20b", "http://x/a b", "http://x/~me"}) {
    SCOPED_TRACE(url);
    AutostartEntry entry(dir.path(), "/usr/bin/nimbrel", {QStringLiteral("NIMBREL_SERVICE_URL=") + url});
    const std::optional<QString> error = entry.setEnabled(true);
    ASSERT_NE(error, std::nullopt);
    EXPECT_TRUE(error->startsWith("NIMBREL_SERVICE_URL, which the app was started with, holds "))
        << error->toStdString();
    EXPECT_FALSE(QFile::exists(entry.path()));
  }
}

// At the app's start, an entry of its own that is on but starts another
// program or carries other settings (an earlier version's, or one of the app
// started another way) is written as the app would write it now; one that
// matches, is off or is another program's stays as it is, byte for byte, and
// so does one the app could not write for its path.
TEST(AutostartEntryTest, AtStartAnOlderEntryOfItsOwnIsWrittenAgain) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath("autostart");
  AutostartEntry now(folder, "/home/me/.local/bin/nimbrel");
  using R = AutostartEntry::Refresh;
  const QByteArray head = "[Desktop Entry]\nType=Application\nName=nimbrel\n";
  const struct {
    const char* what;
    QByteArray before;
    R want;
  } cases[] = {
      {"an earlier version's, from a build folder",
       head + "Exec=/home/me/src/nimbrel/build/bin/nimbrel --autostart\nX-GNOME-Autostart-enabled=true\n", R::Rewritten},
      {"with a service address in front",
       head + "Exec=env NIMBREL_SERVICE_URL=https://tasks.example.org/api/v1 /home/me/.local/bin/nimbrel --autostart\n",
       R::Rewritten},
      {"what it writes now", now.contents(), R::Kept},
      {"switched off by the desktop", head + "Exec=/old/nimbrel --autostart\nHidden=true\n", R::Kept},
      {"another program's", "[Desktop Entry]\nName=Other\nExec=/usr/bin/other --autostart\n", R::Kept},
      {"not started for the tray", head + "Exec=/old/nimbrel\n", R::Kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile f(now.path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.before);
    f.close();
    EXPECT_EQ(now.refresh(), c.want);
    EXPECT_EQ(readAll(now.path()).toUtf8(), c.want == R::Rewritten ? now.contents() : c.before);
  }

  QFile::remove(now.path());
  EXPECT_EQ(now.refresh(), R::Kept);
  EXPECT_FALSE(QFile::exists(now.path())) << "none is made";

  const QByteArray old = head + "Exec=/old/nimbrel --autostart\n";
  QFile f(now.path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(old);
  f.close();
  AutostartEntry unwritable(folder, "/opt/100%/nimbrel");
  QString why;
  EXPECT_EQ(unwritable.refresh(&why), R::Refused);
  EXPECT_TRUE(why.contains("holds “%”")) << why.toStdString();
  EXPECT_EQ(readAll(now.path()).toUtf8(), old);
}

// A FIFO where the entry belongs is no entry, and reading whether it is on
// does not wait for a writer (the settings read it as the app starts).
TEST(AutostartEntryTest, AFifoInPlaceOfTheEntryIsOffAndHoldsNothing) {
  QTemporaryDir dir;
  AutostartEntry entry(dir.path(), "/usr/bin/nimbrel");
  const QByteArray fifo = QFile::encodeName(entry.path());
  ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
  auto on = std::async(std::launch::async, [&] { return entry.isEnabled(); });
  if (on.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Blocked in the open: a writer lets it go, so the test can end.
    const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "reading the entry waited for a writer of the FIFO";
  }
  EXPECT_FALSE(on.get());
}

// The entry starts the app the way it was started: make run's launcher
// (NIMBREL_LAUNCHER) when it names an executable by its absolute path, the
// running program otherwise.
TEST(AutostartEntryTest, TheEntryStartsTheLauncherTheAppWasStartedWith) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("build run"));
  const QString wrapper = dir.filePath("build run/nimbrel");
  QFile script(wrapper);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("#!/usr/bin/env bash\nexec /bin/true \"$@\"\n");
  script.close();
  ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString notExecutable = dir.filePath("plain");
  QFile(notExecutable).open(QIODevice::WriteOnly);
  const QString self = QCoreApplication::applicationFilePath();
  const struct {
    const char* what;
    QString named;  // NIMBREL_LAUNCHER; empty: unset
    QString launcher;
  } cases[] = {
      {"make run's launcher", wrapper, wrapper},
      {"unset", {}, self},
      {"a relative path", "build run/nimbrel", self},
      {"a folder", dir.path(), self},
      {"not executable", notExecutable, self},
      {"missing", dir.filePath("gone"), self},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.named.isEmpty()) {
      qunsetenv("NIMBREL_LAUNCHER");
    } else {
      qputenv("NIMBREL_LAUNCHER", c.named.toUtf8());
    }
    EXPECT_EQ(AutostartEntry::launcher(), c.launcher);
  }
  qputenv("NIMBREL_LAUNCHER", wrapper.toUtf8());
  AutostartEntry entry(dir.filePath("autostart"), AutostartEntry::launcher());
  ASSERT_EQ(entry.setEnabled(true), std::nullopt);
  EXPECT_TRUE(QString::fromUtf8(entry.contents())
                  .split(u'\n')
                  .contains("Exec=" + AutostartEntry::execArgument(wrapper) + " --autostart"));
  EXPECT_EQ(AutostartEntry::execArgument(wrapper), "\"" + wrapper + "\"") << "its blank quoted";
  EXPECT_EQ(validate(entry.path()), "");
  qunsetenv("NIMBREL_LAUNCHER");
}

}  // namespace
}  // namespace nimbrel::ui
