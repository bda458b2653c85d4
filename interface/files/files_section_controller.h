// FilesSectionController: the "Files" section of a task's editor. It lists
// the task's files ("files.forTask", reloaded on every published revision
// and whenever the task changes; a reply an older load sent is dropped; a
// failed load shows no files) and attaches files chosen in the importer or
// dropped from the file manager (file URLs only, in their order, in one
// "files.add"). The list is never changed here: additions, renames and
// deletions show once the core has published them.
//
// A row's roles: fileID, name, caption (the name as the tile's two lines
// show it), help (name, line break, size), waiting (an
// unsynced local change: the "Waiting to upload" badge), playable (video or
// audio by name), thumbnail (an image address at 88 points), symbol (the
// kind's symbol, shown until there is a picture), video (its picture carries
// the play badge).
//
// Main thread only; FilesSection.qml binds to it.
#pragma once

#include <QQmlParserStatus>

#include "client/generation.h"
#include "file_rows.h"

namespace nimbrel::ui {

class FilesSectionController : public FileRows, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString taskID READ taskID WRITE setTaskID NOTIFY taskIDChanged)

 public:
  enum Role {
    FileIDRole = Qt::UserRole + 1,
    NameRole,
    HelpRole,
    WaitingRole,
    PlayableRole,
    ThumbnailRole,
    SymbolRole,
    VideoRole,
    PageRole,
    CaptionRole
  };

  explicit FilesSectionController(QObject* parent = nullptr);

  void classBegin() override;
  void componentComplete() override;

  const QString& taskID() const { return taskID_; }
  void setTaskID(const QString& id);

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // A file's name as a tile's caption wraps it: where the name is wider than
  // a line, it breaks after a dash, an underscore or a plus, or before the
  // dot of an extension ("invoice-0042" / ".pdf"), not one letter before its
  // end ("invoice-0042.pd" / "f"). Each such place gets a zero-width space;
  // a part still wider than a line breaks where it must.
  static QString captionFor(const QString& name);

  // Attaches the file URLs among urls; false (nothing sent) when there are none.
  Q_INVOKABLE bool dropFiles(const QList<QUrl>& urls);
  // Whether a drag carrying these URLs would be taken.
  Q_INVOKABLE static bool hasFileURLs(const QList<QUrl>& urls);

 signals:
  void taskIDChanged();

 protected:
  void inputsChanged() override;

 private:
  void reload();

  QString taskID_;
  Generation generation_;
  qint64 revision_ = -1;
  bool complete_ = true;
  QMetaObject::Connection stateConn_;
};

}  // namespace nimbrel::ui
