#include "environment/system_thumbnailer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>

#include "environment/pictures.h"
#include "environment/regular_file.h"
#include "reaped_run.h"

namespace nimbrel::ui {

namespace {

const QString kNormal = QStringLiteral("normal");
const QString kLarge = QStringLiteral("large");
const QString kXLarge = QStringLiteral("x-large");
const QString kURIKey = QStringLiteral("Thumb::URI");
const QString kMTimeKey = QStringLiteral("Thumb::MTime");

constexpr auto kUserOnlyDir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr auto kUserOnlyFile = QFile::ReadOwner | QFile::WriteOwner;

bool makeUserOnlyDir(const QString& path) {
  if (QFileInfo(path).isDir()) return true;
  if (!QDir().mkpath(path)) return false;
  return QFile::setPermissions(path, kUserOnlyDir);
}

// The program of an Exec line or TryExec: an absolute path as it stands,
// else looked up on PATH; empty when there is no such program.
QString resolveProgram(const QString& name) {
  if (name.isEmpty()) return {};
  if (QDir::isAbsolutePath(name)) return QFileInfo(name).isExecutable() ? name : QString();
  return QStandardPaths::findExecutable(name);
}

}  // namespace

SystemThumbnailer::Options SystemThumbnailer::systemOptions() {
  Options o;
  o.cacheRoot = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/thumbnails");
  o.entryDirs = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("thumbnailers"),
                                          QStandardPaths::LocateDirectory);
  return o;
}

SystemThumbnailer::SystemThumbnailer(Options options) : options_(std::move(options)) {}

QString SystemThumbnailer::sizeFolder(double pixels) {
  if (pixels <= 128) return kNormal;
  return pixels <= 256 ? kLarge : kXLarge;
}

int SystemThumbnailer::folderPixels(const QString& folder) {
  if (folder == kNormal) return 128;
  return folder == kLarge ? 256 : 512;
}

QString SystemThumbnailer::cacheFileName(const QByteArray& uri) {
  return QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) + QStringLiteral(".png");
}

QByteArray SystemThumbnailer::fileURI(const QString& absolutePath) {
  return QUrl::fromLocalFile(absolutePath).toEncoded(QUrl::FullyEncoded);
}

std::optional<QStringList> SystemThumbnailer::splitExec(const QString& exec) {
  QStringList args;
  QString current;
  bool inArg = false, quoted = false;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      if (c == u'\\' && i + 1 < exec.size() && QStringView(u"\"`$\\").contains(exec[i + 1])) {
        current += exec[++i];
      } else if (c == u'"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == u'"') {
      quoted = true;
      inArg = true;
    } else if (c == u' ' || c == u'\t') {
      if (inArg) args << current;
      current.clear();
      inArg = false;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg) args << current;
  return args;
}

QStringList SystemThumbnailer::expandExec(const QStringList& exec, int size, const QByteArray& uri,
                                          const QString& input, const QString& output) {
  QStringList out;
  for (const QString& arg : exec) {
    QString expanded;
    for (qsizetype i = 0; i < arg.size(); ++i) {
      if (arg[i] != u'%' || i + 1 >= arg.size()) {
        expanded += arg[i];
        continue;
      }
      switch (arg[++i].unicode()) {
        case u's': expanded += QString::number(size); break;
        case u'u': expanded += QString::fromLatin1(uri); break;
        case u'i': expanded += input; break;
        case u'o': expanded += output; break;
        case u'%': expanded += u'%'; break;
        default: break;  // an unknown code stands for nothing
      }
    }
    out << expanded;
  }
  return out;
}

std::optional<ThumbnailerEntry> SystemThumbnailer::parseEntry(const QByteArray& text) {
  ThumbnailerEntry e;
  bool inGroup = false, hasExec = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[')) {
      inGroup = line == u"[Thumbnailer Entry]";
      continue;
    }
    if (!inGroup) continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (key == u"TryExec") {
      e.tryExec = value;
    } else if (key == u"Exec") {
      std::optional<QStringList> args = splitExec(value);
      if (!args || args->isEmpty()) return std::nullopt;
      e.exec = *args;
      hasExec = true;
    } else if (key == u"MimeType") {
      for (const QString& m : value.split(u';', Qt::SkipEmptyParts)) e.mimeTypes << m.trimmed();
    }
  }
  if (!hasExec) return std::nullopt;
  return e;
}

std::vector<ThumbnailerEntry> SystemThumbnailer::entries() const {
  std::call_once(loaded_, [this] {
    QSet<QString> seen;
    for (const QString& dir : options_.entryDirs) {
      const QFileInfoList files =
          QDir(dir).entryInfoList({QStringLiteral("*.thumbnailer")}, QDir::Files | QDir::Readable, QDir::Name);
      for (const QFileInfo& f : files) {
        if (seen.contains(f.fileName())) continue;
        seen.insert(f.fileName());
        QFile file;
        if (!openRegularFile(file, f.filePath())) continue;
        std::optional<ThumbnailerEntry> e = parseEntry(file.read(64 * 1024));
        if (e) entries_.push_back(std::move(*e));
      }
    }
  });
  return entries_;
}

