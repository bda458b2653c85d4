/*
 * Turns the window's filter, the search text and the core's state into a query, and the replies
 * into rows. Each change of input ends in reloadIfNeeded(), which compares the query and revision
 * with those of the last load and calls load() only when they differ. load() fetches the files
 * first and the names of their tasks second, and a ticket from generation_ guards both replies. In
 * QML nothing loads before componentComplete(); after that the environment and the window model
 * must both be set.
 */
#include "files_screen_controller.h"

#include <QQmlEngine>
#include <QSet>

#include <algorithm>
#include <limits>

#include "client/core.h"
#include "kit/image_providers.h"
#include "records/shown_text.h"

namespace nimbrel::ui {

namespace {
constexpr qreal kCellThumbnail = 150;
}

FilesScreenController::FilesScreenController(QObject* parent) : FileRows(parent) {}

void FilesScreenController::classBegin() {
  // complete_ starts out true, so a controller made in C++, where the QML parser calls neither
  // hook, loads as soon as its inputs are set.
  complete_ = false;
  if (QQmlEngine* engine = qmlEngine(this)) installImageProviders(engine, nullptr);
}

void FilesScreenController::componentComplete() {
  complete_ = true;
  inputsChanged();
}

FileQuery FilesScreenController::query() const {
  FileQuery q;
  if (core()) q.context = core()->state().settings.context;
  if (WindowModel* m = windowModel()) {
    if (const std::optional<FileKind> kind = m->fileKindFilter()) q.kind = fileKind::rawValue(*kind);
    const QString search = m->searchText().trimmed();
    if (!search.isEmpty()) q.search = search;
  }
  q.limit = limit_;
  return q;
}

void FilesScreenController::inputsChanged() {
  // The environment and the window model arrive one at a time: the call for the first stops here,
  // the call for the second goes on.
  if (!complete_ || !core() || !windowModel()) return;
  if (conns_.isEmpty()) {
    if (QQmlEngine* engine = qmlEngine(this)) installImageProviders(engine, env());
    conns_ << connect(core(), &Core::stateChanged, this, &FilesScreenController::reloadIfNeeded)
           << connect(windowModel(), &WindowModel::searchTextChanged, this, &FilesScreenController::reloadIfNeeded)
           << connect(windowModel(), &WindowModel::fileKindFilterChanged, this,
                      &FilesScreenController::reloadIfNeeded);
  }
  reloadIfNeeded();
}

void FilesScreenController::reloadIfNeeded() {
  // A new kind or search starts again from the first page; a new context
  // or revision keeps the pages loaded.
  FileQuery q = query();
  if (key_ && (q.kind != key_->query.kind || q.search != key_->query.search)) {
    setLimit(kPage);
    // q was built with the old limit. Without this line, a new kind chosen at a limit of 480 would
    // still ask for 480 files instead of 240.
    q.limit = limit_;
  }
  const LoadKey key{q, core()->state().revision};
  if (key_ == key) return;
  // Stored before the reply is known, so a failed list is not asked for again until the query or
  // the revision changes.
  key_ = key;
  load();
}

void FilesScreenController::load() {
  const Generation::Ticket t = generation_.next();
  core()->listFiles(key_->query, this, [this, t](Expected<std::optional<FileListReply>> reply) {
    if (!generation_.isCurrent(t)) return;
    FileListReply r = reply && *reply ? **reply : FileListReply{};
    // The task IDs are gathered before r.files is moved away, each once and in the order of the
    // files.
    QStringList ids;
    QSet<QString> seen;
    for (const FileItem& f : r.files) {
      if (!seen.contains(f.taskID)) {
        seen.insert(f.taskID);
        ids << f.taskID;
      }
    }
    setFiles(std::move(r.files));
    total_ = r.total;
    emit loadedChanged();
    // The rows are already shown by now, with the names known from the load before. The reply
    // replaces the whole map, hence the dataChanged over all rows, limited to the one role that
    // depends on it.
    core()->fetchTasks(ids, this, [this, t](QList<TaskItem> tasks) {
      if (!generation_.isCurrent(t)) return;
      QHash<QString, QString> names;
      for (const TaskItem& task : tasks) {
        if (!names.contains(task.id)) names.insert(task.id, shownText(task.name));
      }
      taskNames_ = std::move(names);
      if (count() > 0) emit dataChanged(index(0), index(count() - 1), {TaskNameRole});
      loaded_ = true;
      emit loadedChanged();
    });
  });
}

void FilesScreenController::setLimit(qint64 limit) {
  if (limit_ == limit) return;
  limit_ = limit;
  emit limitChanged();
}

QString FilesScreenController::countText() const {
  // tr() takes an int for its number, so a larger total is capped: 3,000,000,000 would show as
  // 2,147,483,647.
  return tr("%n file(s)", nullptr, static_cast<int>(std::min<qint64>(total_, std::numeric_limits<int>::max())));
}

QVariant FilesScreenController::data(const QModelIndex& index, int role) const {
  const FileItem* f = fileAt(index.row());
  if (!f) return {};
  switch (role) {
    case FileIDRole:
      return f->id;
    case Qt::DisplayRole:
    case NameRole:
      return shownText(f->name);
    case TaskNameRole:
      return taskNames_.value(f->taskID);
    case PlayableRole:
      // The kind is worked out from the stored name, not from the shownText() form that the name
      // role returns.
      return fileKind::isPlayable(fileKind::forName(f->name));
    case ThumbnailRole:
      return thumbnailSource(*f, QSizeF(kCellThumbnail, kCellThumbnail));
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

QHash<int, QByteArray> FilesScreenController::roleNames() const {
  return {{FileIDRole, "fileID"},
          {NameRole, "name"},
          {TaskNameRole, "taskName"},
          {PlayableRole, "playable"},
          {ThumbnailRole, "thumbnail"},
          {SymbolRole, "symbol"},
          {VideoRole, "video"},
          {PageRole, "page"}};
}

void FilesScreenController::loadMoreIfNeeded(const QString& fileID) {
  if (count() >= total_ || count() == 0) return;
  // With 240 of 300 files loaded the trigger is row 215; with 10 of 50 it is row 0, as 10 - 25 is
  // below zero.
  if (files_[std::max(0, count() - kTriggerFromEnd)].id != fileID) return;
  setLimit(limit_ + kPage);
  reloadIfNeeded();
}

void FilesScreenController::selectFile(const QString& fileID) {
  const FileItem* f = fileByID(fileID);
  if (!f) return;
  if (selectedFile_ != f->id) {
    selectedFile_ = f->id;
    emit selectedFileChanged();
  }
  // Runs even when the file was already marked, so a second click selects its task again if the
  // window's selection has moved on.
  if (windowModel()) windowModel()->setSelection(QSet<QString>{f->taskID});
}

void FilesScreenController::showTask(const QVariant& target) {
  // The task the file belonged to when the user chose it.
  const std::optional<FileItem> f = heldFile(target);
  // The task ID comes from the record in the target, so this works even if the file has left the
  // list since.
  if (f && windowModel()) windowModel()->revealTask(f->taskID);
}

}  // namespace nimbrel::ui
