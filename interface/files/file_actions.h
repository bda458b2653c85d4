// FileActions: for one view that shows attached files, what the user is
// doing with a file: the local copy being fetched (busyFileID, one slot for
// the whole view), the file shown in the preview, the file being played, the
// file in the rename sheet and the last problem ("File problem" alert).
//
// Every operation that needs the file's bytes asks the core for the full
// file ("file.rendition", kind "download"): a cached copy at once, the pending
// copy of a file not yet uploaded, or a download first.
//
//   | operation     | busy slot | on failure                                |
//   |---------------|-----------|-------------------------------------------|
//   | preview       | set       | "Couldn't open NAME: REASON"              |
//   | play          | -         | a file gone: "Couldn't open NAME: REASON" |
//   | open          | set       | "Couldn't open NAME: REASON"              |
//   | saveCopy      | set       | "Couldn't save NAME: REASON", old file    |
//   |               |           | at the destination left as it was         |
//   | rename        | -         | the core's problem (main window); a file  |
//   |               |           | gone: "Couldn't rename NAME: REASON"      |
//
// Previewing a video or audio file that is synced and has no local copy
// plays it instead (the player streams it); a file not yet uploaded is never
// streamed: its pending copy is previewed.
//
// Identity: every operation is given the record of the file the user
// pointed at, as it was when they did, and acts on that file's ID. Before
// it acts, whenListed() finds the file as the view lists it now (a reload
// may have moved it to another row, or renamed it) and otherwise asks the
// core for the task's files; a file that is gone is not acted on and the
// user is told ("<verb> NAME: that file no longer exists").
//
// Main thread only; the views' sheets bind to it.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "client/core.h"
#include "records/file_item.h"
#include "records/shown_text.h"

class QUndoStack;

namespace nimbrel::ui {

class FileActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the view's controller")
  // The preview: the local copy's file URL while it is shown.
  Q_PROPERTY(QUrl quickLookURL READ quickLookURL NOTIFY quickLookChanged)
  Q_PROPERTY(bool previewing READ isPreviewing NOTIFY quickLookChanged)
  Q_PROPERTY(QList<QUrl> quickLookItems READ quickLookItems NOTIFY quickLookChanged)
  // The previewed file's name and kind ("image", "pdf" …).
  Q_PROPERTY(QString previewName READ previewName NOTIFY quickLookChanged)
  Q_PROPERTY(QString previewKind READ previewKind NOTIFY quickLookChanged)
  Q_PROPERTY(qint64 previewSize READ previewSize NOTIFY quickLookChanged)
  // How the preview shows the file: "image", "pdf", "text", "card" (icon,
  // name, size and the default application), or "failed": the card with
  // previewProblem, for a picture or PDF that could not be shown.
  Q_PROPERTY(QString previewMode READ previewMode NOTIFY quickLookChanged)
  Q_PROPERTY(QString previewProblem READ previewProblem NOTIFY quickLookChanged)
  // The picture of an "image" preview: drawn by a picture worker through the
  // preview image provider (kit/image_providers.h), never decoded by the
  // image itself.
  Q_PROPERTY(QUrl previewImageSource READ previewImageSource NOTIFY quickLookChanged)
  // The pages of a "pdf" preview, once a picture worker has read their
  // sizes (0 until then).
  Q_PROPERTY(int previewPageCount READ previewPageCount NOTIFY previewPagesChanged)
  // The start of a plain-text file (at most kPreviewTextLimit bytes).
  Q_PROPERTY(QString previewText READ previewText NOTIFY quickLookChanged)
  Q_PROPERTY(bool previewTextCut READ previewTextCut NOTIFY quickLookChanged)
  // The player sheet.
  Q_PROPERTY(bool hasPlaying READ hasPlaying NOTIFY playingChanged)
  Q_PROPERTY(QString playingID READ playingID NOTIFY playingChanged)
  Q_PROPERTY(QString playingName READ playingName NOTIFY playingChanged)
  Q_PROPERTY(bool playingIsAudio READ playingIsAudio NOTIFY playingChanged)
  // The rename sheet.
  Q_PROPERTY(bool hasRenaming READ hasRenaming NOTIFY renamingChanged)
  Q_PROPERTY(QString renamingName READ renamingName NOTIFY renamingChanged)
  Q_PROPERTY(QString busyFileID READ busyFileID NOTIFY busyFileIDChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)

