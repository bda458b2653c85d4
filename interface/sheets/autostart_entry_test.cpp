// Open at login: the autostart entry as the desktop reads it (checked with
// desktop-file-validate), its Exec line for awkward program paths, what
// counts as on, and removal.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "autostart_entry.h"

namespace nimbrel::ui {
namespace {

// An empty result is the only pass. Anything the tool prints, hints included, comes back as text,
// so a caller that compares with "" fails on it and shows the message.
QString validate(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("desktop-file-validate"), {path});
  // Also false when the program could not be started, so a machine without the tool fails the test
  // rather than passing it unchecked.
  if (!p.waitForFinished(10000)) return QStringLiteral("desktop-file-validate did not run");
  const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
  // A failure without output still has to give text: exit code 1 with nothing printed returns
  // "exit 1", since an empty string would read as valid.
  if (p.exitCode() != 0) return out.isEmpty() ? QStringLiteral("exit %1").arg(p.exitCode()) : out;
  return out;  // hints only
}

TEST(AutostartEntryTest, WritesAValidEntryThatStartsTheAppInTheTray) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Neither folder exists yet, so turning the entry on has to create both.
  const QString folder = dir.filePath("config/autostart");
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/bin/nimbrel", "Exec=/usr/bin/nimbrel --autostart"},
      {"/opt/my apps/nimbrel", R"(Exec="/opt/my apps/nimbrel" --autostart)"},
      {"/opt/100%/nimbrel", "Exec=/opt/100%%/nimbrel --autostart"},
      {"/opt/$HOME\"x/nimbrel", R"(Exec="/opt/\\$HOME\\"x/nimbrel" --autostart)"},
  };
  // The cases share one folder and one entry name. Each must end with the entry removed, or the
  // next one's first isEnabled() check would find it on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    AutostartEntry entry(folder, QString::fromUtf8(c.program));
    EXPECT_FALSE(entry.isEnabled());
    ASSERT_EQ(entry.setEnabled(true), std::nullopt);
    EXPECT_TRUE(entry.isEnabled());
    EXPECT_EQ(entry.path(), folder + "/nimbrel.desktop");
    QFile f(entry.path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Split so that contains() compares whole lines: an Exec line with something extra before or
    // after the expected text does not match.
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
  // Hidden files are listed too, so a leftover whose name starts with a dot would also show.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList()) << "no temporary file is left";
}

TEST(AutostartEntryTest, AnEntryTheDesktopWasToldToSkipIsOff) {
  QTemporaryDir dir;
  AutostartEntry entry(dir.path(), "/usr/bin/nimbrel");
  for (const char* extra : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    // WriteOnly truncates, so the second round replaces the enabled entry that the first one left.
    QFile f(entry.path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Complete but for the extra line, which alone must make the entry count as off.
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

// The entry starts the app the way it was started: make run's launcher
// (NIMBREL_LAUNCHER) when it names an executable by its absolute path, the
// running program otherwise.
TEST(AutostartEntryTest, TheEntryStartsTheLauncherTheAppWasStartedWith) {
  QTemporaryDir dir;
  // The blank in the folder name is deliberate: the Exec checks at the end need a path that must
  // be quoted.
  ASSERT_TRUE(QDir(dir.path()).mkpath("build run"));
  const QString wrapper = dir.filePath("build run/nimbrel");
  QFile script(wrapper);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("#!/usr/bin/env bash\nexec /bin/true \"$@\"\n");
  script.close();
  ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString notExecutable = dir.filePath("plain");
  // Opening for writing creates an empty file without the execute permission, and the temporary
  // QFile closes it at the end of the statement.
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
    // launcher() has to read the variable at each call: a value kept from the first case, the
    // wrapper, would fail the second, which expects this program.
    EXPECT_EQ(AutostartEntry::launcher(), c.launcher);
  }
  // Set again because the last case left the variable naming a missing file.
  qputenv("NIMBREL_LAUNCHER", wrapper.toUtf8());
  // No environment is passed, so the expected line can have the program directly after "Exec=",
  // with no env in front.
  AutostartEntry entry(dir.filePath("autostart"), AutostartEntry::launcher());
  ASSERT_EQ(entry.setEnabled(true), std::nullopt);
  EXPECT_TRUE(QString::fromUtf8(entry.contents())
                  .split(u'\n')
                  .contains("Exec=" + AutostartEntry::execArgument(wrapper) + " --autostart"));
  EXPECT_EQ(AutostartEntry::execArgument(wrapper), "\"" + wrapper + "\"") << "its blank quoted";
  EXPECT_EQ(validate(entry.path()), "");
  // The environment belongs to the whole process, so a value left set would reach tests that run
  // later.
  qunsetenv("NIMBREL_LAUNCHER");
}

}  // namespace
}  // namespace nimbrel::ui
