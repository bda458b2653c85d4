// FilesScreenController: the gallery of every file attached to a task in
// the current context, filtered by the window's kind filter and search text.
//
// Loading: "files.list" with the context of the settings, the kind, the
// trimmed search (left out when empty) and the page limit, then one
// "tasks.get" for the names of the files' tasks. A load runs when the screen
// is made and whenever the query or the published revision changes; a
// newer load supersedes an older one, whose reply is then dropped. A failed
// list shows no files and a count of 0; a failed "tasks.get" leaves the
// task names empty.
//
// Paging: the limit starts at 240 and grows by 240 when the file 25th from
// the end of the loaded ones (or the first, when fewer are loaded) comes
// into view while the core holds more; a new kind or search text starts
// again from 240. A page keeps the files shown until its reply arrives and
// then appends the new ones, so the view keeps its place.
//
// A row's roles: fileID, name, taskName, playable, thumbnail (150 points),
// symbol (the kind's, shown until there is a picture), video (its picture
// carries the play badge).
// Main thread only; FilesScreen.qml binds to it.
#pragma once

#include <QHash>
#include <QQmlParserStatus>

#include "client/generation.h"
#include "file_rows.h"
#include "records/queries.h"

namespace nimbrel::ui {

class FilesScreenController : public FileRows, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(qint64 total READ total NOTIFY loadedChanged)
  Q_PROPERTY(bool loaded READ isLoaded NOTIFY loadedChanged)
  Q_PROPERTY(qint64 limit READ limit NOTIFY limitChanged)
  Q_PROPERTY(QString selectedFile READ selectedFile NOTIFY selectedFileChanged)
  // "N files", from the total.
  Q_PROPERTY(QString countText READ countText NOTIFY loadedChanged)

 public:
  static constexpr qint64 kPage = 240;
  static constexpr int kTriggerFromEnd = 25;

  enum Role { FileIDRole = Qt::UserRole + 1, NameRole, TaskNameRole, PlayableRole, ThumbnailRole, SymbolRole, VideoRole, PageRole };

  explicit FilesScreenController(QObject* parent = nullptr);

  void classBegin() override;
  void componentComplete() override;

  qint64 total() const { return total_; }
  bool isLoaded() const { return loaded_; }
  qint64 limit() const { return limit_; }
  const QString& selectedFile() const { return selectedFile_; }
  QString countText() const;

  // The query of the current inputs.
  FileQuery query() const;

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The cell of that file came into view.
  Q_INVOKABLE void loadMoreIfNeeded(const QString& fileID);
  // A click: marks the file and selects its task.
  Q_INVOKABLE void selectFile(const QString& fileID);
  // Reveals the task of the file target holds in the main window.
  Q_INVOKABLE void showTask(const QVariant& target);

 signals:
  void loadedChanged();
  void limitChanged();
  void selectedFileChanged();

 protected:
  void inputsChanged() override;

 private:
  struct LoadKey {
    FileQuery query;
    qint64 revision = 0;
    friend bool operator==(const LoadKey&, const LoadKey&) = default;
  };

  void reloadIfNeeded();
  void load();
  void setLimit(qint64 limit);

  QHash<QString, QString> taskNames_;
  qint64 total_ = 0;
  bool loaded_ = false;
  qint64 limit_ = kPage;
  QString selectedFile_;
  std::optional<LoadKey> key_;
  Generation generation_;
  bool complete_ = true;
  QList<QMetaObject::Connection> conns_;
};

}  // namespace nimbrel::ui
