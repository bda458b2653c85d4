#include "file_actions.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>

#include <algorithm>
#include <cmath>

#include "client/core.h"
#include "environment/desktop_opener.h"
#include "environment/pictures.h"
#include "environment/regular_file.h"
#include "file_copy.h"
#include "kit/chosen_path.h"
#include "kit/file_dialog_places.h"
#include "kit/image_providers.h"

namespace nimbrel::ui {

namespace {
// The rendition that stands for the whole file rather than a preview of it.
const QString kDownload = QStringLiteral("download");
// How many of a task's files "files.forTask" lists at most.
constexpr qsizetype kTaskFilesListed = 500;
}  // namespace

FileActions::FileActions(Core* core, QObject* parent)
    : QObject(parent), core_(core), opener_([](const QUrl& url) { openOnDesktop(url); }) {}

QString FileActions::previewKind() const {
  return preview_ ? fileKind::rawValue(fileKind::forName(preview_->name)) : QString();
}

bool FileActions::playingIsAudio() const {
  return playing_ && fileKind::forName(playing_->name) == FileKind::Audio;
}

QSizeF FileActions::previewPageSize(QSizeF pagePoints, qreal listWidth) {
  const qreal w = pagePoints.width(), h = pagePoints.height(), room = std::min(listWidth, kPreviewPageWidth);
  if (!(w > 0) || !(h > 0) || !(room > 0) || !std::isfinite(w) || !std::isfinite(h)) return {};
  // As wide as the room, or as tall as the longest side allowed.
  const qreal scale = std::min(room / w, kPreviewPageMaxSide / h);
  return QSizeF(w * scale, h * scale);
}

QSize FileActions::previewPageRenderSize(QSizeF shown, qreal devicePixelRatio) {
  const qreal ratio = devicePixelRatio > 0 && std::isfinite(devicePixelRatio) ? devicePixelRatio : 1;
  qreal w = shown.width() * ratio, h = shown.height() * ratio;
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return {};
  // One factor for both sides, so the picture keeps the page's shape.
  qreal scale = std::min({1.0, kPreviewPageMaxSide / w, kPreviewPageMaxSide / h});
  const qreal area = w * h * scale * scale;
  if (area > kPreviewPageMaxPixels) scale *= std::sqrt(kPreviewPageMaxPixels / area);
  // Rounded down, so that the limits hold, but never to nothing.
  return QSize(std::max(1, static_cast<int>(w * scale)), std::max(1, static_cast<int>(h * scale)));
}

bool FileActions::canStream(const FileItem& file) {
  return !file.localUpdatedAt.isSet() && !file.pendingUploadPath;
}

void FileActions::whenListed(const FileItem& held, std::function<void(const FileItem&)> act,
                             std::function<void(const QString& why)> gone) {
  if (!listed_) {
    act(held);
    return;
  }
  if (const FileItem* now = listed_(held.id)) {
    act(*now);
    return;
  }
  // Not in the view's list now: deleted, or only out of the list's page or
  // filter. The core's list of the task's live files tells which.
  if (!core_) {
    gone(CoreError::notRunning().description());
    return;
  }
  QPointer<FileActions> self(this);
  core_->fetchTaskFiles(held.taskID, this,
                        [self, held, id = held.id, act, gone](Expected<std::optional<QList<FileItem>>> reply) {
                          if (!self) return;
                          if (!reply) {
                            gone(reply.error().description());
                            return;
                          }
                          const QList<FileItem> files = reply->value_or(QList<FileItem>());
                          for (const FileItem& f : files) {
                            if (f.id == id) {
                              act(f);
                              return;
                            }
                          }
                          // The core lists a task's first 500 files only: past
                          // them, absent proves nothing, and the file held acts.
                          if (files.size() >= kTaskFilesListed) {
                            act(held);
                            return;
                          }
                          gone(tr("that file no longer exists"));
                        });
}

void FileActions::openProblem(const QString& name, const QString& why) {
  setError(tr("Couldn't open %1: %2").arg(name, why));
}

void FileActions::saveProblem(const QString& name, const QString& why) {
  setError(tr("Couldn't save %1: %2").arg(name, why));
}

void FileActions::quickLook(const FileItem& file) {
  QPointer<FileActions> self(this);
  whenListed(
      file, [self](const FileItem& f) { self->previewNow(f); },
      [self, name = file.name](const QString& why) { self->openProblem(name, why); });
}

void FileActions::previewNow(const FileItem& file) {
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

void FileActions::play(const FileItem& file) {
  QPointer<FileActions> self(this);
  whenListed(
      file, [self](const FileItem& f) { self->setPlaying(f); },
      [self, name = file.name](const QString& why) { self->openProblem(name, why); });
}

void FileActions::open(const FileItem& file) {
  QPointer<FileActions> self(this);
  whenListed(
      file,
      [self](const FileItem& f) {
        Opener opener = self->opener_;
        self->fetchCopy(f, false, [opener](const QUrl& url) { opener(url); });
      },
      [self, name = file.name](const QString& why) { self->openProblem(name, why); });
}

QString FileActions::suggestedSaveName(const FileItem& file) { return files::safeFileName(file.name); }

QUrl FileActions::suggestedSaveFile(const FileItem& file) {
  return QUrl::fromLocalFile(QDir(dialogFolder()).filePath(suggestedSaveName(file)));
}

void FileActions::saveCopy(const FileItem& file, const QUrl& destination) {
  QPointer<FileActions> self(this);
  whenListed(
      file, [self, destination](const FileItem& f) { self->saveNow(f, destination); },
      [self, name = file.name](const QString& why) { self->saveProblem(name, why); });
}

void FileActions::saveNow(const FileItem& file, const QUrl& destination) {
  const std::optional<QString> path = chosenLocalPath(destination);
  if (!path) {
    // Nothing is fetched for a place that cannot be written.
    saveProblem(file.name, tr("that is not a place on this computer"));
    return;
  }
  QPointer<FileActions> self(this);
  fetchCopy(file, true, [self, file, target = *path](const QUrl& url) {
    if (const std::optional<QString> why = files::copyFile(url.toLocalFile(), target)) {
      self->saveProblem(file.name, *why);
    }
  });
}

void FileActions::startRename(const FileItem& file) {
  QPointer<FileActions> self(this);
  whenListed(
      file, [self](const FileItem& f) { self->setRenaming(f); },
      [self, name = file.name](const QString& why) {
        if (self->core_) self->core_->setProblem(tr("Couldn't rename %1: %2").arg(name, why));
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
      forSave ? self->saveProblem(file.name, why) : self->openProblem(file.name, why);
      return;
    }
    then(QUrl::fromLocalFile(reply->path));
  });
}

void FileActions::loadPreviewPages(const QString& path) {
  QPointer<FileActions> self(this);
  const quint64 generation = previewGeneration_;
  using Pages = std::optional<QList<QSizeF>>;
  Pictures::start<Pages>([path] { return Pictures::shared()->pdfPages(path); }, this,
                                   [self, generation](Pages pages) {
                                     if (!self || self->previewGeneration_ != generation) return;
                                     if (!pages || pages->isEmpty()) {
                                       self->previewCouldNotShow();
                                       return;
                                     }
                                     self->previewPages_ = std::move(*pages);
                                     emit self->previewPagesChanged();
                                   });
}

QString FileActions::previewProblem() const {
  return previewMode_ == QLatin1String("failed") ? tr("nimbrel couldn't show this file") : QString();
}

QSizeF FileActions::previewPagePoints(int index) const {
  return index >= 0 && index < previewPages_.size() ? previewPages_.at(index) : QSizeF();
}

QUrl FileActions::previewPageSource(int index) const {
  if (quickLookURL_.isEmpty() || previewMode_ != QLatin1String("pdf") || index < 0 || index >= previewPages_.size()) {
    return {};
  }
  return pdfPageSource(quickLookURL_.toLocalFile(), index);
}

void FileActions::previewCouldNotShow() {
  if (quickLookURL_.isEmpty() || (previewMode_ != QLatin1String("image") && previewMode_ != QLatin1String("pdf"))) {
    return;
  }
  previewMode_ = QStringLiteral("failed");
  if (!previewPages_.isEmpty()) {
    previewPages_.clear();
    emit previewPagesChanged();
  }
  emit quickLookChanged();
}

void FileActions::showPreview(const FileItem& file, const QUrl& url) {
  preview_ = file;
  ++previewGeneration_;
  if (!previewPages_.isEmpty()) {
    previewPages_.clear();
    emit previewPagesChanged();
  }
  previewText_.clear();
  previewTextCut_ = false;
  const FileKind kind = fileKind::forName(file.name);
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(url.toLocalFile(), QMimeDatabase::MatchExtension);
  if (kind == FileKind::Image) {
    previewMode_ = QStringLiteral("image");
  } else if (kind == FileKind::Pdf) {
    previewMode_ = QStringLiteral("pdf");
    loadPreviewPages(url.toLocalFile());
  } else if (mime.inherits(QStringLiteral("text/plain"))) {
    // Shown as plain text, never as markup; a long file only in part.
    QFile f;
    if (openRegularFile(f, url.toLocalFile())) {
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

QUrl FileActions::previewImageSource() const {
  if (quickLookURL_.isEmpty() || previewMode_ != QLatin1String("image")) return {};
  return previewSource(quickLookURL_.toLocalFile());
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
  const FileItem held = *renaming_;
  // The sheet closes at once; the name goes to the file the sheet was
  // opened for, if it is still there. Sent as typed: the core trims it and
  // ignores an empty or unchanged name.
  setRenaming(std::nullopt);
  QPointer<FileActions> self(this);
  whenListed(
      held,
      [self, newName](const FileItem& f) {
        if (self->core_) self->core_->renameFile(f.id, newName, self->undo_ ? self->undo_() : nullptr);
      },
      [self, name = held.name](const QString& why) {
        if (self->core_) self->core_->setProblem(tr("Couldn't rename %1: %2").arg(name, why));
      });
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
