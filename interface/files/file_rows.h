// FileRows: the shared part of the views that list attached files (a task's
// section, the gallery): the list itself as a Qt model, the view's
// FileActions, and the actions of one row that the tiles and context menus
// call. The views' controllers derive from it and load the list.
// Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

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

  Q_INVOKABLE void quickLook(int row);
  // Shows the player sheet.
  Q_INVOKABLE void play(int row);
  Q_INVOKABLE void open(int row);
  Q_INVOKABLE void saveCopy(int row, const QUrl& destination);
  // The name the save dialog starts with.
  Q_INVOKABLE QString suggestedSaveName(int row) const;
  Q_INVOKABLE void startRename(int row);
  // At once, without asking: undo brings the file back.
  Q_INVOKABLE void deleteFile(int row);

 signals:
  void envChanged();
  void windowModelChanged();
  void countChanged();

 protected:
  // The env or the window changed.
  virtual void inputsChanged() = 0;
  const FileItem* fileAt(int row) const;
  // Puts in the list: a longer list that starts with the shown one appends
  // (the view keeps its place); any other change replaces it.
  void setFiles(QList<FileItem> files);
  QUndoStack* undo() const { return model_ ? model_->undoManager() : nullptr; }
  Core* core() const { return env_ ? env_->core() : nullptr; }

  QList<FileItem> files_;

 private:
  QPointer<AppEnvironment> env_;
  QPointer<WindowModel> model_;
  FileActions* actions_;
};

}  // namespace nimbrel::ui
