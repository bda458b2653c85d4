/*
 * Keeps the rows in step with the newest list of files and passes the actions on a file to the
 * view's FileActions. setFiles() changes the rows, while an action gets a QVariant that target()
 * filled and heldFile() unpacks, so a variant without a file in it does nothing. A new environment
 * or window model ends in inputsChanged(), where the derived controller decides what to load.
 */
#include "file_rows.h"

#include "client/core.h"
#include "kit/keyed_rows.h"

namespace nimbrel::ui {

// Both callbacks read the model when they are called, so a window model or list set later is used
// without registering them again.
FileRows::FileRows(QObject* parent) : QAbstractListModel(parent), actions_(new FileActions(nullptr, this)) {
  actions_->setUndoStack([this] { return undo(); });
  actions_->setListed([this](const QString& id) { return fileByID(id); });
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
  if (files == files_) return;
  // Taken before the rows change, so the signal goes out just when the number differs: renaming
  // one of 12 files updates a row but not the count.
  const int before = count();
  KeyedRows::follow(
      *this, files_, files, [](const FileItem& f) { return f.id; }, [](const FileItem& f) { return f.id; },
      [](const FileItem& f) { return f; },
      [](FileItem& shown, const FileItem& now) {
        if (shown == now) return false;
        shown = now;
        return true;
      },
      [] {});
  if (count() != before) emit countChanged();
}

// The pointer leads into files_ and is good only until the list next changes; target() hands out a
// copy instead.
const FileItem* FileRows::fileByID(const QString& id) const {
  for (const FileItem& f : files_) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

QVariant FileRows::target(const QString& fileID) const {
  const FileItem* f = fileByID(fileID);
  return f ? QVariant::fromValue(*f) : QVariant();
}

std::optional<FileItem> FileRows::heldFile(const QVariant& target) {
  if (!target.canConvert<FileItem>()) return std::nullopt;
  FileItem f = target.value<FileItem>();
  if (f.id.isEmpty()) return std::nullopt;
  return f;
}

void FileRows::quickLook(const QVariant& target) {
  if (const std::optional<FileItem> f = heldFile(target)) actions_->quickLook(*f);
}

void FileRows::play(const QVariant& target) {
  if (const std::optional<FileItem> f = heldFile(target)) actions_->play(*f);
}

void FileRows::open(const QVariant& target) {
  if (const std::optional<FileItem> f = heldFile(target)) actions_->open(*f);
}

void FileRows::saveCopy(const QVariant& target, const QUrl& destination) {
  if (const std::optional<FileItem> f = heldFile(target)) actions_->saveCopy(*f, destination);
}

QUrl FileRows::suggestedSaveFile(const QVariant& target) const {
  const std::optional<FileItem> f = heldFile(target);
  return f ? FileActions::suggestedSaveFile(*f) : QUrl();
}

void FileRows::startRename(const QVariant& target) {
  if (const std::optional<FileItem> f = heldFile(target)) actions_->startRename(*f);
}

void FileRows::deleteFile(const QVariant& target) {
  // The ID to delete comes from the record whenListed() passes back, the name in the failure
  // message from the target.
  const std::optional<FileItem> f = heldFile(target);
  if (!f) return;
  QPointer<FileRows> self(this);
  actions_->whenListed(
      *f,
      [self](const FileItem& now) {
        if (self->core()) self->core()->deleteFiles({now.id}, self->undo());
      },
      [self, name = f->name](const QString& why) {
        if (self->core()) self->core()->setProblem(tr("Couldn't delete %1: %2").arg(name, why));
      });
}

}  // namespace nimbrel::ui
