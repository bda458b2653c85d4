/*
 * Answers whether an installed application takes a URL scheme, and hands URLs to the desktop. A
 * query turns the scheme into a MIME type, indexes the .desktop files of the data folders, then
 * walks the mimeapps.list files from highest to lowest precedence and lets the index decide which
 * of the named IDs count. The folder lists are the only state kept: each query reads the files
 * again, so a newly installed application is seen without a restart, at the cost of disk work per
 * call.
 */
#include "url_handlers.h"

#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <optional>

#include "environment/regular_file.h"

namespace nimbrel::ui {

namespace {

// An INI-like file of the freedesktop.org specifications, read plainly:
// group -> key -> value (no localised keys, no escapes needed here).
using Groups = QHash<QString, QHash<QString, QString>>;

std::optional<Groups> readKeyFile(const QString& path) {
  // Regular files only: a FIFO would hold the main thread at the open.
  QFile f;
  // A file over the limit is refused whole, not cut, since half a list could lose its removals.
  if (!openRegularFile(f, path) || f.size() > XdgUrlHandlers::kMaxFileBytes) return std::nullopt;
  Groups groups;
  QString group;
  // The bound is repeated because the file may grow after its size was checked.
  const QList<QByteArray> lines = f.read(XdgUrlHandlers::kMaxFileBytes).split('\n');
  for (const QByteArray& raw : lines) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      group = line.mid(1, line.size() - 2);
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // Drops lines with no "=", with an empty key, or before the first group header.
    if (eq <= 0 || group.isEmpty()) continue;
    // Only the first "=" splits, so a value may contain more. A repeated key keeps its last value,
    // and a repeated group adds to the earlier one.
    groups[group].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
  }
  return groups;
}

QStringList listOf(const QString& value) {
  QStringList out;
  for (const QString& item : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) out << item.trimmed();
  return out;
}

// The installed applications: desktop file ID -> its entry, the first
// folder holding an ID winning (a hidden entry hides the ID).
struct Installed {
  QHash<QString, QHash<QString, QString>> entries;
  QStringList order;  // IDs in precedence order
};

Installed installedApplications(const QStringList& dataDirs) {
  Installed out;
  int read = 0;
  for (const QString& data : dataDirs) {
    const QString apps = QDir(data).filePath(QStringLiteral("applications"));
    if (!QFileInfo(apps).isDir()) continue;
    QDirIterator it(apps, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) files << it.next();
    // Directory order is arbitrary; sorting settles which file wins when two in one folder share
    // an ID. Both "a-b.desktop" and "a/b.desktop" give "a-b.desktop", and the first sorts ahead.
    files.sort();
    for (const QString& path : std::as_const(files)) {
      // The ID: the path under applications/ with "/" as "-".
      const QString id = QDir(apps).relativeFilePath(path).replace(QLatin1Char('/'), QLatin1Char('-'));
      if (out.entries.contains(id)) continue;
      // Counts unreadable files too, but not shadowed ones. At the limit the entries gathered so
      // far are returned and the remaining folders are not visited.
      if (++read > XdgUrlHandlers::kMaxDesktopFiles) return out;
      const std::optional<Groups> file = readKeyFile(path);
      QHash<QString, QString> entry = file ? file->value(QStringLiteral("Desktop Entry")) : QHash<QString, QString>();
      // An unreadable file is stored as an empty entry, which usable() refuses, yet it still
      // shadows the same ID in later folders.
      out.entries.insert(id, entry);
      out.order << id;
    }
  }
  return out;
}

bool usable(const Installed& installed, const QString& id) {
  const auto it = installed.entries.constFind(id);
  if (it == installed.entries.constEnd() || it->isEmpty()) return false;
  if (it->value(QStringLiteral("Hidden")) == QLatin1String("true")) return false;
  if (it->value(QStringLiteral("Type"), QStringLiteral("Application")) != QLatin1String("Application")) return false;
  const QString tryExec = it->value(QStringLiteral("TryExec"));
  if (!tryExec.isEmpty()) {
    // An absolute path is tested directly; a bare name is searched for in PATH.
    if (QDir::isAbsolutePath(tryExec) ? !QFileInfo(tryExec).isExecutable()
                                      : QStandardPaths::findExecutable(tryExec).isEmpty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

UrlHandlers* UrlHandlers::desktop() {
  // Built at the first call and never destroyed; later changes to the environment's folders are
  // not picked up.
  static XdgUrlHandlers* const handlers = new XdgUrlHandlers;
  return handlers;
}

XdgUrlHandlers::Folders XdgUrlHandlers::environmentFolders() {
  Folders f;
  // The user's folder first, then the system's (XDG_CONFIG_HOME and
  // XDG_CONFIG_DIRS, XDG_DATA_HOME and XDG_DATA_DIRS, with their defaults).
  f.config = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
  f.data = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
  for (const QString& d : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    // Lower case matches the list file names: "ubuntu:GNOME" gives ubuntu-mimeapps.list, then
    // gnome-mimeapps.list.
    f.desktops << d.toLower();
  }
  return f;
}

XdgUrlHandlers::XdgUrlHandlers(Folders folders) : folders_(std::move(folders)) {}

QStringList XdgUrlHandlers::handlers(const QString& mimeType) const {
  const Installed installed = installedApplications(folders_.data);
  // The mimeapps.list files, highest precedence first.
  QStringList lists;
  QStringList places = folders_.config;
  for (const QString& d : folders_.data) places << QDir(d).filePath(QStringLiteral("applications"));
  for (const QString& place : std::as_const(places)) {
    for (const QString& desktop : folders_.desktops) lists << QDir(place).filePath(desktop + QStringLiteral("-mimeapps.list"));
    lists << QDir(place).filePath(QStringLiteral("mimeapps.list"));
  }
  QStringList out;
  QSet<QString> removed;
  std::optional<QString> chosen;
  for (const QString& path : std::as_const(lists)) {
    const std::optional<Groups> file = QFileInfo(path).isFile() ? readKeyFile(path) : std::nullopt;
    if (!file) continue;
    // The first usable default wins; one naming an uninstalled application falls through to the
    // next ID or file.
    if (!chosen) {
      for (const QString& id : listOf(file->value(QStringLiteral("Default Applications")).value(mimeType))) {
        if (usable(installed, id)) {
          chosen = id;
          break;
        }
      }
    }
    // An association removed here does not hold for the files after.
    for (const QString& id : listOf(file->value(QStringLiteral("Added Associations")).value(mimeType))) {
      if (!removed.contains(id) && usable(installed, id) && !out.contains(id)) out << id;
    }
    // Must follow the additions above: an ID both added and removed in one file stays.
    for (const QString& id : listOf(file->value(QStringLiteral("Removed Associations")).value(mimeType))) removed << id;
  }
  for (const QString& id : installed.order) {
    if (removed.contains(id) || out.contains(id)) continue;
    // The cheap test first: usable may look through PATH.
    if (!listOf(installed.entries.value(id).value(QStringLiteral("MimeType"))).contains(mimeType)) continue;
    if (usable(installed, id)) out << id;
  }
  if (chosen) {
    // The default may already be listed: [a, b] with b chosen becomes [b, a], without a duplicate.
    out.removeAll(*chosen);
    out.prepend(*chosen);
  }
  return out;
}

bool XdgUrlHandlers::canOpen(const QString& scheme) const {
  static const QRegularExpression valid(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
  // An empty or upper-case scheme is refused before any file is read.
  if (!valid.match(scheme).hasMatch()) return false;
  return !handlers(QStringLiteral("x-scheme-handler/") + scheme).isEmpty();
}

bool XdgUrlHandlers::open(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace nimbrel::ui
