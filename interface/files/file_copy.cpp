#include "file_copy.h"

#include <QFile>
#include <QSaveFile>

namespace nimbrel::ui::files {

QString safeFileName(const QString& name) {
  QString out = name;
  out.replace(QLatin1Char('/'), QLatin1Char('_'));
  out.replace(QChar(u'\0'), QLatin1Char('_'));
  if (out.isEmpty() || out == u"." || out == u"..") return QStringLiteral("file");
  return out;
}

std::optional<QString> copyFile(const QString& source, const QString& destination) {
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) return in.errorString();
  QSaveFile out(destination);
  // Writing beside the destination must work: never fall back to truncating
  // the destination itself.
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) return out.errorString();
  char buf[64 * 1024];
  for (;;) {
    const qint64 n = in.read(buf, sizeof buf);
    if (n < 0) {
      out.cancelWriting();
      return in.errorString();
    }
    if (n == 0) break;
    if (out.write(buf, n) != n) {
      const QString why = out.errorString();
      out.cancelWriting();
      return why;
    }
  }
  if (!out.commit()) return out.errorString();
  return std::nullopt;
}

}  // namespace nimbrel::ui::files
