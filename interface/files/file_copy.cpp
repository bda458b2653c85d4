#include "file_copy.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nimbrel::ui::files {

namespace {

// The longest name of one file most file systems take, in bytes.
constexpr qsizetype kMaxName = 255;
// What QSaveFile adds to the destination's name for its temporary file when
// it replaces a file (or where the file system has no unnamed temporary
// files): ".XXXXXX".
constexpr qsizetype kSaveFileSuffix = 7;

// Writes in's bytes to destination through a QSaveFile: complete, or not at
// all. Nothing on success; otherwise the reason.
std::optional<QString> saveTo(QFile& in, const QString& destination) {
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

}  // namespace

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
  const QFileInfo dest(destination);
  const QByteArray name = QFile::encodeName(dest.fileName());
  if (name.size() + kSaveFileSuffix <= kMaxName) return saveTo(in, destination);

  // A name this long leaves no room for QSaveFile's temporary name beside
  // it, so replacing such a file would always fail: the copy is saved under
  // a short name in the same folder first, then renamed over the
  // destination, which it replaces in that one step as QSaveFile would.
  const QString staging =
      dest.dir().filePath(QStringLiteral(".nimbrel-save-") +
                          QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(16)));
  if (std::optional<QString> why = saveTo(in, staging)) return why;
  // A replaced file keeps its permissions, as with QSaveFile.
  if (dest.exists()) QFile::setPermissions(staging, QFile::permissions(destination));
  if (std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(destination).constData()) != 0) {
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    QFile::remove(staging);
    return why;
  }
  return std::nullopt;
}

}  // namespace nimbrel::ui::files
