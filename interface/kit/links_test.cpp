#include "kit/links.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "environment/desktop_opener.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

// Only web and mail links reach the desktop's opener (here a script that
// records what it was handed).
TEST(Links, OnlyWebAndMailLinksAreOpened) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString program = dir.filePath("xdg-open");
  QFile script(program);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.opened\"\n");
  script.close();
  ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  setDesktopOpenProgram(program);
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://example.org/a", true},  {"HTTP://example.org", true},     {"mailto:anna@example.org", true},
      {"file:///etc/passwd", false},    {"javascript:alert(1)", false}, {"smb://server/share", false},
      {"x-nimbrel-test://run", false},  {"https://", false},             {"mailto:", false},
  };
  for (const Case& c : cases) {
    const QUrl url(QString::fromLatin1(c.url));
    EXPECT_EQ(openLink(url), c.opens) << c.url;
    EXPECT_EQ(Links().canOpen(url), c.opens) << c.url;
  }
  QStringList opened;
  testing::spinUntil([&] {
    QFile f(program + ".opened");
    opened = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                          : QStringList();
    return opened.size() >= 3;
  }, 20000);
  testing::spinFor(200);
  opened.sort();
  EXPECT_EQ(opened, (QStringList{"http://example.org", "https://example.org/a", "mailto:anna@example.org"}));
  setDesktopOpenProgram("xdg-open");
}

}  // namespace
}  // namespace nimbrel::ui
