/*
 * Asks the core for a link, then streams the answer into a QSaveFile that replaces the destination
 * on commit. Control passes from start() through download() to the reply's two signals, and both
 * handlers use checkStatus(), which opens the file only once a status 200 is known. Every ending
 * goes through fail() or succeed() to end(). over_ keeps a late signal from ending the job twice.
 */
#include "export_job.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

#include "client/core.h"

namespace nimbrel::ui {

ExportJob::ExportJob(Core* core, QString destination, Reveal reveal, QObject* parent)
    : QObject(parent), core_(core), destination_(std::move(destination)), reveal_(std::move(reveal)) {}

ExportJob::~ExportJob() {
  // An unfinished download leaves no temporary file behind.
  if (file_) file_->cancelWriting();
}

// Connect to the signals before calling this: without a core, the failure and finished() are
// emitted from inside the call.
void ExportJob::start() {
  if (!core_) {
    fail(CoreError::notRunning().description());
    return;
  }
  core_->exportURL(this, [this](Expected<QUrl> r) {
    if (!r) {
      fail(r.error().description());
      return;
    }
    download(r.value());
  });
}

void ExportJob::download(const QUrl& url) {
  // Only the web: a link naming a local file or another scheme is no export.
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
    fail(tr("bad export link"));
    return;
  }
  emit stateChanged(tr("Downloading…"));
  // The job owns the manager and the manager owns the reply, so deleting the job frees both.
  network_ = new QNetworkAccessManager(this);
  QNetworkRequest request(url);
  request.setTransferTimeout(kStallTimeoutMs);
  // Follows a redirect from http to https, but not one from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  reply_ = network_->get(request);
  connect(reply_, &QNetworkReply::readyRead, this, &ExportJob::onReadyRead);
  connect(reply_, &QNetworkReply::finished, this, &ExportJob::onFinished);
}

// Called from both handlers, because an answer with no body may never signal readyRead; the file
// is then opened from onFinished().
bool ExportJob::checkStatus() {
  if (file_) return true;
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    fail(tr("bad server response"));
    return false;
  }
  if (status.toInt() != 200) {
    fail(tr("bad server response (HTTP status %1)").arg(status.toInt()));
    return false;
  }
  // Beside the destination, so that saving it is one rename.
  file_ = std::make_unique<QSaveFile>(destination_);
  if (!file_->open(QIODevice::WriteOnly)) {
    fail(file_->errorString());
    return false;
  }
  return true;
}

void ExportJob::onReadyRead() {
  if (over_ || !checkStatus()) return;
  if (file_->write(reply_->readAll()) < 0) fail(file_->errorString());
}

void ExportJob::onFinished() {
  if (over_) return;
  if (reply_->error() != QNetworkReply::NoError) {
    fail(reply_->errorString());
    return;
  }
  if (!checkStatus()) return;
  // Takes the bytes not yet read before the commit, which does the rename.
  if (file_->write(reply_->readAll()) < 0 || !file_->commit()) {
    fail(file_->errorString());
    return;
  }
  file_.reset();
  succeed();
}

void ExportJob::fail(const QString& why) {
  if (over_) return;
  // Before the abort, whose finished() comes back here at once.
  over_ = true;
  if (file_) {
    file_->cancelWriting();
    file_.reset();
  }
  if (reply_ != nullptr && reply_->isRunning()) reply_->abort();
  emit stateChanged(tr("Export failed: %1").arg(why));
  end();
}

void ExportJob::succeed() {
  emit stateChanged(tr("Saved to %1.").arg(QFileInfo(destination_).fileName()));
  if (reveal_) reveal_(destination_);
  end();
}

// Deletion is deferred because this can run inside a signal of the reply, which the job owns.
void ExportJob::end() {
  over_ = true;
  emit finished();
  deleteLater();
}

}  // namespace nimbrel::ui