 public:
  // Opens a local copy with the desktop's default application.
  using Opener = std::function<void(const QUrl&)>;
  // The view's record of the file with that ID as it lists it now; null
  // when the view does not list it.
  using Listed = std::function<const FileItem*(const QString& id)>;

  FileActions(Core* core, QObject* parent = nullptr);

  void setCore(Core* core) { core_ = core; }
  // The window's undo stack, which receives the rename's undo step.
  void setUndoStack(std::function<QUndoStack*()> undo) { undo_ = std::move(undo); }
  // For tests: what "Open" hands the local copy to.
  void setOpener(Opener opener) { opener_ = std::move(opener); }
  // The view's list; without one every file given counts as listed.
  void setListed(Listed listed) { listed_ = std::move(listed); }

  // Runs act with the file held (a record of the moment the user chose it)
  // as it is now: at once when the view lists it, otherwise once the core
  // has answered that it is still among its task's files. When it is not
  // (or the core cannot say), runs gone with the reason instead.
  void whenListed(const FileItem& held, std::function<void(const FileItem&)> act,
                  std::function<void(const QString& why)> gone);

  const QUrl& quickLookURL() const { return quickLookURL_; }
  bool isPreviewing() const { return !quickLookURL_.isEmpty(); }
  const QList<QUrl>& quickLookItems() const { return quickLookItems_; }
  QString previewName() const { return preview_ ? shownText(preview_->name) : QString(); }
  QString previewKind() const;
  qint64 previewSize() const { return preview_ ? preview_->size : 0; }
  const QString& previewMode() const { return previewMode_; }
  QString previewProblem() const;
  QUrl previewImageSource() const;
  int previewPageCount() const { return static_cast<int>(previewPages_.size()); }
  // A page's size in points (empty past the last), and the address of its
  // picture (drawn by a picture worker, fitted in the image's sourceSize).
  Q_INVOKABLE QSizeF previewPagePoints(int index) const;
  Q_INVOKABLE QUrl previewPageSource(int index) const;
  // The preview's picture could not be shown (its image failed to load):
  // the preview shows the card with previewProblem instead.
  Q_INVOKABLE void previewCouldNotShow();
  const QString& previewText() const { return previewText_; }
  bool previewTextCut() const { return previewTextCut_; }
  static constexpr qint64 kPreviewTextLimit = 256 * 1024;
  const std::optional<FileItem>& playing() const { return playing_; }
  bool hasPlaying() const { return playing_.has_value(); }
  QString playingID() const { return playing_ ? playing_->id : QString(); }
  QString playingName() const { return playing_ ? shownText(playing_->name) : QString(); }
  bool playingIsAudio() const;
  const std::optional<FileItem>& renaming() const { return renaming_; }
  bool hasRenaming() const { return renaming_.has_value(); }
  QString renamingName() const { return renaming_ ? renaming_->name : QString(); }
  const QString& busyFileID() const { return busyFileID_; }
  const std::optional<QString>& error() const { return error_; }
  bool hasError() const { return error_.has_value(); }
  QString errorText() const { return error_.value_or(QString()); }

  // Previews the file, or plays it when it is video or audio to be streamed.
  void quickLook(const FileItem& file);
  // Shows the player sheet.
  void play(const FileItem& file);
  // Opens a local copy with the default application.
  void open(const FileItem& file);
  // Writes a copy of the file to destination: a local file as the save
  // dialog gives it (a file: URL, or an absolute path without a scheme).
  void saveCopy(const FileItem& file, const QUrl& destination);
  // Shows the rename sheet.
  void startRename(const FileItem& file);
  // The name the save dialog starts with: the file's name as one plain name.
  static QString suggestedSaveName(const FileItem& file);
  // The file the save dialog starts on: that name in the file dialog's
  // folder (the last one used, else home: dialogFolder()).
  static QUrl suggestedSaveFile(const FileItem& file);
  void setPlaying(std::optional<FileItem> file);
  void setRenaming(std::optional<FileItem> file);

