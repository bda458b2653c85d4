// `nimbrel --help` and `nimbrel --version` as a person types them: answered
// at once with exit code 0, with no display, no data folder and no running
// instance involved.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef NIMBREL_APP
#error "the app's path comes from the build"
#endif

namespace {

struct Outcome {
  int code = -1;
  QString out, err;
};

// The app in an empty home, without a display unless platform names one.
Outcome run(const QStringList& args, const QString& home, const QString& platform = {}) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"}) {
    env.remove(name);
  }
  if (!platform.isEmpty()) env.insert("QT_QPA_PLATFORM", platform);
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/data");
  env.insert("XDG_CACHE_HOME", home + "/cache");
  env.insert("XDG_RUNTIME_DIR", home + "/runtime");
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(NIMBREL_APP), args);
  Outcome r;
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    r.err = "did not end within 20 s";
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

TEST(Help, UsageAndVersionNeedNothingButTheProgram) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_TRUE(QDir(home.path()).mkpath("runtime"));
  ASSERT_TRUE(QFile::setPermissions(home.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

  for (const QStringList& args : {QStringList{"--help"}, QStringList{"-h"}, QStringList{"--autostart", "--help"}}) {
    const Outcome r = run(args, home.path());
    const std::string what = args.join(' ').toStdString();
    EXPECT_EQ(r.code, 0) << what << ": " << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("Usage: nimbrel [FILE | nimbrel://task/ID]...\n")) << what << ": " << r.out.toStdString();
    // Every option the front door takes.
    for (const char* option : {"--add ITEM...", "--autostart", "nimbrel://task/ID", "-h, --help", "--version",
                               "NIMBREL_SERVICE_URL", "XDG_DATA_HOME"}) {
      EXPECT_TRUE(r.out.contains(option)) << what << " does not name " << option;
    }
    EXPECT_EQ(r.err, "") << what;
  }

  const Outcome v = run({"--version"}, home.path());
  EXPECT_EQ(v.code, 0) << v.err.toStdString();
  EXPECT_EQ(v.out, "nimbrel " NIMBREL_VERSION "\n");
  EXPECT_EQ(v.err, "");

  // Nothing of the app was set up for them.
  EXPECT_FALSE(QDir(home.path() + "/data/nimbrel").exists());
  EXPECT_TRUE(QDir(home.path() + "/runtime").isEmpty()) << "no instance socket";

  // Without a display and with no app running it would have to show a
  // window: it says so at once and how to get one, instead of aborting. An
  // --add needs no window: with nobody signed in there, the core says so.
  // The runtime folder's warning, with XDG_RUNTIME_DIR unset, comes once.
  QTemporaryDir bare;
  ASSERT_TRUE(bare.isValid());
  for (const QStringList& args : {QStringList{}, QStringList{"--add", "Buy", "milk"}}) {
    const bool add = !args.isEmpty();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"}) env.remove(name);
    env.insert("HOME", bare.path());
    env.insert("XDG_DATA_HOME", bare.path() + "/data");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(NIMBREL_APP), args);
    ASSERT_TRUE(p.waitForFinished(20000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const std::string what = args.join(' ').toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << what;
    EXPECT_EQ(p.exitCode(), 1) << what;
    EXPECT_EQ(err.contains("nimbrel: there is no display to show its window on"), !add)
        << what << ": " << err.toStdString();
    EXPECT_EQ(err.contains("Xvfb :1 & DISPLAY=:1 nimbrel"), !add) << what;
    EXPECT_EQ(err.contains("Log in to nimbrel first."), add) << what << ": " << err.toStdString();
    EXPECT_LE(err.count("XDG_RUNTIME_DIR not set"), 1) << what << ": " << err.toStdString();
  }

  // An option it does not know is still an error, and says where the help is.
  const Outcome bad = run({"--frobnicate"}, home.path(), "offscreen");
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.startsWith("nimbrel: unknown option --frobnicate\nRun 'nimbrel --help' to see the options.\n"))
      << bad.err.toStdString();
}

}  // namespace
