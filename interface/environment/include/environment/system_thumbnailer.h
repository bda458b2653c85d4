// SystemThumbnailer: pictures of files that the app cannot draw itself
// (videos, office documents…), made the way Linux file managers make them,
// and shared with them.
//
// The shared cache: $XDG_CACHE_HOME/thumbnails/<size>/<md5 of the file's
// URI>.png, where <size> is "normal" (128 pixels), "large" (256) or
// "x-large" (512). A
// cached picture counts only while its Thumb::URI text names the file and
// its Thumb::MTime text is the file's modification time in whole seconds.
// A failed attempt leaves a record under fail/nimbrel/, so the same
// version of a file is not tried again.
//
// The thumbnailers: the *.thumbnailer entries of <data dir>/thumbnailers
// for each XDG data directory (an entry in an earlier directory hides one
// of the same file name in a later one), each naming the MIME types it
// makes pictures of and a command line with %s (size), %u (URI), %i (path),
// %o (output) and %%. The command runs directly, with the arguments as a
// list (no shell), so a file's name is never read as part of a command;
// the path given is absolute, so it never looks like an option either. Each
// command runs under a reaper of its own (reaped_run.h): one that runs past
// the time limit is killed with everything it started, even what left its
// process group or session, and counts as a failure; whatever a finished one
// left running is ended too, and each runs within the memory the picture
// workers have (RLIMIT_DATA, environment/pictures.h). Its picture is decoded
// by a picture worker straight to the size asked for (at most the folder's
// size), whatever size it wrote, and a picture declaring more than 64
// mebipixels is refused. A picture in the shared cache is decoded by a
// picture worker too, and not used when it is larger than its folder holds.
// Entries, cached pictures and a thumbnailer's output are read only when
// they are regular files (a FIFO among them would block the reading thread).
//
// Cache files are written beside their final name and moved into place in
// one step, readable by the user only (folders 0700, files 0600).
//
// Threads: thumbnail() blocks (it may run a program) and is meant for a
// worker thread; any number of threads may call it at once.
#pragma once

#include <QImage>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <vector>

#include "environment/pictures.h"

namespace nimbrel::ui {

// One *.thumbnailer entry.
struct ThumbnailerEntry {
  QString tryExec;
  // The Exec line split into arguments, field codes still in them.
  QStringList exec;
  QStringList mimeTypes;
};

class SystemThumbnailer {
 public:
  struct Options {
    // The shared cache: …/thumbnails.
    QString cacheRoot;
    // Folders of *.thumbnailer entries, the first one winning.
    QStringList entryDirs;
    // The folder under fail/ for this app's failure records.
    QString appName = QStringLiteral("nimbrel");
    int timeoutMs = 15000;
    // RLIMIT_DATA of each thumbnailer (0: none): the picture workers' own.
    quint64 memoryBytes = Pictures::kMemoryBytes;
  };

  // The user's cache and the system's entries, from the XDG variables.
  static Options systemOptions();

  explicit SystemThumbnailer(Options options = systemOptions());

  // The picture of the local file at path for a target of pixels (the
  // larger side picks the cache size): from the shared cache, else from the
  // thumbnailer registered for the file's type, stored back in the cache.
  // Nothing when there is no thumbnailer for it, it fails, or it failed
  // before for this version of the file.
  std::optional<QImage> thumbnail(const QString& path, QSizeF target) const;

  // "normal" up to 128 pixels, "large" up to 256, "x-large" above.
  static QString sizeFolder(double pixels);
  static int folderPixels(const QString& folder);
  // The cache file's name: the MD5 of the URI in lower-case hex, ".png".
  static QString cacheFileName(const QByteArray& uri);
  // file:// and the absolute path, percent-encoded.
  static QByteArray fileURI(const QString& absolutePath);

  // A *.thumbnailer file's text; nothing when it has no [Thumbnailer Entry]
  // with an Exec line.
  static std::optional<ThumbnailerEntry> parseEntry(const QByteArray& text);
  // A desktop-entry Exec value split into arguments: spaces separate them,
  // double quotes group them, and inside quotes a backslash escapes ", `, $
  // and \. Nothing for an unbalanced quote.
  static std::optional<QStringList> splitExec(const QString& exec);
  // The arguments with their field codes replaced; an unknown code is
  // dropped. A code's value stays inside its argument: it never splits it.
  static QStringList expandExec(const QStringList& exec, int size, const QByteArray& uri, const QString& input,
                                const QString& output);

  // The entries found, in the order they are consulted.
  std::vector<ThumbnailerEntry> entries() const;

 private:
  // The cached picture, when it names the file, is of its version and is no
  // larger than maxSide pixels on either side.
  std::optional<QImage> readCached(const QString& file, const QByteArray& uri, qint64 mtime, int maxSide) const;
  bool writeCached(const QString& file, QImage image, const QByteArray& uri, qint64 mtime,
                   const QString& mimeType) const;
  const ThumbnailerEntry* entryFor(const QStringList& mimeTypes) const;
  std::optional<QImage> run(const ThumbnailerEntry& entry, const QString& path, const QByteArray& uri,
                            int size) const;

  Options options_;
  mutable std::once_flag loaded_;
  mutable std::vector<ThumbnailerEntry> entries_;
};

}  // namespace nimbrel::ui
