#include "file_actions.h"

#include <QDesktopServices>
#include <QFile>
#include <QMimeDatabase>

#include "client/core.h"
#include "file_copy.h"

namespace nimbrel::ui {

namespace {
// The rendition that stands for the whole file rather than a preview of it.
const QString kDownload = QStringLiteral("download");
}  // namespace

FileActions::FileActions(Core* core, QObject* parent)
    : QObject(parent), core_(core), opener_([](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

QString FileActions::previewKind() const {
  return preview_ ? fileKind::rawValue(fileKind::forName(preview_->name)) : QString();
}

bool FileActions::playingIsAudio() const {
  return playing_ && fileKind::forName(playing_->name) == FileKind::Audio;
}

bool FileActions::canStream(const FileItem& file) {
  return !file.localUpdatedAt.isSet() && !file.pendingUploadPath;
}

void FileActions::quickLook(const FileItem& file) {
  if (!core_) return;
  if (fileKind::isPlayable(fileKind::forName(file.name)) && canStream(file)) {
    // A synced video or audio file: preview the local copy when there is
    // one, otherwise the player streams it (no busy mark on this path).
    QPointer<FileActions> self(this);
    core_->cachedFile(file.id, kDownload, this, [self, file](std::optional<QString> path) {
      if (!self) return;
      if (!path) {
        self->setPlaying(file);
        return;
      }
      self->fetchCopy(file, false, [self, file](const QUrl& url) { self->showPreview(file, url); });
    });
    return;
  }
  QPointer<FileActions> self(this);
  fetchCopy(file, false, [self, file](const QUrl& url) { self->showPreview(file, url); });
}

void FileActions::open(const FileItem& file) {
  Opener opener = opener_;
  fetchCopy(file, false, [opener](const QUrl& url) { opener(url); });
}

QString FileActions::suggestedSaveName(const FileItem& file) { return files::safeFileName(file.name); }

void FileActions::saveCopy(const FileItem& file, const QUrl& destination) {
  QPointer<FileActions> self(this);
  fetchCopy(file, true, [self, file, destination](const QUrl& url) {
    if (!destination.isLocalFile()) {
      self->setError(tr("Couldn't save %1: %2").arg(file.name, tr("that is not a place on this computer")));
      return;
    }
    if (const std::optional<QString> why = files::copyFile(url.toLocalFile(), destination.toLocalFile())) {
      self->setError(tr("Couldn't save %1: %2").arg(file.name, *why));
    }
  });
}

void FileActions::fetchCopy(const FileItem& file, bool forSave, std::function<void(const QUrl&)> then) {
  if (!core_) return;
  setBusy(file.id);
  QPointer<FileActions> self(this);
  core_->fileRendition(file.id, kDownload, this, [self, file, forSave, then](Expected<PathReply> reply) {
    if (!self) return;
    // Whichever fetch ends first frees the one busy slot.
    self->clearBusy();
    if (!reply) {
      const QString why = reply.error().description();
      self->setError(forSave ? tr("Couldn't save %1: %2").arg(file.name, why)
                             : tr("Couldn't open %1: %2").arg(file.name, why));
      return;
    }
    then(QUrl::fromLocalFile(reply->path));
  });
}

void FileActions::showPreview(const FileItem& file, const QUrl& url) {
  preview_ = file;
  previewText_.clear();
  previewTextCut_ = false;
  const FileKind kind = fileKind::forName(file.name);
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(url.toLocalFile(), QMimeDatabase::MatchExtension);
  if (kind == FileKind::Image) {
    previewMode_ = QStringLiteral("image");
  } else if (kind == FileKind::Pdf) {
    previewMode_ = QStringLiteral("pdf");
  } else if (mime.inherits(QStringLiteral("text/plain"))) {
    // Shown as plain text, never as markup; a long file only in part.
    QFile f(url.toLocalFile());
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = f.read(kPreviewTextLimit);
      previewTextCut_ = !f.atEnd();
      previewText_ = QString::fromUtf8(bytes);
      previewMode_ = QStringLiteral("text");
    } else {
      previewMode_ = QStringLiteral("card");
    }
  } else {
    previewMode_ = QStringLiteral("card");
  }
  quickLookItems_ = {url};
  quickLookURL_ = url;
  emit quickLookChanged();
}

void FileActions::openPreviewed() {
  if (!quickLookItems_.isEmpty()) opener_(quickLookItems_.constLast());
}

void FileActions::closePreview() {
  if (quickLookURL_.isEmpty()) return;
  quickLookURL_.clear();
  emit quickLookChanged();
}

void FileActions::setPlaying(std::optional<FileItem> file) {
  if (!file && !playing_) return;
  playing_ = std::move(file);
  emit playingChanged();
}

void FileActions::setRenaming(std::optional<FileItem> file) {
  if (!file && !renaming_) return;
  renaming_ = std::move(file);
  emit renamingChanged();
}

bool FileActions::canRename(const QString& newName) { return !newName.trimmed().isEmpty(); }

void FileActions::rename(const QString& newName) {
  if (!renaming_) return;
  // Sent as typed: the core trims it and ignores an empty or unchanged name.
  if (core_) core_->renameFile(renaming_->id, newName, undo_ ? undo_() : nullptr);
  setRenaming(std::nullopt);
}

void FileActions::loadStreamURL() {
  if (!playing_ || !core_) return;
  const FileItem file = *playing_;
  QPointer<FileActions> self(this);
  auto stillPlaying = [self, id = file.id] { return self && self->playing_ && self->playing_->id == id; };
  if (!canStream(file)) {
    // Not uploaded yet: play the pending copy, never the service's stream.
    core_->fileRendition(file.id, kDownload, this, [self, stillPlaying](Expected<PathReply> reply) {
      if (!stillPlaying()) return;
      emit self->streamURLReady(reply ? QUrl::fromLocalFile(reply->path) : QUrl());
    });
    return;
  }
  core_->fileStreamURL(file.id, this, [self, stillPlaying](Expected<std::optional<TextMessage>> reply) {
    if (!stillPlaying()) return;
    QUrl url;
    if (reply && *reply) url = QUrl((*reply)->text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) url = QUrl();
    emit self->streamURLReady(url);
  });
}

void FileActions::setBusy(const QString& id) {
  if (busyFileID_ == id) return;
  busyFileID_ = id;
  emit busyFileIDChanged();
}

void FileActions::clearBusy() { setBusy(QString()); }

void FileActions::setError(std::optional<QString> error) {
  if (error_ == error) return;
  error_ = std::move(error);
  emit errorChanged();
}

}  // namespace nimbrel::ui
