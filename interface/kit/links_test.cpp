#include "kit/links.h"

#include <QDesktopServices>

#include <gtest/gtest.h>

namespace nimbrel::ui {
namespace {

class Catcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

TEST(Links, OnlyWebAndMailLinksAreOpened) {
  Catcher catcher;
  for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "smb", "x-nimbrel-test"}) {
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
  }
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
  EXPECT_EQ(catcher.opened.size(), 3);
  for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "smb", "x-nimbrel-test"}) {
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
}

}  // namespace
}  // namespace nimbrel::ui

#include "links_test.moc"
