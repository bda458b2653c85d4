// FileRows: the shared part of the views that list attached files (a task's
// section, the gallery): the list itself as a Qt model, the view's
// FileActions, and the actions on one file that the tiles and context menus
// call. The views' controllers derive from it and load the list.
//
// The actions never take a row: a reload (a file arriving, another deleted)
// moves the rows under an open menu or dialog. A click takes target(id), the
// file's record at that moment, and the menu, the dialog or the sheet hands
// that target back to the action, which finds the same file again by its ID
// (FileActions::whenListed) and tells the user when it is gone.
// Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "environment/app_environment.h"
#include "file_actions.h"
#include "records/file_item.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

class FileRows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  Q_PROPERTY(nimbrel::ui::WindowModel* model READ windowModel WRITE setWindowModel NOTIFY windowModelChanged)
  Q_PROPERTY(nimbrel::ui::FileActions* actions READ actions CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit FileRows(QObject* parent = nullptr);

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  WindowModel* windowModel() const { return model_; }
  void setWindowModel(WindowModel* model);
  FileActions* actions() const { return actions_; }
  int count() const { return static_cast<int>(files_.size()); }
  const QList<FileItem>& files() const { return files_; }

  int rowCount(const QModelIndex& parent = {}) const override;

  // What an action is handed: the record of the file with that ID as the
  // view lists it now (opaque to QML); nothing when it is not listed.
  Q_INVOKABLE QVariant target(const QString& fileID) const;

  Q_INVOKABLE void quickLook(const QVariant& target);
  // Shows the player sheet.
  Q_INVOKABLE void play(const QVariant& target);
  Q_INVOKABLE void open(const QVariant& target);
  // destination: what the save dialog chose.
  Q_INVOKABLE void saveCopy(const QVariant& target, const QUrl& destination);
  // Where the save dialog starts: the file's name in the file dialog's
  // folder (dialogFolder()).
  Q_INVOKABLE QUrl suggestedSaveFile(const QVariant& target) const;
  Q_INVOKABLE void startRename(const QVariant& target);
  // At once, without asking: undo brings the file back.
  Q_INVOKABLE void deleteFile(const QVariant& target);

 signals:
  void envChanged();
  void windowModelChanged();
  void countChanged();

 protected:
  // The env or the window changed.
  virtual void inputsChanged() = 0;
  const FileItem* fileAt(int row) const;
  // The listed file of that ID, or null.
  const FileItem* fileByID(const QString& id) const;
  // The file a target holds; nothing for anything else.
  static std::optional<FileItem> heldFile(const QVariant& target);
  // Puts in the list with the smallest change (KeyedRows): a file whose
  // record changed keeps its cell, updated in place, and so do the others;
  // a longer page appends (the view keeps its place).
  void setFiles(QList<FileItem> files);
  QUndoStack* undo() const { return model_ ? model_->undoManager() : nullptr; }
  Core* core() const { return env_ ? env_->core() : nullptr; }

  QList<FileItem> files_;

 private:
  friend struct KeyedRows;

  QPointer<AppEnvironment> env_;
  QPointer<WindowModel> model_;
  FileActions* actions_;
};

}  // namespace nimbrel::ui