const ThumbnailerEntry* SystemThumbnailer::entryFor(const QStringList& mimeTypes) const {
  entries();  // loads them once
  for (const QString& mime : mimeTypes) {
    for (const ThumbnailerEntry& e : entries_) {
      if (!e.mimeTypes.contains(mime)) continue;
      if (!e.tryExec.isEmpty() && resolveProgram(e.tryExec).isEmpty()) continue;
      if (resolveProgram(e.exec.first()).isEmpty()) continue;
      return &e;
    }
  }
  return nullptr;
}

std::optional<QImage> SystemThumbnailer::readCached(const QString& file, const QByteArray& uri, qint64 mtime,
                                                    int maxSide) const {
  // Anyone may write the shared cache: its pictures are decoded by a picture
  // worker, which answers one only when it is no larger than its folder
  // holds (known before anything is decoded) and names this version of the
  // file.
  return Pictures::shared()->sharedThumbnail(file, maxSide, uri, mtime);
}

bool SystemThumbnailer::writeCached(const QString& file, QImage image, const QByteArray& uri, qint64 mtime,
                                    const QString& mimeType) const {
  if (!makeUserOnlyDir(QFileInfo(file).path())) return false;
  image.setText(kURIKey, QString::fromLatin1(uri));
  image.setText(kMTimeKey, QString::number(mtime));
  if (!mimeType.isEmpty()) image.setText(QStringLiteral("Thumb::Mimetype"), mimeType);
  image.setText(QStringLiteral("Software"), QStringLiteral("nimbrel"));
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly)) return false;
  out.setPermissions(kUserOnlyFile);
  QImageWriter writer(&out, "png");
  if (!writer.write(image)) {
    out.cancelWriting();
    return false;
  }
  return out.commit();
}

std::optional<QImage> SystemThumbnailer::run(const ThumbnailerEntry& entry, const QString& path,
                                             const QByteArray& uri, int size) const {
  QTemporaryDir scratch;
  if (!scratch.isValid()) return std::nullopt;
  const QString output = scratch.filePath(QStringLiteral("thumbnail.png"));
  QStringList args = expandExec(entry.exec, size, uri, path, output);
  const QString program = resolveProgram(args.takeFirst());
  if (program.isEmpty()) return std::nullopt;

  // Under a reaper (reaped_run.h): whatever the thumbnailer starts ends
  // with it, at the time limit or when it is done, however it detached; it
  // runs within the picture workers' memory limit.
  if (!runReaped(program, args, options_.timeoutMs, options_.memoryBytes)) return std::nullopt;
  // Used and stored at the size asked for, whatever size it wrote, as a
  // picture worker decodes it.
  return Pictures::shared()->thumbnailerPicture(output, size);
}

std::optional<QImage> SystemThumbnailer::thumbnail(const QString& path, QSizeF target) const {
  const QFileInfo info(path);
  if (!info.isFile() || options_.cacheRoot.isEmpty()) return std::nullopt;
  const QString absolute = info.absoluteFilePath();
  // Pictures in the cache are never pictured themselves.
  if (absolute.startsWith(QDir(options_.cacheRoot).absolutePath() + u'/')) return std::nullopt;
  const QByteArray uri = fileURI(absolute);
  const qint64 mtime = info.lastModified().toSecsSinceEpoch();
  const QString name = cacheFileName(uri);
  const QString folder = sizeFolder(std::max(target.width(), target.height()));
  const QString cached = options_.cacheRoot + u'/' + folder + u'/' + name;
  const int side = folderPixels(folder);
  if (std::optional<QImage> hit = readCached(cached, uri, mtime, side)) return hit;

  const QString failed = options_.cacheRoot + QStringLiteral("/fail/") + options_.appName + u'/' + name;
  if (QFileInfo::exists(failed) && readCached(failed, uri, mtime, side)) return std::nullopt;

  const QMimeType mime = QMimeDatabase().mimeTypeForFile(absolute);
  QStringList types{mime.name()};
  types << mime.aliases();
  const ThumbnailerEntry* entry = entryFor(types);
  if (entry == nullptr) return std::nullopt;

  std::optional<QImage> image = run(*entry, absolute, uri, side);
  if (!image) {
    // A one-pixel record of the failure, so this version is not tried again.
    QImage mark(1, 1, QImage::Format_ARGB32);
    mark.fill(Qt::transparent);
    writeCached(failed, mark, uri, mtime, mime.name());
    return std::nullopt;
  }
  writeCached(cached, *image, uri, mtime, mime.name());
  return image;
}

}  // namespace nimbrel::ui
