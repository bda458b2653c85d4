/*
 * Serves a task's files to QML as list rows. A new task, new inputs, the end of QML creation and a
 * changed core revision all lead to reload(), which asks the core for the list and passes the
 * reply to setFiles(). data() then derives each role from the stored FileItem. Drops go the other
 * way: they are sent to the core and touch no row here.
 */
#include "files_section_controller.h"

#include <QLocale>
#include <QQmlEngine>

#include <algorithm>

#include "client/core.h"
#include "kit/image_providers.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

namespace {
constexpr qreal kTileSize = 88;
}  // namespace

FilesSectionController::FilesSectionController(QObject* parent) : FileRows(parent) {}

void FilesSectionController::classBegin() {
  // The flag starts out true, so an object built in C++ can load at once. Clearing it here holds
  // back loads while QML is still assigning properties; componentComplete() then starts one.
  complete_ = false;
  if (QQmlEngine* engine = qmlEngine(this)) installImageProviders(engine, nullptr);
}

void FilesSectionController::componentComplete() {
  complete_ = true;
  inputsChanged();
}

void FilesSectionController::setTaskID(const QString& id) {
  if (taskID_ == id) return;
  taskID_ = id;
  emit taskIDChanged();
  reload();
}

void FilesSectionController::inputsChanged() {
  if (!complete_) return;
  if (QQmlEngine* engine = qmlEngine(this)) installImageProviders(engine, env());
  // Without this, each call would add one more connection, and a replaced core would keep calling
  // in.
  if (stateConn_) disconnect(stateConn_);
  if (core()) {
    stateConn_ = connect(core(), &Core::stateChanged, this, [this] {
      if (core()->state().revision != revision_) reload();
    });
  }
  reload();
}

void FilesSectionController::reload() {
  if (!complete_ || !core() || taskID_.isEmpty()) return;
  // Recorded before the request goes out, so a revision published while it is pending differs and
  // starts a newer load.
  revision_ = core()->state().revision;
  const Generation::Ticket t = generation_.next();
  core()->fetchTaskFiles(taskID_, this, [this, t](Expected<std::optional<QList<FileItem>>> reply) {
    if (!generation_.isCurrent(t)) return;
    // A failed reply and a reply without a list both empty the rows.
    setFiles(reply && *reply ? **reply : QList<FileItem>());
  });
}

QVariant FilesSectionController::data(const QModelIndex& index, int role) const {
  const FileItem* f = fileAt(index.row());
  if (!f) return {};
  switch (role) {
    case FileIDRole:
      return f->id;
    case Qt::DisplayRole:
    case NameRole:
      return shownText(f->name);
    case CaptionRole:
      return captionFor(shownText(f->name));
    case HelpRole:
      // SI units count in thousands: 1,500,000 bytes reads "1.5 MB" in an English locale.
      return shownText(f->name) + QLatin1Char('\n') + QLocale().formattedDataSize(f->size, 1, QLocale::DataSizeSIFormat);
    case WaitingRole:
      return f->localUpdatedAt.isSet();
    case PlayableRole:
      return fileKind::isPlayable(fileKind::forName(f->name));
    case ThumbnailRole:
      return thumbnailSource(*f, QSizeF(kTileSize, kTileSize));
    case SymbolRole:
      return fileKind::symbolName(fileKind::forName(f->name));
    case VideoRole:
      return fileKind::forName(f->name) == FileKind::Video;
    case PageRole:
      return fileKind::isPaged(fileKind::forName(f->name));
    default:
      return {};
  }
}

QHash<int, QByteArray> FilesSectionController::roleNames() const {
  return {{FileIDRole, "fileID"},   {NameRole, "name"},         {HelpRole, "help"},
          {WaitingRole, "waiting"}, {PlayableRole, "playable"}, {ThumbnailRole, "thumbnail"},
          {SymbolRole, "symbol"},       {VideoRole, "video"},
          {PageRole, "page"},       {CaptionRole, "caption"}};
}

QString FilesSectionController::captionFor(const QString& name) {
  static constexpr QChar kBreak(0x200B);
  auto separator = [](QChar c) { return c == u'-' || c == u'_' || c == u'+'; };
  QString out;
  out.reserve(name.size() + 8);
  for (qsizetype i = 0; i < name.size(); ++i) {
    const QChar c = name.at(i);
    // False after a space or separator too, so "a-.b" gets no break at all: the dash has no letter
    // or digit after it, and the dot has a separator before it.
    const bool hasBefore = i > 0 && !name.at(i - 1).isSpace() && !separator(name.at(i - 1));
    // Before an extension's dot, not at the start (".profile") nor in a run.
    if (c == u'.' && hasBefore && name.at(i - 1) != u'.') out += kBreak;
    out += c;
    // After a separator that a word follows.
    if (separator(c) && i + 1 < name.size() && name.at(i + 1).isLetterOrNumber()) out += kBreak;
  }
  return out;
}

bool FilesSectionController::hasFileURLs(const QList<QUrl>& urls) {
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
}

bool FilesSectionController::dropFiles(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& u : urls) {
    if (u.isLocalFile()) paths << u.toLocalFile();
  }
  // True means the request was sent, not that the core has added the files.
  if (paths.isEmpty() || !core() || taskID_.isEmpty()) return false;
  core()->addFiles(paths, taskID_, undo());
  return true;
}

}  // namespace nimbrel::ui