  // Closes the preview; the items keep the last URL.
  Q_INVOKABLE void closePreview();
  Q_INVOKABLE void closePlayer() { setPlaying(std::nullopt); }
  // Opens the previewed file's local copy with the default application.
  Q_INVOKABLE void openPreviewed();
  Q_INVOKABLE void cancelRename() { setRenaming(std::nullopt); }
  // Sends the name as typed (the core trims it) and closes the sheet at once.
  Q_INVOKABLE void rename(const QString& newName);
  // Whether "Rename" is enabled for the typed name.
  Q_INVOKABLE static bool canRename(const QString& newName);
  Q_INVOKABLE void dismissError() { setError(std::nullopt); }
  // The player's address: a file URL of the local copy or the service's
  // stream; an empty URL when there is none. Asked anew for each sheet.
  Q_INVOKABLE void loadStreamURL();
  // Whether the file may be streamed: only once it is uploaded.
  static bool canStream(const FileItem& file);

  // A PDF page in the preview. The page keeps its shape: as wide as the
  // list (at most kPreviewPageWidth points) unless that would make it taller
  // than kPreviewPageMaxSide, and then as tall as that. Its picture is drawn
  // at the screen's pixels, at most kPreviewPageMaxSide pixels on a side and
  // kPreviewPageMaxPixels in all (32 MiB): a page of any declared size, however
  // long or wide, never draws a larger picture. Any size of 0 or less, or
  // not a number, gives an empty size.
  static constexpr qreal kPreviewPageWidth = 900;
  static constexpr int kPreviewPageMaxSide = 16384;
  static constexpr qint64 kPreviewPageMaxPixels = 8LL * 1024 * 1024;
  Q_INVOKABLE static QSizeF previewPageSize(QSizeF pagePoints, qreal listWidth);
  Q_INVOKABLE static QSize previewPageRenderSize(QSizeF shown, qreal devicePixelRatio);

 signals:
  void quickLookChanged();
  void previewPagesChanged();
  void playingChanged();
  void renamingChanged();
  void busyFileIDChanged();
  void errorChanged();
  // The address to play the playing file from (empty: nothing to play).
  void streamURLReady(const QUrl& url);

 private:
  // Fetches the full file's local copy; then runs with its file URL, or
  // sets the problem "<verb> NAME: REASON". Clears the busy slot either way.
  void fetchCopy(const FileItem& file, bool forSave, std::function<void(const QUrl&)> then);
  void setBusy(const QString& id);
  void clearBusy();
  void setError(std::optional<QString> error);
  void showPreview(const FileItem& file, const QUrl& url);
  // Asks a picture worker for the sizes of the PDF's pages at path.
  void loadPreviewPages(const QString& path);

  // The "File problem" of a failed open or save.
  void openProblem(const QString& name, const QString& why);
  void saveProblem(const QString& name, const QString& why);
  void previewNow(const FileItem& file);
  void saveNow(const FileItem& file, const QUrl& destination);

  QPointer<Core> core_;
  Opener opener_;
  Listed listed_;
  std::function<QUndoStack*()> undo_;
  QUrl quickLookURL_;
  QList<QUrl> quickLookItems_;
  std::optional<FileItem> preview_;
  QString previewMode_;
  QList<QSizeF> previewPages_;
  // Counts previews, so that a PDF's page sizes arriving after another
  // preview opened are dropped.
  quint64 previewGeneration_ = 0;
  QString previewText_;
  bool previewTextCut_ = false;
  std::optional<FileItem> playing_;
  std::optional<FileItem> renaming_;
  QString busyFileID_;
  std::optional<QString> error_;
};

}  // namespace nimbrel::ui
