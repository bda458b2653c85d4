// Opening with the desktop's application: what is handed over, and the
// sentence the windows show when nothing opened it. xdg-open is played by a
// script that records its arguments and ends as told.
#include "environment/desktop_opener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

using testing::spinFor;
using testing::spinUntil;

TEST(DesktopOpener, AFailureToOpenIsToldWithItsReason) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString program = dir.filePath("xdg-open");
  QFile script(program);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.args\"\nexit \"$(cat \"$0.code\")\"\n");
  script.close();
  ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  QStringList told;
  setDesktopOpenReporter([&](const QString& why) { told << why; });
  setDesktopOpenProgram(program);

  const QString folder = dir.filePath("exports here");
  const struct {
    const char* what;
    QUrl url;
    const char* exitCode;
    QString handed;  // the argument xdg-open gets
    QString told;    // what the windows show; empty: nothing
  } cases[] = {
      {"opened", QUrl("https://example.org/a b"), "0", "https://example.org/a%20b", ""},
      {"no application for it", QUrl("https://example.org/a"), "3", "https://example.org/a",
       "Couldn’t open https://example.org/a: no application on this computer is set up to open it."},
      {"a folder, by its path", QUrl::fromLocalFile(folder), "3", folder,
       "Couldn’t open " + folder + ": no application on this computer is set up to open it."},
      {"its application failed", QUrl("mailto:me@example.org"), "4", "mailto:me@example.org",
       "Couldn’t open mailto:me@example.org: the application set up to open it did not open it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    told.clear();
    QFile::remove(program + ".args");
    QFile code(program + ".code");
    ASSERT_TRUE(code.open(QIODevice::WriteOnly));
    code.write(c.exitCode);
    code.close();
    openOnDesktop(c.url);
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(program + ".args"); }, 20000));
    if (c.told.isEmpty()) {
      spinFor(300);
      EXPECT_TRUE(told.isEmpty()) << told.join('\n').toStdString();
    } else {
      ASSERT_TRUE(spinUntil([&] { return !told.isEmpty(); }, 20000));
      EXPECT_EQ(told, QStringList{c.told});
    }
    QFile args(program + ".args");
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(args.readAll()), c.handed + "\n");
  }

  // No xdg-open at all: told at once.
  told.clear();
  setDesktopOpenProgram(dir.filePath("missing/xdg-open"));
  openOnDesktop(QUrl("https://example.org/"));
  EXPECT_EQ(told, QStringList{"Couldn’t open https://example.org/: xdg-open, which hands it to an application, "
                              "is not installed."});
  // A link of any length is shown to its first 300 characters.
  const QString longLink = "https://example.org/" + QString(1000, 'x');
  EXPECT_EQ(desktopOpenFailure(QUrl(longLink), 3),
            "Couldn’t open " + longLink.left(300) + "…: no application on this computer is set up to open it.");
  setDesktopOpenProgram("xdg-open");
  setDesktopOpenReporter(nullptr);
}

}  // namespace
}  // namespace nimbrel::ui
