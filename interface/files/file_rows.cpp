#include "file_rows.h"

#include "client/core.h"

namespace nimbrel::ui {

FileRows::FileRows(QObject* parent) : QAbstractListModel(parent), actions_(new FileActions(nullptr, this)) {
  actions_->setUndoStack([this] { return undo(); });
}

void FileRows::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  env_ = env;
  actions_->setCore(core());
  emit envChanged();
  inputsChanged();
}

void FileRows::setWindowModel(WindowModel* model) {
  if (model_ == model) return;
  model_ = model;
  emit windowModelChanged();
  inputsChanged();
}

int FileRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(files_.size());
}

const FileItem* FileRows::fileAt(int row) const {
  return row >= 0 && row < files_.size() ? &files_[row] : nullptr;
}

void FileRows::setFiles(QList<FileItem> files) {
  bool extends = !files_.isEmpty() && files.size() > files_.size();
  for (int i = 0; extends && i < files_.size(); ++i) extends = files[i] == files_[i];
  if (extends) {
    beginInsertRows({}, count(), static_cast<int>(files.size()) - 1);
    files_ = std::move(files);
    endInsertRows();
  } else if (files != files_) {
    beginResetModel();
    files_ = std::move(files);
    endResetModel();
  } else {
    return;
  }
  emit countChanged();
}

void FileRows::quickLook(int row) {
  if (const FileItem* f = fileAt(row)) actions_->quickLook(*f);
}

void FileRows::play(int row) {
  if (const FileItem* f = fileAt(row)) actions_->setPlaying(*f);
}

void FileRows::open(int row) {
  if (const FileItem* f = fileAt(row)) actions_->open(*f);
}

void FileRows::saveCopy(int row, const QUrl& destination) {
  if (const FileItem* f = fileAt(row)) actions_->saveCopy(*f, destination);
}

QString FileRows::suggestedSaveName(int row) const {
  const FileItem* f = fileAt(row);
  return f ? FileActions::suggestedSaveName(*f) : QString();
}

void FileRows::startRename(int row) {
  if (const FileItem* f = fileAt(row)) actions_->setRenaming(*f);
}

void FileRows::deleteFile(int row) {
  const FileItem* f = fileAt(row);
  if (f && core()) core()->deleteFiles({f->id}, undo());
}

}  // namespace nimbrel::ui
